// The tools that only look: the overview, clip listings and details, footage search, frames, the
// storyboard, notes, render progress and the built-in tutorial. Each reads the document once and
// answers from that copy.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <unordered_map>

#include "core/fs.h"
#include "core/paths.h"
#include "core/regex.h"
#include "core/text.h"
#include "library/library.h"
#include "library/transcripts.h"
#include "project/cards.h"
#include "project/context.h"
#include "project/days.h"
#include "project/film_plan.h"
#include "project/tools/args.h"
#include "project/tools/handlers.h"

namespace fs = std::filesystem;

namespace montra {

namespace {

// ---- Shared pieces ----

const Json& section(const Json& doc, const char* key, bool array) {
  // Static empties make it possible to return a reference for a missing or wrongly typed member,
  // so callers can loop without checks. Otherwise the result points into doc, which has to outlive
  // it.
  static const Json empty_obj = Json::object(), empty_arr = Json::array();
  const Json& v = get_or_null(doc, key);
  if (array) return v.is_array() ? v : empty_arr;
  return v.is_object() ? v : empty_obj;
}
// A clip without a record reads as an empty object. This suits a lookup for one clip; loops over
// many use Records.
const Json& record_of(const Json& doc, std::string_view clip) {
  static const Json empty = Json::object();
  const Json& r = get_or_null(section(doc, "clips", false), clip);
  return r.is_object() ? r : empty;
}
// The clip's status as stored ("in" stays "in"); "none" without one.
std::string raw_status(const Json& doc, std::string_view clip) {
  const Json& s = get_or_null(record_of(doc, clip), "status");
  return text_or(s, "none", Missing::Falsy);
}
// Clip records by id, for tools that visit every item: the document's objects keep their members in
// order and find a member by searching them one by one.
class Records {
 public:
  explicit Records(const Json& doc) {
    // The keys are views of the document's own key texts and the values point to its records, so
    // the document must neither change nor go away while a Records is in use. Entries that are not
    // objects are left out and read as empty.
    for (const auto& [id, rec] : section(doc, "clips", false).items())
      if (rec.is_object()) by_id_.emplace(id, &rec);
  }
  const Json& of(std::string_view id) const {
    static const Json none = Json::object();
    auto it = by_id_.find(id);
    return it == by_id_.end() ? none : *it->second;
  }
  // The status as stored ("in" stays "in"); "none" without one.
  std::string status(std::string_view id) const {
    const Json& s = get_or_null(of(id), "status");
    return text_or(s, "none", Missing::Falsy);
  }

