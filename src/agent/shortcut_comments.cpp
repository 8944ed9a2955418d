// The shortcut for the brief's comments: notes on moments of a film placed on the cards that played then,
// gaps filled from the footage, cards removed, one card's length or caption, and what is left turned into
// a plan of edits or render tasks.

#include "agent/shortcuts.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "agent/shortcut_prompts.h"
#include "agent/shortcut_util.h"
#include "agent/shortcut_words.h"
#include "core/clock.h"
#include "core/fs.h"
#include "core/openai.h"
#include "core/text.h"
#include "library/library.h"
#include "project/cards.h"
#include "project/context.h"
#include "project/days.h"
#include "project/film_plan.h"
#include "project/roughcut.h"
#include "project/store.h"
#include "project/tools/tool_table.h"

namespace montra {

using namespace shortcut;

// ---- the brief's comments ----

namespace {

// A time as hours, minutes and seconds separated by colons (or fewer parts), in seconds.
std::optional<double> clock_time(const std::string& t) {
  double total = 0;
  for (const auto& part : split(t, ':')) {
    auto n = number_in(part);
    if (!n) return std::nullopt;
    total = total * 60 + *n;
  }
  return total;
}

}  // namespace

std::vector<long long> Shortcuts::note_cards(const std::string& note) {
  auto c = ctx();
  const Json doc = c->state();
  const Json& board = array_or_empty(get_or_null(doc, "board"));
  if (auto m = rx(words::NOTE_CARD).search(note)) {
    const long long n = std::stoll(m->str(1));
    if (n >= 1 && n <= static_cast<long long>(board.size())) return {n};
    return {};
  }
  if (auto m = rx(words::NOTE_CLIP_AT).search(note)) {
    const auto at = clock_time(m->str(2));
    std::vector<long long> all, hit;
    for (size_t i = 0; i < board.size(); ++i) {
      if (get_or_null(board[i], "clip") != m->str(1)) continue;
      all.push_back(static_cast<long long>(i + 1));
      auto [a, b] = card_range(*c, doc, board[i]);
      if (at && *at >= a - 0.05 && *at <= b + 0.05) hit.push_back(static_cast<long long>(i + 1));
    }
    return hit.empty() ? all : hit;
  }
  // A moment of a rendered film: the card that played then, by the film's own plan of pieces, however
  // the storyboard has moved since. Without the plan (another renderer's film, a film deleted) the card
  // cannot be told.
  if (auto ref = film_note_ref(note)) {
    const FilmNotePlace place = place_film_note(doc, c->lib->work(), *ref);
    if (place.why == FilmNotePlace::Why::Placed) return {static_cast<long long>(place.card) + 1};
  }
  return {};
}

// A gap card filled from the footage: the clip whose description, tags or note match the gap's words
// best takes its place, with a piece as long as the gap asked for.
std::optional<std::string> Shortcuts::fill_gap(long long n, const std::string& note, double seconds) {
  auto c = ctx();
  if (!c->index) return std::nullopt;
  std::set<std::string> stems;
  const std::string low = to_lower(note);
  for (size_t at = 0; auto m = rx(words::SEARCH_WORD).search(low, at);) {
    const std::string w = m->str(0);
    at = m->spans[0].second;
    if (words::GAP_STOP.count(w)) continue;
    stems.insert(utf8_prefix(w, std::max<size_t>(4, utf8_length(w) - 2)));
  }
  if (stems.empty()) return std::nullopt;
  std::string query;
  for (const auto& st : stems) query += (query.empty() ? "" : " ") + st;
  const ToolResult found = tool_call(ctx, "search_footage", {{"query", query}, {"limit", 8}});
  if (found.is_error || found.content.empty()) return std::nullopt;
  const Json answer = try_parse_json(text_of(get_or_null(found.content[0], "text"))).value_or(Json::object());
  const Json doc = c->state();
  std::set<std::string> on_board;
  for (const Json& card : array_or_empty(get_or_null(doc, "board")))
    if (const std::string clip = text_of(get_or_null(card, "clip")); !clip.empty()) on_board.insert(clip);
  std::vector<Json> rows;
  for (const Json& row : array_or_empty(get_or_null(answer, "clips"))) {
    const Json& why = array_or_empty(get_or_null(row, "matched"));
    const bool seen = std::any_of(why.begin(), why.end(),
                                  [](const Json& m) { return m == "desc" || m == "note" || m == "tags"; });
    if (seen) rows.push_back(row);
  }
  std::stable_partition(rows.begin(), rows.end(),
                        [&](const Json& r) { return !on_board.count(text_of(get_or_null(r, "clip"))); });
  if (rows.empty()) return std::nullopt;
  const Json& row = rows.front();
  const Item* item = c->item(text_of(get_or_null(row, "clip")));
  if (!item) return std::nullopt;
  tool_entry("search_footage", {{"query", query}, {"limit", 8}});
  const double length = std::max(2.0, seconds > 0 ? seconds : 5.0);
  const std::optional<Json> placed = c->store->mutate_if(
      [&](Json& d) -> std::optional<Json> {
        Json& board = d["board"];
        if (!board.is_array() || n < 1 || n > static_cast<long long>(board.size()) ||
            get_or_null(board[n - 1], "type") != "gap")
          return std::nullopt;
        Json card = {{"uid", new_uid()}, {"type", "clip"}, {"clip", item->id}, {"note", ""}};
        if (!item->is_video()) {
          card["dur"] = std::round(std::min(length, 8.0) * 10) / 10;
        } else {
          const double clip_len = item->dur.value_or(length);
          const Json& best = array_or_empty(get_or_null(row, "best"));
          const double a = !best.empty() && get_or_null(best[0], "a").is_number()
                               ? best[0]["a"].get<double>()
                               : std::max(0.0, clip_len / 2 - length / 2);
          card["seg"] = ensure_fragment(d, *item, a, std::min(a + length, clip_len), utf8_prefix(note, 30), false,
                                    "claude")["id"];
        }
        board[n - 1] = std::move(card);
        return Json(true);
      },
      tl("вставка из материала", "fragment from the footage"));
  if (!placed) return std::nullopt;
  std::string out = "#" + std::to_string(n) + " «" + utf8_prefix(note, 40) + "» → " + item->name;
  if (const std::string desc = text_of(get_or_null(row, "desc")); !desc.empty())
    out += " (" + utf8_prefix(desc, 60) + "…)";
  return out;
}

std::string Shortcuts::place_film_notes(std::vector<std::string>& notes) {
  // A note on a moment of a rendered film is a note on the card that played then. One that cannot be
  // placed is listed as such and is never a reason to leave the user's own request undone: without
  // other notes the message goes on to the other shortcuts and the model.
  std::vector<std::string> unplaced;
  {
    auto c = ctx();
    const Json doc = c->state();
    const bool ru = lang_is_ru();
    for (const std::string& note : run.brief_notes) {
      const std::optional<FilmNoteRef> ref = film_note_ref(note);
      if (!ref) {
        notes.push_back(note);
        continue;
      }
      const FilmNotePlace place = place_film_note(doc, c->lib->work(), *ref);
      if (place.why == FilmNotePlace::Why::Placed) {
        notes.push_back(placed_note_line(doc, c->lib->work(), note, ru).value_or(note));
        continue;
      }
      unplaced.push_back("«" + utf8_prefix(ref->text.empty() ? note : ref->text, 50) + "» (" + ref->film + " @ " +
                         fmt_fixed(ref->t, 1) + tl(" с — ", " s — ") + unplaced_reason(place.why, ru) + ")");
    }
  }
  if (unplaced.empty()) return "";
  std::string list;
  for (const auto& u : unplaced) list += (list.empty() ? "" : "; ") + u;
  const std::string not_placed =
      tl("Не привязал к карточке пометки к фильму: ", "Notes on a film not placed on a card: ") + list + ".";
  studio.add(run.conv, {{"k", "sys"}, {"text", not_placed}});
  return not_placed;
}

std::optional<std::string> Shortcuts::comments() {
  std::vector<std::string> notes;
  const std::string not_placed = place_film_notes(notes);
  if (notes.empty() && !run.brief_edits) return std::nullopt;
  auto answer = comment_notes(notes);
  if (answer && !not_placed.empty()) *answer += " " + not_placed;
  return answer;
}

// The brief's notes sorted by what can be done with them: gaps filled, cards to remove, one card's
// length or caption, and the rest.
struct Shortcuts::NoteWork {
  struct Left {
    std::string note, body;
    std::vector<long long> cards;
  };
  std::vector<long long> removing;  // in order, never a chapter
  std::vector<Left> left;
  std::vector<std::string> gaps_left, gaps_filled;
  std::vector<std::string> done;
};

// A brief with manual edits and no notes.
std::optional<std::string> Shortcuts::edits_only() {
  // The page sends the brief with every message, so its edits list is no request of its own: a message
  // that asks for something is carried out by the next shortcut or the tool loop.
  if (!trim(text).empty() && !(matches(words::GO, text) && utf8_length(text) < 60)) return std::nullopt;
  const std::string done = tl(
      "Твои правки уже в сториборде, пометок к моментам нет — менять нечего. Напиши, что ещё поправить.",
      "Your edits are already in the storyboard and there are no comments — nothing to change. Write what "
      "else to fix.");
  studio.add(run.conv, {{"k", "claude"}, {"text", done}});
  return done;
}

Shortcuts::NoteWork Shortcuts::sort_notes(const std::vector<std::string>& brief_notes) {
  auto c = ctx();
  const Json doc = c->state();
  const Json& board = array_or_empty(get_or_null(doc, "board"));
  NoteWork work;
  std::set<long long> remove;
  for (const std::string& note : brief_notes) {
    const auto cards = note_cards(note);
    const size_t colon = note.rfind(": ");
    const std::string body = colon == std::string::npos ? note : note.substr(colon + 2);
    if (cards.size() == 1 && get_or_null(board[cards[0] - 1], "type") == "gap") {
      const Json& gap = board[cards[0] - 1];
      const std::string gap_note = text_or(get_or_null(gap, "note"), "", Missing::Falsy);
      if (auto got =
              fill_gap(cards[0], gap_note.empty() ? body : gap_note, number_or(get_or_null(gap, "dur"), 0)))
        work.gaps_filled.push_back(*got);
      else
        work.gaps_left.push_back(
            "«" + (gap_note.empty() ? tl("вставка", "fragment") : utf8_prefix(gap_note, 50)) + "»");
      continue;
    }
    if (!cards.empty() && cards.size() <= 3 && matches(words::REMOVE, body)) {
      remove.insert(cards.begin(), cards.end());
      continue;
    }
    // One card's length or caption, asked by the note's words about that card.
    if (cards.size() == 1)
      if (auto r = one_card(body + " #" + std::to_string(cards[0]))) {
        work.done.push_back(*r);
        continue;
      }
    work.left.push_back({note, body, cards});
  }
  // Chapters are the film's structure, not a piece a comment can throw away.
  for (long long n : remove)
    if (get_or_null(board[n - 1], "type") != "chapter") work.removing.push_back(n);
  return work;
}

std::string Shortcuts::gap_summary(const NoteWork& work) {
  std::string summary;
  if (!work.gaps_filled.empty()) {
    std::string filled;
    for (auto& g : work.gaps_filled) filled += (filled.empty() ? "" : "; ") + g;
    summary = tl("Заполнил вставки из твоего материала: ", "Filled AI fragments from your footage: ") +
              filled + ". ";
  }
  if (!work.gaps_left.empty()) {
    std::string names;
    for (auto& g : work.gaps_left) names += (names.empty() ? "" : ", ") + g;
    summary +=
        tl("В материале не нашлось для ", "Nothing in the footage for ") + names +
        tl(
            " — такую вставку сделает Claude или ChatGPT: они могут скачать фото или видео из интернета или "
            "собрать анимацию. Вставка осталась в «Комментариях для AI» — переключись на Claude и отправь "
            "её.",
            " — Claude or ChatGPT can make such a fragment: they can download a photo or video from the "
            "internet or build an animation. It stays in “Comments for AI” — switch to Claude and send it.");
  }
  if (!summary.empty()) {
    summary = trim(summary);
    studio.add(run.conv, {{"k", "claude"}, {"text", summary}});
  }
  return summary;
}

// The notes left, as a request to the model's plan of edits; their cards renumbered past the removed ones.
std::optional<std::string> Shortcuts::edit_from_notes(NoteWork& work) {
  auto renumber = [&](long long n) {
    long long before = 0;
    for (long long r : work.removing) before += r < n;
    return n - before;
  };
  std::string request = "The user's comments on the film — do each one:";
  for (auto& l : work.left) {
    for (auto& n : l.cards) n = renumber(n);
    std::string line = l.note;
    if (!line.starts_with("#") && !l.cards.empty()) {
      std::string refs;
      for (long long n : l.cards) refs += (refs.empty() ? "#" : ", #") + std::to_string(n);
      line = "card " + refs + ": " + line;
    }
    request += "\n- " + line;
  }
  studio.add(run.conv,
             {{"k", "sys"},
              {"text", tl("Комментариев для AI: ", "Comments for AI: ") + std::to_string(work.left.size()) +
                           tl(" — разбираю", " — working on them")}});
  if (auto plan = plan_for(request); plan && text_or(get_or_null(*plan, "action"), "") == "edit") return edit(*plan);
  return std::nullopt;
}

// What no edit can do goes to the render tasks, on the card's comment; what names no card is listed.
std::string Shortcuts::render_tasks(const NoteWork& work) {
  std::string tasks, lost;
  for (const auto& l : work.left) {
    if (l.cards.empty()) {
      lost += (lost.empty() ? "" : "; ") + ("«" + utf8_prefix(l.body, 50) + "»");
      continue;
    }
    const long long n = l.cards[0];
    tasks += (tasks.empty() ? "" : "; ") + ("#" + std::to_string(n) + " «" + utf8_prefix(l.body, 50) + "»");
    // The page sends the card's comment with every message: a task already on the card stays one task.
    auto cc = ctx();
    const std::string task = "[render] " + l.body;
    const Json now = cc->state();
    const Json& cards_now = array_or_empty(get_or_null(now, "board"));
    if (n > static_cast<long long>(cards_now.size()) ||
        text_or(get_or_null(cards_now[n - 1], "note"), "").find(task) != std::string::npos)
      continue;
    tool_entry("storyboard_update", {{"card", n}, {"note", "+[render]"}});
    cc->store->mutate(
        [&](Json& d) {
          Json& card = d["board"][n - 1];
          const std::string old = text_or(get_or_null(card, "note"), "");
          card["note"] = old + (old.empty() ? "" : "\n") + task;
          return Json(true);
        },
        "render task");
  }
  std::string out;
  if (!tasks.empty())
    out +=
        tl("В монтаже это не сделать — перенёс в задачи на рендер: ",
                 "This can't be done in the edit — moved to render tasks: ") +
        tasks +
        tl(
            ". Их выполнит Claude или ChatGPT при предпросмотре/рендере через ассистента (встроенный рендер "
            "такое не умеет).",
            ". Claude or ChatGPT will do them at preview/render via the assistant (the built-in render "
            "can't).");
  if (!lost.empty())
    out += (out.empty() ? "" : " ") +
           tl("Не понял, к какой карточке относится: ", "Couldn't tell which card this is for: ") +
           lost +
           tl(" — поставь комментарий на карточке сториборда.",
                    " — put the comment on a storyboard card.");
  if (out.empty()) out = tl("Нечего делать.", "Nothing to do.");
  studio.add(run.conv, {{"k", "claude"}, {"text", out}});
  return out;
}

std::optional<std::string> Shortcuts::comment_notes(const std::vector<std::string>& brief_notes) {
  if (run.brief_edits)
    studio.add(
        run.conv,
        {{"k", "sys"},
         {"text",
          tl("Ручные правки уже в сториборде — их отправлять и переделывать не нужно.",
                   "Your manual edits are already in the storyboard — no need to send or redo them.")}});
  if (brief_notes.empty()) return edits_only();
  NoteWork work = sort_notes(brief_notes);
  std::string summary = gap_summary(work);
  for (auto& d : work.done) summary += (summary.empty() ? "" : " ") + d;
  if (auto names = remove_cards(work.removing)) {
    const std::string removed = tl("Убрал по пометкам: ", "Removed per the comments: ") + *names + ".";
    studio.add(run.conv, {{"k", "claude"}, {"text", removed}});
    summary += (summary.empty() ? "" : " ") + removed;
  }
  if (work.left.empty()) return summary.empty() ? tl("Готово.", "Done.") : summary;
  if (auto edited = edit_from_notes(work)) return summary.empty() ? *edited : summary + " " + *edited;
  const std::string out = render_tasks(work);
  return summary.empty() ? out : summary + " " + out;
}

}  // namespace montra
