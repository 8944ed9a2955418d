/*
 * Records which card played when in a rendered film, and uses the record to move notes on film
 * moments onto storyboard cards. film_note_ref takes the film, time and text from a note;
 * place_film_note then reads the saved plan, finds the piece playing at that time and looks for
 * its uid on the current board. placed_note_line does this for one note and place_brief_notes for
 * a whole Markdown text, both with the same wording. The plan file is the only link between render
 * and note, so write_film_plan must have run for a film before its notes can be placed.
 */
#include "project/film_plan.h"

#include <cmath>

#include "core/fs.h"
#include "core/regex.h"
#include "core/text.h"

namespace montra {

namespace fs = std::filesystem;

// An empty path means the name was refused, and both the reader and the writer check for it before
// touching the disk. Bytes from 0x80 up pass, so names in Cyrillic work.
fs::path film_plan_path(const fs::path& work, std::string_view film) {
  if (film.empty() || film == "." || film == ".." || film.size() > 255) return {};
  for (unsigned char c : film)
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return {};
  return work / "render_plans" / (std::string(film) + ".json");
}

Json film_plan_json(const FilmPlan& plan) {
  Json pieces = Json::array();
  for (const FilmPiece& p : plan.pieces)
    pieces.push_back(
        Json{{"uid", p.uid}, {"start", round_half_even(p.start, 3)}, {"end", round_half_even(p.end, 3)}});
  return Json{{"length", round_half_even(plan.length, 3)}, {"pieces", std::move(pieces)}};
}

std::optional<FilmPlan> parse_film_plan(std::string_view text) {
  const std::optional<Json> j = try_parse_json(text);
  if (!j || !j->is_object()) return std::nullopt;
  const Json& length = get_or_null(*j, "length");
  const Json& pieces = get_or_null(*j, "pieces");
  if (!length.is_number() || !pieces.is_array() || pieces.size() > FILM_PLAN_MAX_PIECES) return std::nullopt;
  FilmPlan plan;
  // The length is checked before the pieces because each piece's end is compared with it.
  plan.length = length.get<double>();
  if (!std::isfinite(plan.length) || plan.length < 0) return std::nullopt;
  // Rounding to milliseconds on the way out may put an end a hair past the length.
  const double slack = 0.002;
  for (const Json& p : pieces) {
    if (!p.is_object()) return std::nullopt;
    const Json &start = get_or_null(p, "start"), &end = get_or_null(p, "end");
    if (!start.is_number() || !end.is_number()) return std::nullopt;
    FilmPiece piece{text_of(get_or_null(p, "uid")), start.get<double>(), end.get<double>()};
    // One bad piece rejects the whole plan, since a partial one could put a note on the wrong
    // card. A piece of zero length is accepted, but piece_at can match it only through its rule
    // for the film's end.
    if (!std::isfinite(piece.start) || !std::isfinite(piece.end) || piece.start < 0 || piece.end < piece.start ||
        piece.end > plan.length + slack)
      return std::nullopt;
    plan.pieces.push_back(std::move(piece));
  }
  return plan;
}

void write_film_plan(const fs::path& work, std::string_view film, const FilmPlan& plan) {
  const fs::path path = film_plan_path(work, film);
  // Writing under a refused name is an error, whereas read_film_plan treats the same name as
  // having no plan.
  if (path.empty()) throw std::runtime_error("not a film name: " + std::string(film));
  atomic_write(path, dump_compact(film_plan_json(plan)));
}

std::optional<FilmPlan> read_film_plan(const fs::path& work, std::string_view film) {
  const fs::path path = film_plan_path(work, film);
  if (path.empty()) return std::nullopt;
  std::error_code ec;
  // A plan is a few bytes per piece; anything much larger is no plan of ours.
  const auto size = fs::file_size(path, ec);
  // The limit is 20000 × 128 = 2,560,000 bytes, tested before the file is loaded into memory. A
  // missing file sets ec and also ends here.
  if (ec || size > FILM_PLAN_MAX_PIECES * 128) return std::nullopt;
  const std::optional<std::string> text = read_file(path);
  if (!text) return std::nullopt;
  return parse_film_plan(*text);
}

std::optional<FilmMoment> piece_at(const FilmPlan& plan, double t) {
  if (!std::isfinite(t) || t < 0 || plan.pieces.empty()) return std::nullopt;
  // The last piece that has started by `t` is the one coming in during a blend.
  std::optional<size_t> found;
  // The loop doesn't stop at the first hit, so the later of two overlapping pieces wins. With
  // pieces [0, 5) and [4.5, 9), t = 4.7 gives the second piece, 0.2 s into it.
  for (size_t i = 0; i < plan.pieces.size(); ++i)
    if (plan.pieces[i].start <= t && t < plan.pieces[i].end) found = i;
  // A player stops on the film's end; the brief's rounding may put that a few hundredths further.
  const FilmPiece& last = plan.pieces.back();
  // Applies only when no piece holds t: in a 9 s film, 9.03 still counts as the last piece, while
  // 9.1 is past the end.
  if (!found && t >= last.start && t <= std::max(last.end, plan.length) + 0.05) found = plan.pieces.size() - 1;
  if (!found) return std::nullopt;
  return FilmMoment{*found, std::max(0.0, t - plan.pieces[*found].start)};
}

namespace {

// "21.5s", "21,5 с", "1:12", "1:02:05.5" → seconds.
std::optional<double> film_time(std::string_view text) {
  double total = 0;
  const std::vector<std::string> parts = split(std::string(text), ':');
  if (parts.empty() || parts.size() > 3) return std::nullopt;
  // Each part multiplies the total so far by 60: "1:02:05.5" goes 1, 62, 3725.5. Only the first
  // part may reach 60 or more, so "90:00" is valid and "1:75" is not.
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string part = parts[i];
    for (char& c : part)
      if (c == ',') c = '.';
    const std::optional<double> n = decimal_text(part);
    if (!n || *n < 0 || (i > 0 && *n >= 60)) return std::nullopt;
    total = total * 60 + *n;
  }
  if (!std::isfinite(total)) return std::nullopt;
  return total;
}

}  // namespace