 private:
  std::unordered_map<std::string_view, const Json*> by_id_;
};

// Turns a list into one text for searching: ["sea", 3] gives "sea 3", with other values as their
// JSON. Anything but a list gives an empty text.
std::string joined(const Json& list, std::string_view sep = " ") {
  std::string out;
  if (!list.is_array()) return out;
  for (const Json& v : list) {
    if (!out.empty()) out += sep;
    out += v.is_string() ? v.get<std::string>() : v.dump();
  }
  return out;
}
Json r1(double x) { return round_half_even(x, 1); }

// Film length of the storyboard as the overview counts it: clip and asset ranges plus gap lengths.
double approx_board_seconds(Ctx& ctx, const Json& doc) {
  // Chapters and unknown types add nothing, and a gap without a numeric length counts as 0. Clip
  // and asset lengths come from card_range, which add_audio_track also uses to place its tracks.
  double total = 0;
  for (const Json& card : section(doc, "board", true)) {
    std::string type = text_of(get_or_null(card, "type"));
    if (type == "gap") {
      const Json& d = get_or_null(card, "dur");
      if (d.is_number()) total += d.get<double>();
    } else if (type == "clip" || type == "asset") {
      auto [a, b] = card_range(ctx, doc, card);
      total += b - a;
    }
  }
  return total;
}

Json from_claude_layout(const Json& doc) {
  const Json& title = get_or_null(get_or_null(doc, "cutBase"), "title");
  return title.is_null() ? Json(nullptr) : title;
}

// ---- project_overview ----

Json project_overview(Ctx& ctx, const Json&) {
  Json doc = ctx.state();
  const Json& settings = section(doc, "settings", false);
  Days days = shooting_days(ctx, doc);

  size_t videos = 0;
  double video_seconds = 0;
  for (const Item* it : ctx.items())
    if (it->is_video()) {
      ++videos;
      video_seconds += it->dur.value_or(0);
    }
  Json day_list = Json::array();
  for (const std::string& date : days.dates) day_list.push_back(day_title_en(days, date) + " = " + date);

  size_t must = 0, out = 0, own_grade = 0;
  for (const auto& [id, rec] : section(doc, "clips", false).items()) {
    std::string s = text_of(get_or_null(rec, "status"));
    must += s == "must";
    out += s == "out";
    // Matches the JSON boolean true alone; a number 1 or a text does not count.
    if (get_or_null(get_or_null(rec, "grade"), "own") == true) ++own_grade;
  }

  std::string title = text_of(get_or_null(settings, "title"));
  if (title.empty() && ctx.lib) title = ctx.lib->root().filename().string();
  const Json& mode = get_or_null(doc, "boardMode");

  Json wishes = Json::object();
  // A wish that is not set is reported as an empty text, so all five keys appear in the answer.
  for (const char* key : {"targetMin", "style", "music", "language", "general"}) {
    const Json& v = get_or_null(settings, key);
    wishes[key] = v.is_null() ? Json("") : v;
  }
  const Json& grade = get_or_null(settings, "grade");
  auto grade_key = [&](const char* key, Json fallback) {
    // The fallback replaces null alone: a stored false or 0 is a real setting and is passed on.
    const Json& v = get_or_null(grade, key);
    return v.is_null() ? fallback : v;
  };

  Json renders = Json::array();
  if (ctx.studio) {
    Json list = ctx.studio->list_renders();
    for (size_t i = 0; i < list.size() && i < 8; ++i) renders.push_back(get_or_null(list[i], "path"));
  }

  Json o{{"project", title},
         {"folder", ctx.lib ? ctx.lib->root().string() : std::string()},
         {"footage",
          {{"videos", videos},
           {"photos", ctx.items().size() - videos},
           {"days", day_list},
           {"days_note",
            "Day numbers as the user sees them (day 1 = first of the main shooting days; single days before/after "
            "have no number). Use these numbers for days=…"},
           {"video_minutes", r1(video_seconds / 60)}}},
         {"marks", {{"must", must}, {"out", out}}},
         {"storyboard",
          {{"cards", section(doc, "board", true).size()},
           {"approx_seconds", r1(approx_board_seconds(ctx, doc))},
           {"mode", truthy(mode) ? mode : Json("anchors")},
           {"from_claude_layout", from_claude_layout(doc)}}},
         {"wishes", wishes},
         {"default_transition", film_transition(doc)},
         {"color_grade",
          {{"on", grade_key("on", false)},
           {"mode", grade_key("mode", "set")},
           {"preset", grade_key("preset", nullptr)},
           {"strength", grade_key("strength", nullptr)},
           {"clips_with_own_grade", own_grade}}},
         {"open_notes", section(doc, "notes", true).size()},
         {"renders", renders},
         {"built_in_claude_busy", ctx.studio && ctx.studio->run()},
         {"montra_window_open", ctx.ui && ctx.ui->window_open()}};
  return Json::array({json_block(o)});
}

// ---- list_clips ----

// Card numbers per clip.
std::unordered_map<std::string, Json> positions_of(const Json& doc) {
  // Card numbers start at 1, as in the other answers, and a clip used by cards 2 and 5 maps to [2,
  // 5]. Cards without a clip are skipped.
  std::unordered_map<std::string, Json> pos;
  const Json& board = section(doc, "board", true);
  for (size_t i = 0; i < board.size(); ++i) {
    std::string clip = text_of(get_or_null(board[i], "clip"));
    if (clip.empty()) continue;
    auto [it, fresh] = pos.try_emplace(clip, Json::array());
    it->second.push_back(i + 1);
  }
  return pos;
}

// Items by shooting date, time and clip id.
std::vector<const Item*> in_shooting_order(Ctx& ctx, const Days& days) {
  std::vector<const Item*> items = ctx.items();
  std::vector<std::pair<const ShotDay*, const Item*>> keyed;
  keyed.reserve(items.size());
  // The day record is fetched once per item, not on each comparison of the sort. The lookup throws
  // for an unknown id, so days must cover each item of the library.
  for (const Item* it : items) keyed.emplace_back(&days.by_clip.at(it->id), it);
  // The id settles equal dates and times, so the order is the same on each call and the pages of
  // list_clips fit together without overlaps or holes.
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first->date != b.first->date) return a.first->date < b.first->date;
    if (a.first->time != b.first->time) return a.first->time < b.first->time;
    return a.second->id < b.second->id;
  });
  for (size_t i = 0; i < keyed.size(); ++i) items[i] = keyed[i].second;
  return items;
}

