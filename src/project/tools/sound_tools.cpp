// The cut checker and the sound tools: check_cut, level_audio, set_sound and music_beats.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "core/fs.h"
#include "core/text.h"
#include "library/audio.h"
#include "library/library.h"
#include "library/transcripts.h"
#include "project/cards.h"
#include "project/context.h"
#include "project/cut_findings.h"
#include "project/sound.h"
#include "project/tools/args.h"
#include "project/tools/handlers.h"

namespace fs = std::filesystem;

namespace montra {

namespace {

// Gives the 1-based card number in the form assistants also use to name a card, so 5 becomes "#5".
// Compare card_key, whose "#index" fallback counts from 0.
std::string card_ref(int n) { return "#" + std::to_string(n); }

// ---- Cut checker ----

struct Finding {
  int card = 0;  // 0 for film-wide findings
  // Not owned. The row behind it must stay valid until check_cut has sorted the findings and built
  // its answer, because kind and severity are read from it at that point.
  const CutFindingRow* row;
  std::string msg;
};

// Defect kinds come from the footage analysis as Russian words. They pass through unchanged when
// the language is Russian, and so does a word with no translation here. Two kinds share one
// English word: both sudden movement and shaking become "shaky".
std::string defect_word(const std::string& word) {
  if (lang_is_ru()) return word;
  if (word == "темно") return "dark";
  if (word == "пересвет") return "blown out";
  if (word == "размыто") return "blurry";
  if (word == "резкое движение" || word == "тряска") return "shaky";
  return word;
}

// Counts the places where a blank is followed by something else, so runs of spaces and blanks at
// either end add nothing. Working byte by byte is fine for UTF-8, since the bytes of a multi-byte
// letter never equal an ASCII blank. A dash standing alone counts as a word: "a — b" gives 3.
size_t word_count(const std::string& text) {
  size_t n = 0;
  bool in_word = false;
  for (char c : text) {
    bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    if (!blank && !in_word) ++n;
    in_word = !blank;
  }
  return n;
}

// The tests run from most speech to least and the first match wins. The share arrives rounded to
// two decimals and the comparisons are strict, so 0.504 comes in as 0.5 and gets the "in places"
// advice. The music suggestion needs both a quiet card and an empty track list.
std::string advice_for(double share, bool quiet, bool tracks) {
  if (share > 0.5)
    return tl(
        "Речи больше половины фильма — музыка только в переходах/вступлении/финале или очень тихо; под "
        "речью — убрать или приглушить.",
        "Speech is over half the film — music only in transitions/intro/ending or very quiet; under "
        "speech — remove or duck it.");
  if (share > 0.15)
    return tl(
        "Речь местами: музыку под кусками с речью приглушать (тише, когда говорят) или прерывать; на "
        "кусках без речи — можно громче.",
        "Speech in places: duck the music under pieces with speech or pause it; louder on pieces "
        "without speech.");
  if (quiet && !tracks)
    return tl(
        "Речи почти нет, звук кадров тихий — фильму, скорее всего, нужна музыка (или осмысленный живой "
        "звук).",
        "Almost no speech and quiet clip sound — the film most likely needs music (or meaningful live "
        "sound).");
  return tl(
      "Музыка по желанию: если живой звук интересный (место, событие) — оставь его, музыка "
      "необязательна.",
      "Music is optional: if the live sound is interesting (place, event) — keep it, music is not "
      "required.");
}

// Cuts the list at the limit without a sign that more follow; the first card numbers in board
// order are the ones kept.
Json numbers(const std::vector<int>& list, size_t limit) {
  Json out = Json::array();
  for (size_t i = 0; i < list.size() && i < limit; ++i) out.push_back(list[i]);
  return out;
}

}  // namespace

// Walks the board once for the per-card checks while gathering film length, speech seconds and the
// clips used, then runs the film-wide checks that need those totals, and finally sorts. The
// document is only read, so the check can be repeated freely.
Json check_cut(Ctx& ctx, const Json& doc) {
  std::vector<Finding> found;
  // Texts are filled in here, at the moment of the finding, while the values are at hand. Pass
  // card 0 for something that concerns the whole film.
  auto add = [&](int card, CutFinding f, std::initializer_list<TextValue> values = {}) {
    found.push_back({card, &cut_finding(f), finding_text(f, values)});
  };

  const Json& board = array_or_empty(get_or_null(doc, "board"));
  double film = 0, speech = 0;
  std::vector<int> speech_cards, quiet_cards;
  // Maps a clip and its rounded range to the first card that showed it.
  std::map<std::string, int> seen;
  struct Prev {
    std::string clip;
    double a, b;
  };
  // Chapters and gaps leave the loop before this is updated, so two pieces of one clip with only a
  // chapter between them are still compared as neighbours.
  std::optional<Prev> prev;
  std::set<std::string> used;

  for (size_t i = 0; i < board.size(); ++i) {
    const Json& card = board[i];
    // Chapters and gaps take a number too, so n is the card's place on the board and not a count
    // of footage pieces.
    const int n = static_cast<int>(i) + 1;
    const std::string type = text_of(get_or_null(card, "type"));
    if (type == "chapter") continue;
    // An unfilled slot is reported, but it adds no seconds to the film length.
    if (type == "gap") {
      add(n, CutFinding::Slot);
      continue;
    }
    // Only clip cards get an id. For other types item stays null, which skips the clip checks
    // below, while length, flash and (for assets) text checks still apply.
    const std::string clip = type == "clip" ? text_of(get_or_null(card, "clip")) : std::string();
    if (!clip.empty()) used.insert(clip);
    const Item* item = clip.empty() ? nullptr : ctx.item(clip);
    const bool video = item && item->is_video();
    auto [a, b] = card_range(ctx, doc, card);
    const double speed = video ? number_or(get_or_null(card, "speed"), 1) : 1;
    // Turns source seconds into film seconds: 10 s of footage at speed 2 lasts 5 s. A reversed
    // range counts as 0, and the floor of 0.25 keeps a zero or tiny speed from dividing the length
    // up without bound.
    const double d = std::max(0.0, b - a) / std::max(0.25, speed);
    film += d;

    if (video && speed < 0.99 && !truthy(get_or_null(card, "smooth"))) {
      // An unknown or zero frame rate is taken as 30. At half speed that leaves 15 distinct frames
      // a second, under the limit of 23, while 60 fps footage leaves 30 and passes. A card with
      // smooth set skips this test.
      const double f = item->fps && *item->fps > 0 ? *item->fps : 30;
      if (f * speed < 23) {
        add(n, CutFinding::SlowmoChoppy,
            {{"speed", fmt_g(speed)}, {"fps", fmt_g(f)}, {"got", fmt_fixed(f * speed, 0)}});
      }
    }
    if (d < 0.5)
      add(n, CutFinding::Flash, {{"seconds", fmt_fixed(d, 2)}});

    if (item) {
      // Rounding to tenths lets tiny trims count as the same piece: 3.04–7.98 and 3.0–8.0 both end
      // in "3.0|8.0".
      const std::string key =
          clip + "|" + fmt_fixed(round_half_even(a, 1), 1) + "|" + fmt_fixed(round_half_even(b, 1), 1);
      // The map keeps the first card, so a third use also points back to the first one and not to
      // the second.
      if (auto it = seen.find(key); it != seen.end())
        add(n, CutFinding::Duplicate, {{"card", card_ref(it->second)}});
      else
        seen.emplace(key, n);

      // Two neighbouring pieces of one clip that overlap or nearly touch look like a jump. After
      // 10–14, a piece starting at 14.4 is reported and one starting at 14.5 is not. The test
      // works in both directions, so going slightly back in the clip is caught as well.
      if (prev && prev->clip == clip && a < prev->b + 0.5 && b > prev->a - 0.5)
        add(n, CutFinding::Jump);

      // Kept as a local because the loop over its issues and the later voice test both read from
      // it.
      const Json analysis = ctx.short_of(*item);
      for (const Json& issue : array_or_empty(get_or_null(analysis, "issues"))) {
        if (!issue.is_object() || !get_or_null(issue, "a").is_number() ||
            !get_or_null(issue, "b").is_number())
          continue;
        const double ia = number_or(get_or_null(issue, "a"), 0), ib = number_or(get_or_null(issue, "b"), 0);
        // A defect must cover enough of the piece to matter: at normal speed a 5 s piece needs 2 s
        // of overlap, and a 1 s piece needs 0.6 s. Ranges that do not meet give a negative overlap
        // and are skipped here too.
        if (std::min(b, ib) - std::max(a, ia) < std::max(0.6, 0.4 * d)) continue;
        add(n, CutFinding::Defect,
            {{"defect", defect_word(text_of(get_or_null(issue, "kind")))}, {"span", fmt_fixed(ia, 1) + "–" + fmt_fixed(ib, 1)}});
        // One defect per card is enough; the first in the analysis that is long enough is
        // reported.
        break;
      }

      if (clip_status(doc, clip) == "out")
        add(n, CutFinding::Excluded);

      // Photos count as quiet. A video is judged by its transcript when a loader is set, and
      // otherwise by the voice flag of the analysis; in that second case a clip with voice goes
      // into neither list.
      if (!video) {
        quiet_cards.push_back(n);
      } else if (ctx.load_transcript) {
        double said = 0;
        // Adds up the parts of the phrases that fall inside the piece, in source seconds. Phrases
        // with blank text are left out, and one that ends before the piece or begins after it adds
        // 0.
        for (const Phrase& p : ctx.load_transcript(*item))
          if (!trim(p.t).empty()) said += std::max(0.0, std::min(b, p.e) - std::max(a, p.s));
        // A stray word does not make a speech card: a 5 s piece needs 1.5 s of talk, and a short
        // one at least 1 s. Below that, its speech is left out of the share as well.
        if (said >= std::max(1.0, 0.3 * d)) {
          speech_cards.push_back(n);
          // Capped at the card's film time, so speech cannot exceed film and the share stays
          // within 1.
          speech += std::min(d, said);
        } else {
          quiet_cards.push_back(n);
        }
      } else if (!truthy(get_or_null(analysis, "voice"))) {
        quiet_cards.push_back(n);
      }
    }

    if (type == "clip" || type == "asset") {
      for (const Json& t : array_or_empty(get_or_null(card, "texts"))) {
        if (!t.is_object()) continue;
        const std::string text = text_of(get_or_null(t, "text"));
        const double start = number_or(get_or_null(t, "start"), 0), dur = number_or(get_or_null(t, "dur"), 0);
        // Reading time is 0.6 s to notice the text plus a third of a second per word, so six words
        // need 2.6 s.
        const double need = 0.6 + static_cast<double>(word_count(text)) / 3.0;
        if (dur < need) {
          add(n, CutFinding::TextShort,
              {{"text", utf8_prefix(text, 30)}, {"shown", fmt_g(dur)}, {"needed", fmt_fixed(need, 1)}});
        }
        // The 0.05 s allowance keeps rounding in start and dur from being reported as an overrun.
        if (start + dur > d + 0.05)
          add(n, CutFinding::TextOverflow);
        const Json& x = get_or_null(t, "x");
        const Json& y = get_or_null(t, "y");
        // Position and size are checked only for texts with explicit coordinates; one placed by
        // other means skips both tests.
        if (x.is_number() && y.is_number()) {
          const double s = number_or(get_or_null(t, "size"), 0.05), xv = x.get<double>(), yv = y.get<double>();
          // Coordinates are fractions of the frame. Vertically half the size is added on each
          // side, so y 0.94 with size 0.05 reaches 0.965 and is reported; horizontally only the
          // point x itself is tested.
          if (!(yv - s / 2 >= 0.07 && yv + s / 2 <= 0.95 && xv >= 0.06 && xv <= 0.94))
            add(n, CutFinding::TextSafe);
          if (s < 0.03)
            add(n, CutFinding::TextSmall);
        }
      }
    }
    // Set for assets too, with an empty clip. Such a card between two pieces of one clip therefore
    // ends the jump comparison.
    prev = Prev{clip, a, b};
  }

  const Json& clips = get_or_null(doc, "clips");
  if (clips.is_object())
    for (const auto& [id, record] : clips.items()) {
      if (text_of(get_or_null(record, "status")) != "must" || used.count(id)) continue;
      // A mark whose clip cannot be found in the footage is passed over, since there is nothing
      // the user could put on the board.
      const Item* item = ctx.item(id);
      if (!item) continue;
      add(0, CutFinding::MustMissing, {{"name", item->name}});
    }

  if (auto target = target_minutes(doc); target && film > 0) {
    const double goal = *target * 60;
    // The allowance is 15% of the goal but at least 15 s. A 4 minute target accepts 204 to 276 s;
    // for 1 minute the 15 s floor applies and 45 to 75 s is accepted.
    if (std::abs(film - goal) > std::max(15.0, 0.15 * goal)) {
      add(0, CutFinding::Length, {{"minutes", fmt_fixed(film / 60, 1)}, {"target", fmt_g(*target)}});
    }
  }

  const double share = film > 0 ? round_half_even(speech / film, 2) : 0;
  const Json& tracks = array_or_empty(get_or_null(doc, "audio"));
  if (!speech_cards.empty())
    for (const Json& track : tracks) {
      // A track that ducks, or that replaces the clip sound, does not compete with speech.
      if (truthy(get_or_null(track, "duck")) || truthy(get_or_null(track, "replace"))) continue;
      std::string name = text_of(get_or_null(track, "name"));
      if (name.empty()) name = fs::path(text_of(get_or_null(track, "path"))).filename().string();
      std::string cards;
      for (size_t k = 0; k < speech_cards.size() && k < 6; ++k)
        cards += (k ? ", " : "") + card_ref(speech_cards[k]);
      if (speech_cards.size() > 6) cards += ", …";
      add(0, CutFinding::MusicOverSpeech, {{"name", name}, {"cards", cards}});
      // Only the first such track is named, to keep a film with several tracks from repeating the
      // same message.
      break;
    }

  // Relies on the order of the Severity values. Within one severity film-wide findings come first,
  // because their card is 0, and the stable sort keeps the order of the checks for findings on the
  // same card.
  std::stable_sort(found.begin(), found.end(), [](const Finding& x, const Finding& y) {
    return x.row->severity != y.row->severity ? x.row->severity < y.row->severity : x.card < y.card;
  });

  Json issues = Json::array();
  size_t counted = 0;
  for (const Finding& f : found) {
    // Info findings are listed but not counted. The summary can therefore read "0 issues" without
    // the "all clean" ending, which needs an empty list.
    if (f.row->severity != Severity::Info) ++counted;
    issues.push_back(Json{{"card", f.card ? Json(f.card) : Json()},
                          {"kind", f.row->kind},
                          {"severity", severity_name(f.row->severity)},
                          {"msg", f.msg}});
  }
  std::string summary = std::to_string(counted) + tl(" замечаний", " issues");
  if (found.empty()) summary += tl(" — всё чисто", " — all clean");

  return Json{{"issues", std::move(issues)},
              {"music",
               {{"speech_share", share},
                {"speech_cards", numbers(speech_cards, 40)},
                {"quiet_cards", numbers(quiet_cards, 40)},
                {"advice", advice_for(share, !quiet_cards.empty(), !tracks.empty())}}},
              {"film_seconds", round_half_even(film, 1)},
              {"summary", summary}};
}

namespace {

Json check_cut_tool(Ctx& ctx, const Json&) { return Json::array({json_block(check_cut(ctx, ctx.state()))}); }

// ---- Levelling ----

struct Measure {
  // Tells the workers which measurement to run and later decides which map the job goes into.
  bool track = false;
  std::string key;  // the card's uid ("#index" without one) or the track's id
  fs::path file;
  double start = 0;
  std::optional<double> dur;
  // Passed to loud_dips for cards, because the measurement is in source seconds while a card's
  // volume line follows played time.
  double speed = 1;
  // Results.
  std::optional<double> lufs;
  // Volume-line points for the card's env, four to a loud spot. It stays empty for tracks.
  Json dips = Json::array();
};

// Built the same way before and after measuring, which is how results find their card again. A uid
// survives a reordered board; the index fallback matches only while the card keeps its position.
std::string card_key(const Json& card, size_t index) {
  std::string uid = text_of(get_or_null(card, "uid"));
  return uid.empty() ? "#" + std::to_string(index) : uid;
}

// A track's file: an absolute path, or one relative to the service folder.
std::optional<fs::path> track_file(Ctx& ctx, const Json& track) {
  const std::string path = text_of(get_or_null(track, "path"));
  if (path.empty()) return std::nullopt;
  fs::path p(path);
  if (p.is_relative()) p = ctx.work() / p;
  std::error_code ec;
  // The error_code form reports failure as false instead of throwing, so a track whose file cannot
  // be read is simply left out of the levelling.
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  return p;
}

// Works in three steps: collect jobs from a snapshot of the state, measure them on workers, then
// write the results into the store's current document, matching by key.
Json level_audio(Ctx& ctx, const Json& args) {
  double target = arg_num(args, "target_lufs").value_or(-20);
  // Zero is treated like an omitted target. For music_below zero is kept and puts music level with
  // the footage.
  if (target == 0) target = -20;
  const double below = arg_num(args, "music_below").value_or(8);

  const Json doc = ctx.state();
  std::vector<Measure> jobs;
  const Json& board = array_or_empty(get_or_null(doc, "board"));
  for (size_t i = 0; i < board.size(); ++i) {
    const Json& card = board[i];
    if (text_of(get_or_null(card, "type")) != "clip") continue;
    const Item* item = ctx.item(text_of(get_or_null(card, "clip")));
    std::error_code ec;
    if (!item || !item->is_video() || item->full.empty() || !fs::is_regular_file(item->full, ec)) continue;
    if (item->audio == false) continue;
    auto [a, b] = card_range(ctx, doc, card);
    Measure m;
    m.key = card_key(card, i);
    m.file = item->full;
    m.start = a;
    // At least 0.2 s, so an empty or reversed range still gives the measurement something to read.
    m.dur = std::max(0.2, b - a);
    m.speed = number_or(get_or_null(card, "speed"), 1);
    jobs.push_back(std::move(m));
  }
  for (const Json& track : array_or_empty(get_or_null(doc, "audio"))) {
    auto file = track_file(ctx, track);
    if (!file) continue;
    Measure m;
    m.track = true;
    m.key = text_of(get_or_null(track, "id"));
    m.file = *file;
    m.start = number_or(get_or_null(track, "in"), 0);
    const double len = number_or(get_or_null(track, "len"), 0);
    // Up to three minutes from the track's in point are measured, which bounds the work on long
    // files. A len of 0 means no set length, so the full 180 s applies.
    m.dur = len > 0 ? std::min(len, 180.0) : 180.0;
    jobs.push_back(std::move(m));
  }
  if (jobs.empty()) throw ToolError("nothing to level: no video with sound and no tracks in the storyboard");
  // Checked before any work starts, so an oversized storyboard fails at once.
  if (jobs.size() > MAX_MEASUREMENTS)
    throw ToolError("too many pieces to level in one call: " + std::to_string(jobs.size()) + " (at most " +
                    std::to_string(MAX_MEASUREMENTS) + ")");

  // Measured before the store is locked: a storyboard of forty pieces takes a while.
  const bool measured = run_on_workers(jobs.size(), [&](size_t i) {
    // Each call touches only its own element and the vector is not resized meanwhile, so the
    // workers need no lock.
    Measure& m = jobs[i];
    try {
      if (m.track) {
        m.lufs = loudness(m.file, m.start, m.dur);
      } else {
        LoudnessProfile p = loudness_profile(m.file, m.start, m.dur);
        m.lufs = p.integrated;
        m.dips = loud_dips(p.integrated, p.momentary, m.speed);
      }
    } catch (const std::exception&) {
      // One unreadable piece must not stop the rest: its level stays empty, and an exception does
      // not leave this function.
      m.lufs.reset();
      m.dips = Json::array();
    }
  }, 4, ctx.caller_gone);
  // Nobody is left to read the answer, and half a measurement must not level the film.
  if (!measured) throw ToolError("stopped: the caller went away");

  // The maps point into jobs, so jobs must not grow or be moved from here until the report is
  // built. If two jobs share a key, the later one wins.
  std::map<std::string, const Measure*> cards, tracks;
  for (const Measure& m : jobs) (m.track ? tracks : cards)[m.key] = &m;

  Json report = ctx.store->mutate(
      [&](Json& fresh) {
        Json card_rows = Json::array(), track_rows = Json::array();
        bool loud = false;
        if (fresh["board"].is_array()) {
          Json& board_now = fresh["board"];
          for (size_t i = 0; i < board_now.size(); ++i) {
            Json& card = board_now[i];
            auto it = cards.find(card_key(card, i));
            // Cards added while the measurement ran have no result and are left as they are.
            if (it == cards.end() || !card.is_object()) continue;
            const Measure& m = *it->second;
            // The measured dips replace the whole volume line, including one set by hand through
            // set_sound. Run levelling first and adjust by hand afterwards.
            if (m.dips.empty())
              card.erase("env");
            else
              card["env"] = m.dips;
            Json row{{"n", i + 1}, {"lufs", nullptr}, {"gain", 1}};
            // Anything under -50 LUFS is treated as silence. Raising it would only bring up noise,
            // so its gain is dropped, and it does not count as footage sound for the music level
            // below.
            if (!m.lufs || *m.lufs < -50) {
              card.erase("gain");
            } else {
              loud = true;
              row["lufs"] = round_half_even(*m.lufs, 1);
              // Twenty decibels make a factor of ten. A piece at -26 with a target of -20 gets
              // 10^(6/20), stored as 2.0; one at -35 would need 5.6 and is held at 3.
              const double gain = std::clamp(std::pow(10.0, (target - *m.lufs) / 20), 0.35, 3.0);
              // A change within 6% is not worth storing; removing the key also clears the gain of
              // an earlier run.
              if (std::abs(gain - 1) <= 0.06) {
                card.erase("gain");
              } else {
                card["gain"] = round_half_even(gain, 2);
                row["gain"] = card["gain"];
              }
            }
            if (!m.dips.empty()) row["loud_spots_lowered"] = m.dips.size() / 4;
            card_rows.push_back(std::move(row));
          }
        }
        // Music drops below the target only when at least one piece has audible sound. In a film
        // of silent footage it takes the full target itself.
        const double music = loud ? target - below : target;
        if (fresh["audio"].is_array())
          for (Json& track : fresh["audio"]) {
            auto it = tracks.find(text_of(get_or_null(track, "id")));
            if (it == tracks.end() || !track.is_object()) continue;
            const Measure& m = *it->second;
            // An unmeasured track keeps its present volume and is still listed, with a null level.
            // With the defaults, music aims at -28, so a track at -14 gets 0.2.
            if (m.lufs)
              track["vol"] =
                  round_half_even(std::clamp(std::pow(10.0, (music - *m.lufs) / 20), 0.05, 1.5), 2);
            track_rows.push_back(Json{{"id", m.key},
                                      {"lufs", m.lufs ? Json(round_half_even(*m.lufs, 1)) : Json()},
                                      {"volume", get_or_null(track, "vol")}});
          }
        return Json{
            {"target_lufs", target},
            {"music_lufs", target - below},
            {"cards", std::move(card_rows)},
            {"tracks", std::move(track_rows)},
            {"note",
             "gain — the piece volume multiplier; loud_spots_lowered — how many sudden loud spots inside "
             "the piece were lowered (the card's volume line, volume_line). Then, if needed — set_sound."}};
      },
      tl("выровнять звук", "level the sound"));
  return Json::array({json_block(report)});
}

// ---- Hand levels ----

// A volume line as assistants give it: [seconds, level] pairs, kept within range and in time order.
Json norm_line(const Json& v) {
  // Entries that are not at least two numbers are dropped, and a value that is not a list gives an
  // empty line. Negative times become 0 and levels are held within 0–1.5.
  std::vector<std::pair<double, double>> points;
  if (v.is_array())
    for (const Json& e : v)
      if (e.is_array() && e.size() >= 2 && e[0].is_number() && e[1].is_number())
        points.emplace_back(round_half_even(std::max(0.0, e[0].get<double>()), 2),
                            round_half_even(std::clamp(e[1].get<double>(), 0.0, 1.5), 2));
  // Must be stable: two points at the same second keep their given order, which is how a sudden
  // step in level is written.
  std::stable_sort(points.begin(), points.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::array();
  for (const auto& [t, level] : points) out.push_back(Json::array({t, level}));
  return out;
}

const Json& list_arg(const Json& args, std::string_view key) {
  const Json& v = get_or_null(args, key);
  // Null is let through and means the argument was not given; the callers test for it.
  if (!v.is_null() && !v.is_array()) throw ToolError(std::string(key) + " must be a list");
  return v;
}

double clamped(const Json& entry, std::string_view key, double lo, double hi) {
  auto x = arg_num(entry, key);
  return round_half_even(std::clamp(*x, lo, hi), 2);
}

// All edits go through one mutate call under one label. Entries are applied in order, so when a
// card or track is named twice the later values win.
Json set_sound(Ctx& ctx, const Json& args) {
  const Json& cards = list_arg(args, "cards");
  const Json& tracks = list_arg(args, "tracks");
  const Json& clip_line = get_or_null(args, "clip_sound_line");
  const auto denoise_all = arg_bool(args, "denoise_all");
  // Tests whether denoise_all was given and not its value, so a plain false is a valid request to
  // switch it off.
  if (cards.is_null() && tracks.is_null() && clip_line.is_null() && !denoise_all)
    throw ToolError("nothing to change: pass cards, clip_sound_line, tracks or denoise_all");

  std::vector<std::string> changed;
  ctx.store->mutate(
      [&](Json& doc) {
        if (!cards.is_null())
          for (const Json& entry : cards) {
            if (!entry.is_object()) throw ToolError("cards: each entry must be an object");
            const size_t i = find_card(doc, get_or_null(entry, "card"));
            Json& card = doc["board"][i];
            // Three cases are kept apart: no key leaves the volume alone, null removes it so the
            // card goes back to automatic, and a number sets it. This is why contains is used
            // here.
            if (entry.contains("volume")) {
              if (entry["volume"].is_null())
                card.erase("vol");
              else
                card["vol"] = clamped(entry, "volume", 0, 1.5);
            }
            // Here null means unchanged. An empty list clears the line, and so does a list without
            // one usable point.
            if (!get_or_null(entry, "volume_line").is_null()) {
              Json line = norm_line(entry["volume_line"]);
              if (line.empty())
                card.erase("env");
              else
                card["env"] = std::move(line);
            }
            // Off is stored as the absence of the key, so a card never carries denoise set to
            // false from here.
            if (auto d = arg_bool(entry, "denoise")) {
              if (*d)
                card["denoise"] = true;
              else
                card.erase("denoise");
            }
            changed.push_back(card_ref(static_cast<int>(i) + 1));
          }
        if (!clip_line.is_null()) {
          doc["clipEnv"] = norm_line(clip_line);
          changed.push_back("clip sound line: " + std::to_string(doc["clipEnv"].size()) + " points");
        }
        if (!tracks.is_null())
          for (const Json& entry : tracks) {
            if (!entry.is_object()) throw ToolError("tracks: each entry must be an object");
            const std::string id = arg_str(entry, "id").value_or("");
            Json* track = nullptr;
            if (doc["audio"].is_array())
              for (Json& t : doc["audio"])
                if (t.is_object() && text_of(get_or_null(t, "id")) == id) {
                  // Points into the document's own array. It stays valid because nothing is added
                  // to or removed from that array while the entry is applied.
                  track = &t;
                  break;
                }
            if (!track) throw ToolError("no track " + id);
            // Unlike a card's volume, null is not a reset here: without a number the track keeps
            // its value.
            if (arg_num(entry, "volume")) (*track)["vol"] = clamped(entry, "volume", 0, 1.5);
            if (arg_num(entry, "fade_in")) (*track)["fadeIn"] = clamped(entry, "fade_in", 0, 30);
            if (arg_num(entry, "fade_out")) (*track)["fadeOut"] = clamped(entry, "fade_out", 0, 30);
            if (auto duck = arg_bool(entry, "duck")) (*track)["duck"] = *duck;
            if (auto loop = arg_bool(entry, "loop")) (*track)["loop"] = *loop;
            // An empty list is stored as an empty line on a track, where a card would lose the
            // key.
            if (!get_or_null(entry, "volume_line").is_null())
              (*track)["env"] = norm_line(entry["volume_line"]);
            changed.push_back("track " + id);
          }
        if (denoise_all) {
          // Writing a named key into a value that is not an object would throw, so both levels are
          // made objects first; whatever else stood there is replaced.
          if (!doc["settings"].is_object()) doc["settings"] = Json::object();
          if (!doc["settings"]["render"].is_object()) doc["settings"]["render"] = Json::object();
          doc["settings"]["render"]["denoise"] = *denoise_all;
          changed.push_back(std::string("noise removal for the whole film ") + (*denoise_all ? "on" : "off"));
        }
        return Json();
      },
      tl("звук", "sound"));
  std::string text = "OK: ";
  for (size_t i = 0; i < changed.size(); ++i) text += (i ? ", " : "") + changed[i];
  return Json::array({text_block(text)});
}

// ---- Beats ----

// A file an assistant names, kept inside the service folder or the footage folder.
fs::path project_file(Ctx& ctx, const std::string& name) {
  const fs::path given(name);
  std::vector<fs::path> candidates;
  if (given.is_absolute()) {
    candidates.push_back(given);
  } else if (ctx.lib) {
    // The service folder comes first, so it wins when the same relative name exists in both
    // folders.
    candidates.push_back(ctx.work() / given);
    candidates.push_back(ctx.lib->root() / given);
  }
  std::error_code ec;
  for (const fs::path& c : candidates) {
    if (!fs::is_regular_file(c, ec)) continue;
    // Resolves links and ".." before the folder test, so the test sees where the file really lies
    // and not how its path was written.
    const fs::path real = fs::canonical(c, ec);
    if (ec) break;
    if (ctx.lib && (path_within(real, ctx.work()) || path_within(real, ctx.lib->root()))) return real;
    // The first existing candidate decides. If it lies outside both folders the search ends there,
    // and the caller gets the same message as for an absent file.
    break;
  }
  throw ToolError("file not found inside the project");
}

Json music_beats_tool(Ctx& ctx, const Json& args) {
  const std::string name = trim(arg_str(args, "file").value_or(""));
  if (name.empty()) throw ToolError("file not found inside the project");
  const fs::path file = project_file(ctx, name);
  return Json::array({json_block(music_beats(file, ctx.work() / "audio" / "beats"))});
}

}  // namespace

// Built on the first call and kept for the life of the program, so the reference may be held. The
// names here must match those in the tool table, which finds its handlers by name.
const HandlerList& sound_tool_handlers() {
  static const HandlerList handlers = {
      {"check_cut", check_cut_tool},
      {"music_beats", music_beats_tool},
      {"level_audio", level_audio},
      {"set_sound", set_sound},
  };
  return handlers;
}

}  // namespace montra