std::optional<FilmNoteRef> film_note_ref(std::string_view note) {
  // The film's name can't contain "@" or "]", which keeps the match inside the first bracket. The
  // time pattern is loose, and film_time below rejects what isn't a real time, such as "1:2:3:4".
  static const Regex REF(R"(^\[(?:render|рендер) ([^@\]]*?) ?@ ?(\d[\d:.,]*) ?(?:s|с|сек)?\] ?)");
  const auto m = REF.search(note);
  if (!m) return std::nullopt;
  const auto t = film_time(m->str(2));
  if (!t) return std::nullopt;
  // Cutting off an earlier mark keeps the text comparable with the project's own note. It also
  // means the text no longer ends the note, which is how place_brief_notes knows not to add a
  // second mark.
  std::string text(note.substr(m->spans[0].second));
  // A brief that already went through place_brief_notes carries our own mark; the note is what precedes it.
  for (const std::string_view mark : {std::string_view(" (not placed: "), std::string_view(" (не привязано к карточке: ")})
    if (const size_t at = text.rfind(mark); at != std::string::npos && text.ends_with(")")) text.resize(at);
  return FilmNoteRef{trim(m->str(1)), *t, std::move(text)};
}

FilmNotePlace place_film_note(const Json& doc, const fs::path& work, const FilmNoteRef& ref) {
  FilmNotePlace out;
  // The film is named by its file name; a path in the note (an assistant may write one) names the same film.
  const std::string film = fs::path(ref.film).filename().string();
  const std::optional<FilmPlan> plan = read_film_plan(work, film);
  // The result starts out as NoPlan, so a missing or rejected plan needs no further setting.
  if (!plan) return out;
  double t = ref.t;
  for (const Json& n : array_or_empty(get_or_null(doc, "notes"))) {
    if (!n.is_object() || text_of(get_or_null(n, "kind")) != "render") continue;
    if (fs::path(text_of(get_or_null(n, "path"))).filename().string() != film) continue;
    // Both sides are trimmed, so stray spaces around the text don't hide the project's note.
    if (trim(text_of(get_or_null(n, "text"))) != trim(ref.text)) continue;
    const std::optional<double> exact = number_or_null(get_or_null(n, "t"));
    // The brief shows whole seconds past the first minute; a note of the same text elsewhere in the film
    // is another note.
    if (exact && std::abs(*exact - ref.t) < 1.01) {
      t = *exact;
      break;
    }
  }
  const std::optional<FilmMoment> at = piece_at(*plan, t);
  if (!at) {
    out.why = FilmNotePlace::Why::PastEnd;
    return out;
  }
  // The uid ties the piece to its card, so the card is found wherever it has been moved on the
  // board. A piece with an empty uid skips the search and ends as CardGone, rather than matching a
  // card that has no uid either.
  const std::string& uid = plan->pieces[at->piece].uid;
  const Json& board = array_or_empty(get_or_null(doc, "board"));
  for (size_t i = 0; i < board.size() && !uid.empty(); ++i) {
    if (text_of(get_or_null(board[i], "uid")) != uid) continue;
    out.why = FilmNotePlace::Why::Placed;
    out.card = i;
    out.into = at->into;
    return out;
  }
  out.why = FilmNotePlace::Why::CardGone;
  return out;
}