// All filters must hold at once, and one that was not passed lets every clip through. The cheap
// ones run first, so clips they drop cost no analysis read. Matches are counted to the end, even
// past the page, so the total tells the caller how much is left to fetch.
Json list_clips(Ctx& ctx, const Json& args) {
  auto day = arg_int(args, "day");
  auto status = arg_str(args, "status");
  auto kind = arg_str(args, "kind");
  auto query = arg_str(args, "query");
  auto in_storyboard = arg_bool(args, "in_storyboard");
  auto with_fragments = arg_bool(args, "with_fragments");
  long long limit = arg_int(args, "limit").value_or(60);
  long long offset = arg_int(args, "offset").value_or(0);
  std::string q = query ? to_lower(*query) : "";

  Json doc = ctx.state();
  Days days = shooting_days(ctx, doc);
  auto positions = positions_of(doc);
  const auto& hidden = ctx.hidden();

  const Records records(doc);
  const long long first = std::max(0LL, offset);
  long long total = 0;
  Json page = Json::array();
  for (const Item* it : in_shooting_order(ctx, days)) {
    if (hidden.count(it->id)) continue;
    const ShotDay& d = days.by_clip.at(it->id);
    const Json& rec = records.of(it->id);
    auto pos = positions.find(it->id);
    const Json& segs = get_or_null(rec, "segs");
    size_t frags = segs.is_array() ? segs.size() : 0;
    std::string st = records.status(it->id);
    if (day && d.n != *day) continue;
    if (status && st != *status) continue;
    if (kind && it->kind != *kind) continue;
    if (in_storyboard && (pos != positions.end()) != *in_storyboard) continue;
    if (with_fragments && (frags > 0) != *with_fragments) continue;
    Json brief;  // read only when needed: the analysis is the slow part
    bool have_brief = false;
    // Reads the analysis on first use and keeps it for this clip, so the query test and the row's
    // description share one read. A call without a query reads it for the listed clips alone.
    auto analysis = [&]() -> const Json& {
      if (!have_brief) {
        brief = ctx.short_of(*it);
        have_brief = true;
      }
      return brief;
    };
    if (query) {
      // One long text to search in. The query must occur in it as a whole, case aside, unlike
      // search_footage, where each word is tried by itself.
      std::string hay = it->id + " " + text_of(get_or_null(rec, "note")) + " " + joined(get_or_null(rec, "tags")) +
                        " " + text_of(get_or_null(rec, "place"));
      if (segs.is_array())
        for (const Json& s : segs) hay += " " + text_of(get_or_null(s, "label"));
      hay += " " + text_of(get_or_null(analysis(), "desc")) + " " + joined(get_or_null(analysis(), "tags"));
      if (to_lower(hay).find(q) == std::string::npos) continue;
    }
    // The index counts matches, not clips: with offset 60 and limit 60, matches 60 to 119 are
    // listed, counted from 0. The others still raise the total.
    const long long index = total++;
    if (index < first || index - first >= limit) continue;  // counted, not listed
    Json row{{"clip", it->id}, {"day", d.n}, {"time", d.time}, {"kind", it->kind}};
    if (it->is_video()) row["seconds"] = r1(it->dur.value_or(0));
    if (st != "none") row["status"] = st;
    if (truthy(get_or_null(rec, "note"))) row["note"] = rec["note"];
    if (frags) row["fragments"] = frags;
    if (pos != positions.end()) row["storyboard"] = pos->second;
    if (std::string desc = text_of(get_or_null(analysis(), "desc")); !desc.empty())
      row["desc"] = utf8_prefix(desc, 160);
    page.push_back(std::move(row));
  }
  return Json::array({json_block(Json{{"total", total}, {"offset", offset}, {"clips", page}})});
}

// ---- get_clip ----

Json get_clip(Ctx& ctx, const Json& args) {
  const Item& it = clip_or_fail(ctx, arg_str(args, "clip").value_or(""));
  Json doc = ctx.state();
  Days days = shooting_days(ctx, doc);
  const ShotDay& d = days.by_clip.at(it.id);
  const Json& rec = record_of(doc, it.id);

  Json o{{"clip", it.id}, {"day", d.n}, {"time", d.time}, {"kind", it.kind}};
  // Facts the library does not know are left out of the answer rather than sent as 0.
  if (it.dur) o["dur"] = *it.dur;
  if (it.w) o["w"] = *it.w;
  if (it.h) o["h"] = *it.h;
  if (it.fps) o["fps"] = *it.fps;
  if (it.vcodec && !it.vcodec->empty()) o["vcodec"] = *it.vcodec;
  if (it.hdr) o["hdr"] = *it.hdr;
  o["status"] = raw_status(doc, it.id);
  o["note"] = text_of(get_or_null(rec, "note"));
  o["place"] = text_of(get_or_null(rec, "place"));
  const Json& tags = get_or_null(rec, "tags");
  o["tags"] = tags.is_array() ? tags : Json::array();
  o["audio"] = text_of(get_or_null(rec, "audio"));
  Json frags = Json::array();
  if (const Json& segs = get_or_null(rec, "segs"); segs.is_array())
    for (const Json& s : segs) frags.push_back(fragment_view(s));
  o["fragments"] = frags;

  Json cards = Json::array();
  // Notes on a storyboard card carry the card's uid and no clip, so the uids of the cards that use
  // this clip are gathered here; the notes loop then accepts either link.
  std::set<std::string> uids;
  const Json& board = section(doc, "board", true);
  for (size_t i = 0; i < board.size(); ++i)
    if (text_of(get_or_null(board[i], "clip")) == it.id) {
      cards.push_back(card_summary(ctx, doc, board[i], i));
      uids.insert(text_of(get_or_null(board[i], "uid")));
    }
  o["storyboard_cards"] = cards;
  Json notes = Json::array();
  for (const Json& n : section(doc, "notes", true))
    if (text_of(get_or_null(n, "clip")) == it.id || uids.count(text_of(get_or_null(n, "uid")))) notes.push_back(n);
  o["notes"] = notes;

  Json transcript = Json::array();
  if (it.is_video() && ctx.load_transcript) {
    std::vector<Phrase> phrases = ctx.load_transcript(it);
    for (size_t i = 0; i < phrases.size() && i < 200; ++i)
      transcript.push_back(Json{{"start", r1(phrases[i].s)}, {"end", r1(phrases[i].e)}, {"text", phrases[i].t}});
  }
  o["transcript"] = transcript;
  if (ctx.index) {
    Json a = ctx.short_of(it);
    // The speech text of the analysis would repeat the transcript above, so it is dropped.
    a.erase("speech");
    o["analysis"] = a;
  }
  return Json::array({json_block(o)});
}

// ---- search_footage ----