std::string unplaced_reason(FilmNotePlace::Why why, bool ru) {
  switch (why) {
    case FilmNotePlace::Why::NoPlan:
      return ru ? "неизвестно, какая карточка играла в этом фильме (фильма нет или он сделан не встроенным рендером)"
                : "which card played in this film is unknown (the film is gone or was not made by the built-in render)";
    case FilmNotePlace::Why::PastEnd:
      return ru ? "фильм короче этого момента" : "the film is shorter than this moment";
    case FilmNotePlace::Why::CardGone:
      return ru ? "карточки, которая тогда играла, больше нет в сториборде"
                : "the card that played then is no longer in the storyboard";
    // A placed note has no reason to give and gets the empty string below.
    case FilmNotePlace::Why::Placed:
      break;
  }
  return "";
}

namespace {

// The card's index counts from 0 but is shown from 1, so index 4 placed 1.24 s in reads "#5 (1.2 s
// into the card; …".
std::string placed_text(std::string_view note, const FilmNoteRef& ref, const FilmNotePlace& place, bool ru) {
  const std::string into = fmt_fixed(round_half_even(place.into, 1), 1);
  std::string source = trim(note.substr(0, note.size() - ref.text.size()));
  if (source.size() >= 2 && source.front() == '[' && source.back() == ']') source = source.substr(1, source.size() - 2);
  return "#" + std::to_string(place.card + 1) + " (" +
         (ru ? into + " с от начала карточки; " : into + " s into the card; ") + source + "): " + ref.text;
}

}  // namespace

std::optional<std::string> placed_note_line(const Json& doc, const fs::path& work, std::string_view note,
                                            bool ru) {
  const std::optional<FilmNoteRef> ref = film_note_ref(note);
  if (!ref) return std::nullopt;
  const FilmNotePlace place = place_film_note(doc, work, *ref);
  // The three ways of failing all become nothing here; a caller that needs the reason has to use
  // place_film_note.
  if (place.why != FilmNotePlace::Why::Placed) return std::nullopt;
  return placed_text(note, *ref, place, ru);
}

std::string place_brief_notes(std::string_view md, const Json& doc, const fs::path& work, bool ru) {
  std::string out;
  size_t at = 0;
  // Lines are copied with their own endings, so text without film notes comes out byte for byte
  // the same, including a missing final newline.
  while (at <= md.size()) {
    size_t end = md.find('\n', at);
    if (end == std::string_view::npos) end = md.size();
    std::string_view line = md.substr(at, end - at);
    // The "\r" is set aside so that it doesn't become part of the note's text, where it would land
    // inside the rewritten line, and is put back afterwards.
    const bool cr = !line.empty() && line.back() == '\r';
    if (cr) line.remove_suffix(1);
    std::string written(line);
    // Only list items starting with "- " are looked at; a film reference elsewhere stays as
    // written.
    if (line.starts_with("- ")) {
      const std::string_view note = line.substr(2);
      if (const auto ref = film_note_ref(note)) {
        const FilmNotePlace place = place_film_note(doc, work, *ref);
        if (place.why == FilmNotePlace::Why::Placed)
          written = "- " + placed_text(note, *ref, place, ru);
        else if (note.ends_with(ref->text))  // not marked by an earlier pass
          written += (ru ? " (не привязано к карточке: " : " (not placed: ") + unplaced_reason(place.why, ru) + ")";
      }
    }
    out += written;
    if (cr) out += '\r';
    // Leaving before the newline is added keeps the last line from gaining one that wasn't there.
    if (end == md.size()) break;
    out += '\n';
    at = end + 1;
  }
  return out;
}

}  // namespace montra