Json search_footage(Ctx& ctx, const Json& args) {
  std::string query = to_lower(arg_str(args, "query").value_or(""));
  // Spaces, commas and semicolons all part words, so "sea, boat;dog" gives three. Empty pieces are
  // dropped, and a query of separators alone is refused, as it leaves nothing to look for.
  static const Regex separators(R"([\s,;]+)");
  std::vector<std::string> words;
  for (const std::string& w : split(separators.replace_all(query, " "), ' '))
    if (!w.empty()) words.push_back(w);
  if (words.empty()) throw ToolError("empty query");
  long long limit = arg_int(args, "limit").value_or(30);

  Json doc = ctx.state();
  Days days = shooting_days(ctx, doc);
  const Records records(doc);
  bool any_description = false;
  struct Row {
    int score;
    std::string clip;
    Json row;
  };
  std::vector<Row> rows;
  for (const Item* it : ctx.items()) {
    Json a = ctx.short_of(*it);
    // Noted for every item, before the score filter, because the hint at the end needs to know
    // whether descriptions exist at all.
    if (truthy(get_or_null(a, "desc"))) any_description = true;
    // For a video with no analysis the transcript stands in, so speech can be searched without an
    // index. It is cut to 600, and both the match and the excerpt work on that part.
    if (a.empty() && it->is_video() && ctx.load_transcript) {
      std::string speech;
      for (const Phrase& p : ctx.load_transcript(*it)) {
        if (!speech.empty()) speech += " ";
        speech += p.t;
      }
      if (!speech.empty()) a["speech"] = utf8_prefix(speech, 600);
    }
    const Json& rec = records.of(it->id);
    std::pair<const char*, std::string> fields[] = {
        {"desc", to_lower(text_of(get_or_null(a, "desc")))},
        {"tags", to_lower(joined(get_or_null(a, "tags")))},
        {"speech", to_lower(text_of(get_or_null(a, "speech")))},
        {"note", to_lower(text_of(get_or_null(rec, "note")) + " " + text_of(get_or_null(rec, "place")) + " " +
                          joined(get_or_null(rec, "tags")))}};
    // One point for each pair of field and word, however often the word occurs there. For "sea
    // boat", a description "boat at sea" gives 2 and a tag "sea" gives 1, so the score is 3.
    int score = 0;
    std::set<std::string> matched;
    for (auto& [name, text] : fields)
      for (const std::string& w : words)
        if (text.find(w) != std::string::npos) {
          ++score;
          matched.insert(name);
        }
    if (!score) continue;
    const ShotDay& d = days.by_clip.at(it->id);
    Json row{{"clip", it->id}, {"day", d.n}, {"time", d.time}, {"kind", it->kind}, {"matched", matched}};
    if (it->is_video()) row["seconds"] = r1(it->dur.value_or(0));
    for (const char* key : {"desc", "tags", "issues", "best"})
      if (truthy(get_or_null(a, key))) row[key] = a[key];
    if (matched.count("speech")) row["speech"] = utf8_prefix(text_of(get_or_null(a, "speech")), 300);
    if (std::string st = records.status(it->id); st != "none") row["status"] = st;
    rows.push_back(Row{score, it->id, std::move(row)});
  }
  // Best score first; the clip id breaks ties, so equal searches give equal lists.
  std::sort(rows.begin(), rows.end(),
            [](const Row& a, const Row& b) { return a.score != b.score ? a.score > b.score : a.clip < b.clip; });
  Json clips = Json::array();
  // The answer rows are moved out here, so afterwards just their number is of use. The total comes
  // from that number and thus counts all hits, also those beyond the limit.
  for (size_t i = 0; i < rows.size() && static_cast<long long>(i) < limit; ++i) clips.push_back(std::move(rows[i].row));
  Json analysed = nullptr;
  // The counts stay null without an index, which tells that case apart from an index that has
  // analysed nothing yet.
  if (ctx.index) {
    Json c = ctx.index->counts();
    analysed = Json::object();
    for (const char* key : {"basic", "vision", "speech", "total"}) analysed[key] = get_or_null(c, key);
  }
  Json o{{"total", rows.size()}, {"clips", clips}, {"analysed", analysed}};
  if (rows.empty()) {
    std::string hint = "Nothing found. ";
    if (!any_description)
      hint +=
          "Shot descriptions were never made (footage analysis without a local vision model), so search only sees "
          "speech and notes. ";
    hint +=
        "Don't repeat the search with other words — use list_clips(day=N) to see clips of a day, or "
        "auto_storyboard to build a rough cut.";
    o["hint"] = hint;
  }
  return Json::array({json_block(o)});
}

// ---- view_frames ----

Json view_frames(Ctx& ctx, const Json& args) {
  auto render = arg_str(args, "render");
  fs::path source;
  std::string label;
  std::optional<double> length;
  if (render) {
    // A named render takes precedence over a clip. Its path is resolved by the studio, so without
    // a studio no render can be viewed.
    std::optional<fs::path> file = ctx.studio ? ctx.studio->render_path(*render) : std::nullopt;
    if (!file) throw ToolError("no render " + *render);
    source = *file;
    label = *render;
    if (ctx.probe) length = ctx.probe(source);
  } else {
    const Item& it = clip_or_fail(ctx, arg_str(args, "clip").value_or(""));
    label = it.id;
    // A photo has no timeline: it is answered here with a frame asked for without a time, and the
    // times and count arguments are not looked at.
    if (!it.is_video()) {
      Json out = Json::array({text_block(it.id + " (photo)")});
      if (ctx.ffmpeg_frame)
        if (auto jpeg = ctx.ffmpeg_frame(it.full, std::nullopt)) out.push_back(image_block(*jpeg));
      return out;
    }
    // The proxy is used when its file exists, otherwise the original. The error-code form of the
    // test reports a missing file without throwing.
    fs::path proxy = ctx.lib->proxy(it.key);
    std::error_code ec;
    source = fs::is_regular_file(proxy, ec) ? proxy : fs::path(it.full);
    length = it.dur;
  }
  // A second chance for a clip whose duration the library does not know. If this fails as well,
  // the length is 0 and the frames are taken at 0.
  if (!length) length = ctx.probe ? ctx.probe(source) : std::nullopt;
  const double len = length.value_or(0);

  std::vector<double> times;
  if (const Json& given = get_or_null(args, "times"); given.is_array()) {
    for (const Json& t : given) {
      if (!t.is_number()) throw ToolError("times must be numbers");
      if (times.size() < 6) times.push_back(t.get<double>());
    }
  } else if (!given.is_null()) {
    throw ToolError("times must be a list of seconds");
  }
  if (times.empty()) {
    long long count = arg_int(args, "count").value_or(0);
    // A missing count and 0 both mean 4; after that -3 becomes 1 and 9 becomes 6. An empty list of
    // times also lands here.
    if (count == 0) count = 4;
    count = std::clamp(count, 1LL, 6LL);
    // Takes the middle of equal parts, which avoids the very first and last frame: 10 s and 4
    // frames give 1.25, 3.75, 6.25 and 8.75.
    for (long long k = 0; k < count; ++k)
      times.push_back(round_half_even((static_cast<double>(k) + 0.5) / static_cast<double>(count) * len, 2));
  }

  std::string head = label + " · " + fmt_seconds(len) + " · frames at ";
  for (size_t i = 0; i < times.size(); ++i) head += (i ? ", " : "") + fmt_seconds(times[i]);
  Json out = Json::array({text_block(head)});
  for (double t : times) {
    // Stays 0.05 s short of the end, where there is no picture left to read: with 10 s, a wish for
    // 12 is read at 9.95. The inner max keeps the upper bound from falling below 0, which
    // std::clamp does not allow.
    double at = std::clamp(t, 0.0, std::max(0.0, len - 0.05));
    if (!ctx.ffmpeg_frame) continue;
    // A frame that could not be made is left out together with its label, so labels and pictures
    // stay paired.
    if (auto jpeg = ctx.ffmpeg_frame(source, at)) {
      out.push_back(text_block("@ " + fmt_seconds(t)));
      out.push_back(image_block(*jpeg));
    }
  }
  return out;
}

// ---- get_storyboard ----

Json get_storyboard(Ctx& ctx, const Json&) {
  Json doc = ctx.state();
  const Json& board = section(doc, "board", true);
  Json cards = Json::array();
  double total = 0;
  for (size_t i = 0; i < board.size(); ++i) {
    Json v = card_summary(ctx, doc, board[i], i);
    // Prefers the exact seconds and falls back to the approximate ones, so the total adds up what
    // the cards in the answer say. The reference may point into v, so it is read before v is
    // moved.
    const Json& secs = truthy(get_or_null(v, "seconds")) ? v["seconds"] : get_or_null(v, "approx_seconds");
    if (secs.is_number()) total += secs.get<double>();
    cards.push_back(std::move(v));
  }
  Json tracks = Json::array();
  for (const Json& t : section(doc, "audio", true)) {
    const Json& env = get_or_null(t, "env");
    // Renames the stored keys to the argument names of add_audio_track, so the assistant reads a
    // track in the words it uses to make one: "len" becomes "seconds", "vol" becomes "volume".
    tracks.push_back(Json{{"id", get_or_null(t, "id")},
                          {"file", get_or_null(t, "path")},
                          {"title", get_or_null(t, "name")},
                          {"start", get_or_null(t, "start")},
                          {"seconds", get_or_null(t, "len")},
                          {"volume", get_or_null(t, "vol")},
                          {"fade_in", get_or_null(t, "fadeIn")},
                          {"fade_out", get_or_null(t, "fadeOut")},
                          {"duck", get_or_null(t, "duck")},
                          {"volume_line", truthy(env) ? env : Json(nullptr)}});
  }
  const Json& mode = get_or_null(doc, "boardMode");
  Json o{{"mode", truthy(mode) ? mode : Json("anchors")},
         {"default_transition", film_transition(doc)},
         {"approx_seconds", r1(total)},
         {"from_claude_layout", from_claude_layout(doc)},
         {"cards", cards},
         {"audio_tracks", tracks}};
  if (truthy(get_or_null(doc, "clipEnv"))) o["clip_sound_volume_line"] = doc["clipEnv"];
  return Json::array({json_block(o)});
}

// ---- list_notes ----

Json list_notes(Ctx& ctx, const Json&) {
  Json doc = ctx.state();
  const Json& board = section(doc, "board", true);
  Json notes = Json::array();
  for (const Json& n : section(doc, "notes", true)) {
    Json o{{"id", get_or_null(n, "id")}, {"text", get_or_null(n, "text")}};
    std::string kind = text_of(get_or_null(n, "kind"));
    if (kind == "board") {
      try {
        // The note keeps the card's uid, so its present number is worked out here, plus 1 as the
        // answer counts cards from 1. find_card throws when the card is gone, and the note is then
        // still listed, with "deleted" for its card.
        size_t i = find_card(doc, get_or_null(n, "uid"));
        o["card"] = i + 1;
        const Json& in_card = get_or_null(n, "inCard");
        o["seconds_into_card"] = in_card.is_null() ? Json(0) : in_card;
        o["card_info"] = card_summary(ctx, doc, board[i], i);
      } catch (const ToolError&) {
        o["card"] = "deleted";
      }
    } else if (kind == "render") {
      o["render"] = get_or_null(n, "path");
      o["at"] = get_or_null(n, "t");
      // The card that played then, by the plan the built-in render kept of the film.
      const std::optional<double> t = number_or_null(get_or_null(n, "t"));
      const FilmNotePlace place =
          t ? place_film_note(doc, ctx.lib->work(), FilmNoteRef{text_of(get_or_null(n, "path")), *t, ""})
            : FilmNotePlace{};
      if (place.why == FilmNotePlace::Why::Placed) {
        o["card"] = place.card + 1;
        o["seconds_into_card"] = round_half_even(place.into, 2);
        o["card_info"] = card_summary(ctx, doc, board[place.card], place.card);
      } else {
        o["not_placed"] = unplaced_reason(place.why, false);
      }
    } else {
      o["clip"] = get_or_null(n, "clip");
      o["at"] = get_or_null(n, "t");
    }
    if (!get_or_null(n, "dur").is_null()) o["range_seconds"] = n["dur"];
    notes.push_back(std::move(o));
  }
  return Json::array({json_block(Json{{"notes", notes}})});
}

// ---- render_status ----

Json render_status(Ctx& ctx, const Json&) {
  bool studio_run = ctx.studio && ctx.studio->run();
  bool builtin_busy = ctx.builtin && ctx.builtin->busy();
  Json source = Json::object();
  // A running studio job wins. Otherwise the builtin render is shown while busy, and also
  // afterwards as long as it has a job, so its outcome can still be read. With neither, the
  // studio's own progress is used.
  if (ctx.builtin && (builtin_busy || ctx.builtin->has_job()) && !studio_run)
    source = ctx.builtin->status();
  else if (ctx.studio)
    source = ctx.studio->render_progress();
  Json progress = Json::object();
  for (const char* key : {"kind", "file", "stage", "stage_code", "stage_args", "done", "total", "pct", "builtin", "error",
                          "error_code", "error_args", "ok"})
    if (!get_or_null(source, key).is_null()) progress[key] = source[key];
  Json renders = Json::array();
  if (ctx.studio) {
    Json list = ctx.studio->list_renders();
    for (size_t i = 0; i < list.size() && i < 12; ++i) {
      const Json& r = list[i];
      const Json& size = get_or_null(r, "size");
      // Bytes are turned into units of 1024 x 1024 with one decimal: 1572864 gives 1.5. A missing
      // size counts as 0.
      renders.push_back(Json{{"file", get_or_null(r, "path")},
                             {"time", get_or_null(r, "time")},
                             {"mb", r1(number_or(size, 0) / (1024.0 * 1024.0))}});
    }
  }
  return Json::array(
      {json_block(Json{{"running", studio_run || builtin_busy}, {"progress", progress}, {"renders", renders}})});
}

// ---- montra_help ----

size_t count_of(std::string_view hay, std::string_view needle) {
  // Counts occurrences that do not overlap. The needle must not be empty, since the search would
  // then stay at the same place forever; the stems montra_help passes come from words of at least
  // 4 letters.
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}

// Cuts each tutorial into sections at its second-level headings, scores them by the stems of the
// query and answers with up to four of the best. When none scores, it lists the tutorial files
// instead.
Json montra_help(Ctx&, const Json& args) {
  std::string query = to_lower(arg_str(args, "query").value_or(""));
  fs::path folder = program_dir() / "docs" / "tutorials";
  static const Regex cyrillic("[а-яё]");
  std::error_code ec;
  // One Cyrillic letter picks the Russian tutorials, if that folder exists. The query is already
  // lowered, so the pattern needs no capitals.
  if (cyrillic.found_in(query) && fs::is_directory(folder / "ru", ec)) folder /= "ru";

  std::vector<std::string> files;
  // With error codes a missing folder yields no files instead of an exception.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".md" && it->is_regular_file(ec)) files.push_back(it->path().filename().string());
  // Directory order is not defined; sorting fixes the list of topics and the order of equal scores
  // below.
  std::sort(files.begin(), files.end());

  static const Regex word("[a-zа-яё]{4,}");
  std::vector<std::string> stems;
  // Five letters serve as a rough stem, so "rendering" becomes "rende" and also finds "render" and
  // "rendered". Words under 4 letters are ignored, and a query made of such words alone gets the
  // topic list.
  for (const auto& m : word.find_all(query)) stems.push_back(utf8_prefix(m.str(0), 5));

  struct Section {
    size_t score;
    std::string file;
    std::string text;
  };
  std::vector<Section> sections;
  for (const std::string& name : files) {
    std::string text = read_file(folder / name).value_or("");
    size_t start = 0;
    for (;;) {
      // The space in the pattern keeps third-level headings inside their section, as their third
      // sign stands where the space should be.
      size_t cut = text.find("\n## ", start);
      std::string piece = trim(std::string_view(text).substr(start, cut == std::string::npos ? std::string::npos : cut - start));
      if (!piece.empty() || cut != std::string::npos) {
        std::string lower = to_lower(piece);
        size_t score = 0;
        for (const std::string& s : stems) score += count_of(lower, s);
        sections.push_back(Section{score, name, std::move(piece)});
      }
      if (cut == std::string::npos) break;
      // Steps over the newline alone, so the heading opens the next piece and the same cut is not
      // found again.
      start = cut + 1;
    }
  }
  // Stable, so sections with equal scores keep the order of the files and of the text.
  std::stable_sort(sections.begin(), sections.end(), [](const Section& a, const Section& b) { return a.score > b.score; });
  // Rewrites the targets of images and leaves other links alone: "![x](img/a.png)" becomes
  // "![x](help:img/a.png)".
  static const Regex image_link(R"((!\[[^\]]*\]\()img/)");
  std::string answer;
  for (size_t i = 0; i < sections.size() && i < 4; ++i) {
    if (!sections[i].score) continue;
    if (!answer.empty()) answer += "\n\n---\n\n";
    answer += "[" + sections[i].file + "]\n" + image_link.replace_all(sections[i].text, "${1}help:img/");
  }
  if (answer.empty()) {
    std::string topics;
    for (const std::string& f : files) topics += (topics.empty() ? "" : ", ") + f;
    return Json::array({text_block("Not found in the tutorial. Topics: " + topics)});
  }
  return Json::array({text_block(answer)});
}

}  // namespace

// tool_handler searches this list first. It is built once and kept for the whole run, so the
// returned reference stays valid.
const HandlerList& read_tool_handlers() {
  static const HandlerList handlers = {
      {"project_overview", project_overview}, {"list_clips", list_clips},         {"get_clip", get_clip},
      {"search_footage", search_footage},     {"view_frames", view_frames},       {"get_storyboard", get_storyboard},
      {"list_notes", list_notes},             {"render_status", render_status},   {"montra_help", montra_help},
  };
  return handlers;
}

}  // namespace montra
