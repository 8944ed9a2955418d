// bench_tools <temp folder> [iterations [call]]: server-side time of the storyboard tools' MCP calls on a
// synthetic project — 5,000 library items over ten shooting days, a state.json with a few hundred clip
// records and a 300-card storyboard — answered the way POST /mcp answers them: the request body goes
// through answer_mcp_body with a context factory built like the desk's, so every figure includes the
// JSON-RPC parsing, the context, the document read from disk and the serialised answer.
//
// Standard output, one line per figure, tab-separated:
//   call <name> <median ms> <p95 ms> <answer bytes>
//   piece <name> <median ms> <p95 ms>          (the parts the calls are made of, for reading the figures)
// Standard error: what was built. Naming one call (as printed) times only that call, for a profiler.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/bench_util.h"
#include "core/json.h"
#include "library/library.h"
#include "library/metadata.h"
#include "library/previews.h"
#include "library/transcripts.h"
#include "mcp/dispatch.h"
#include "mcp/ui_bridge.h"
#include "project/store.h"
#include "project/tools/tool_table.h"
#include "project/context.h"
#include "project/days.h"

namespace fs = std::filesystem;
using montra::Item;
using montra::Json;
using namespace bench;

namespace {

// Split evenly over the day folders by integer division, 5000 / 10 = 500 files each. A value that
// DAYS doesn't divide loses the remainder, so the library would come out smaller than ITEMS.
constexpr int ITEMS = 5000;
constexpr int DAYS = 10;
// make_document draws distinct unsuffixed items until it has this many, so the number must stay
// below what make_items yields without copies and exports, or the draw never ends.
constexpr int CLIP_RECORDS = 400;
// The review notes in make_document point at board cards up to index 20 + 5 * 45 = 245, so this
// has to stay above 245.
constexpr int CARDS = 300;
constexpr double TZ = 3;  // the trip's offset from UTC
// 2024-07-01T00:00:00Z
constexpr double FIRST_DAY_UTC = 1719792000;


std::string uid() { return montra::new_uid(); }

// ---- The library ----

Item video_item(const fs::path& root, const std::string& folder, const std::string& name, double t_utc, double dur,
                int64_t size) {
  Item it;
  // The id is the path relative to the library root, with a forward slash. Clip records,
  // storyboard cards and notes all refer to an item by this string, so its form must be the same
  // for videos and photos.
  it.id = folder + "/" + name;
  it.name = name;
  it.kind = "video";
  it.full = (root / it.id).string();
  it.t_utc = t_utc;
  it.tsrc = "meta";
  it.dur = dur;
  it.size = size;
  bool uhd = chance(0.6);
  it.w = uhd ? 3840 : 1920;
  it.h = uhd ? 2160 : 1080;
  it.fps = chance(0.7) ? 25.0 : 50.0;
  it.vcodec = chance(0.8) ? "h264" : "hevc";
  it.pix = "yuv420p";
  it.audio = true;
  it.hdr = false;
  // Reads uhd and vcodec, so it has to come after both are set. Only a 1920x1080 h264 file gets
  // true; a 3840x2160 one or any hevc one gets false.
  it.direct = !uhd && *it.vcodec == "h264";
  return it;
}

// Sets no duration, frame rate or codec, unlike video_item. Code that reads dur has to check
// is_video() first, as make_document does. The size starts at 9,000,000 bytes and varies by up to
// about 6,000,000 more.
Item photo_item(const fs::path& root, const std::string& folder, const std::string& name, double t_utc) {
  Item it;
  it.id = folder + "/" + name;
  it.name = name;
  it.kind = "photo";
  it.full = (root / it.id).string();
  it.t_utc = t_utc;
  it.tsrc = "exif";
  it.size = 9'000'000 + pick(6'000'000);
  it.w = 6000;
  it.h = 4000;
  it.orient = 1;
  return it;
}

// 500 files per day folder "2024-07-0N", in walk order (folders and names sorted). About 85 % are
// videos of 3 to 120 s, mostly short; the camera numbers run on across days. A few files are the kind
// the hidden-file rule keeps from assistants: reduced "_small" copies, "_v2" exports and proxies.
std::vector<Item> make_items(const fs::path& root) {
  std::vector<Item> items;
  // Incremented before use, so the first shot is 1001. With at most 5000 shots the numbers keep
  // four digits, and string order in the names matches shooting order.
  int number = 1000;
  const int per_day = ITEMS / DAYS;
  for (int d = 0; d < DAYS; ++d) {
    char folder[16];
    std::snprintf(folder, sizeof folder, "2024-07-%02d", d + 1);
    // Local 07:00 to 20:00 of that day.
    double t = FIRST_DAY_UTC + d * 86400 + (7 - TZ) * 3600;
    // The mean gap between shots: 13 h is 46,800 s, over 500 files that makes 93.6 s. Each gap
    // below is 0.2 to 1.8 times this, about 19 to 168 s, so 20:00 is the expected end of a day and
    // not a hard limit.
    const double step = 13.0 * 3600 / per_day;
    std::vector<Item> day;
    while (static_cast<int>(day.size()) < per_day) {
      t += uniform(0.2, 1.8) * step;
      char name[40];
      ++number;
      // Taken before the shot itself is added. The derived files below need left >= 2, one place
      // for the shot and one for its copy, which keeps each day at exactly per_day entries.
      int left = per_day - static_cast<int>(day.size());
      if (chance(0.85)) {
        double u = uniform(0, 1);
        // Squaring u pulls the lengths towards the short end: u = 0.5 gives 3 + 117 * 0.25 = 32.25
        // s, so half the videos are shorter than that, while only u near 1 comes close to 120 s.
        double dur = round2(3 + 117 * u * u);
        // 12.5 MB for each second of footage, so a 10 s clip counts as 125,000,000 bytes. The
        // files are never written; the size exists only in the item.
        auto size = static_cast<int64_t>(dur * 12'500'000);
        std::snprintf(name, sizeof name, "DSC_%04d.MP4", number);
        day.push_back(video_item(root, folder, name, t, dur, size));
        // Tests the camera number, so the choice of shots with a copy follows from the numbering:
        // 1067 = 11 * 97 gets one if it happens to be a video. The branches are exclusive, so a
        // shot has at most one derived file.
        if (left >= 2 && number % 97 == 0) {  // a reduced copy of the same shot
          std::snprintf(name, sizeof name, "DSC_%04d_small.MP4", number);
          day.push_back(video_item(root, folder, name, t, dur, size / 20));
        } else if (left >= 2 && number % 211 == 0) {
          std::snprintf(name, sizeof name, "DSC_%04d_v2.MP4", number);
          day.push_back(video_item(root, folder, name, t + 1, dur, size));
        } else if (left >= 2 && number % 307 == 0) {
          std::snprintf(name, sizeof name, "DSC_%04d_proxy.MP4", number);
          day.push_back(video_item(root, folder, name, t + 1, dur, size / 40));
        }
      } else {
        std::snprintf(name, sizeof name, "DSC_%04d.JPG", number);
        day.push_back(photo_item(root, folder, name, t));
      }
    }
    // The ids compare byte by byte. Because '.' sorts before '_', DSC_1067.MP4 comes ahead of
    // DSC_1067_small.MP4. The day folders are already produced in ascending order, so sorting
    // within each day sorts the whole list.
    std::sort(day.begin(), day.end(), [](const Item& a, const Item& b) { return a.id < b.id; });
    for (Item& it : day) items.push_back(std::move(it));
  }
  return items;
}

// ---- The project document ----

const std::vector<std::string> NOTES = {
    "nice light on the ridge",
    "shaky start, use the second half",
    "waterfall from the bridge, loud",
    "the kids laughing at the lake",
    "sunset over the glacier — keep",
    "too dark, maybe for the night chapter",
    "drone shot of the valley",
    "ручей у палатки",
    "panorama from the pass",
    "market in the village, lots of people",
    "",
    "",
};
const std::vector<std::string> PLACES = {"Zermatt", "Gornergrat", "Riffelsee", "Täsch", "Saas-Fee", "Lac Léman", ""};
const std::vector<std::string> TAGS = {"mountains", "lake", "waterfall", "people", "food",  "road",
                                       "sunset",    "night", "drone",     "snow",   "forest", "city"};
const std::vector<std::string> SOUND = {"voice", "keep", "duck", "mute"};
const std::vector<std::string> LABELS = {"walk in",      "the view",     "waterfall close", "laugh",
                                         "pan to the lake", "summit",     "cable car",       "sunset",
                                         "кульминация",  "the bridge",   "",                ""};

Json make_document(const std::vector<Item>& items) {
  // The document is built in dependency order: clip records first, then cards that name those
  // records and their fragments, then notes that name cards and clips. Building a later part
  // earlier would leave it without ids to refer to.
  Json doc = montra::default_document();
  doc["settings"] = Json{{"title", "Alps 2024"},
                         {"targetMin", "12"},
                         {"style", "calm, long shots, no fast cuts"},
                         {"music", "acoustic guitar"},
                         {"language", "English subtitles"},
                         {"general", "keep the kids in, skip the motorway"},
                         {"transition", Json{{"type", "dissolve"}, {"dur", 0.5}, {"ease", "inOutSine"}}},
                         {"grade", Json{{"on", true}, {"mode", "set"}, {"preset", "alpine"}, {"strength", 0.7}}},
                         {"tz", TZ},
                         {"trip", Json{{"start", "2024-07-01"}, {"end", "2024-07-10"}}},
                         {"photoDur", 4},
                         {"uiLang", "en"}};

  // Clip records on a few hundred clips, spread over the days; videos get fragments. Copies and
  // exports ("DSC_1234_small.MP4") are left unmarked, as a user would leave them.
  std::vector<const Item*> visible;
  // "DSC_" has its own underscore at index 3, so the search starts at 4 and finds only the one
  // before a suffix. "DSC_1067.MP4" passes and "DSC_1067_small.MP4" is dropped.
  for (const Item& it : items)
    if (it.name.find('_', 4) == std::string::npos) visible.push_back(&it);
  // Holds pointers into items, as visible does, so the vector must not grow or be moved from until
  // this function has returned.
  std::vector<const Item*> marked;
  Json clips = Json::object();
  while (static_cast<int>(marked.size()) < CLIP_RECORDS) {
    const Item* it = one_of(visible);
    // one_of can draw the same clip again. Skipping it keeps one record per id, and marked grows
    // only with clips that are new, so the two stay the same size.
    if (clips.contains(it->id)) continue;
    marked.push_back(it);
    Json rec{{"status", nullptr}, {"note", one_of(NOTES)}, {"tags", Json::array()}, {"segs", Json::array()},
             {"audio", ""},       {"place", one_of(PLACES)}};
    // One draw split into bands: below 0.3 is "must", the next 0.1 is "out", the next 0.05 is
    // "in", and the remaining 55 % keep a null status.
    double s = uniform(0, 1);
    if (s < 0.3)
      rec["status"] = "must";
    else if (s < 0.4)
      rec["status"] = "out";
    else if (s < 0.45)
      rec["status"] = "in";
    // Zero to three tags. The draws are independent, so a record can hold the same tag twice.
    for (int t = pick(4); t > 0; --t) rec["tags"].push_back(one_of(TAGS));
    if (it->is_video()) {
      int n = pick(5);  // 0 to 4 fragments, sorted by their start
      double at = 0;
      double dur = *it->dur;
      // Each fragment starts in the first third of what is left and the next one starts no earlier
      // than its end, so they never overlap. With dur = 10 the first start lies in 0 to 3.33; if
      // it runs from 2 to 7.5, the next starts between 7.5 and 8.33. The loop stops early once 1.5
      // s or less remains, so a short clip may get fewer than n.
      for (int k = 0; k < n && at + 1.5 < dur; ++k) {
        double a = round2(at + uniform(0, (dur - at) / 3));
        double b = round2(std::min(dur, a + uniform(1.5, 8)));
        rec["segs"].push_back(Json{{"id", uid()},
                                   {"in", a},
                                   {"out", b},
                                   {"label", one_of(LABELS)},
                                   {"mode", chance(0.2) ? "exact" : "loose"},
                                   {"audio", ""},
                                   {"src", chance(0.5) ? "mcp" : "ui"}});
        at = b;
      }
      if (chance(0.2)) rec["audio"] = one_of(SOUND);
    } else if (chance(0.3)) {
      rec["photoDur"] = 3;
    }
    if (chance(0.05)) rec["grade"] = Json{{"own", true}, {"preset", "warm"}, {"strength", 0.5}};
    clips[it->id] = std::move(rec);
  }
  // Copied and not moved, because the storyboard loop below still looks up the fragments in clips.
  doc["clips"] = clips;

  // The storyboard, in shooting order: a chapter per day, then mostly clip cards — pieces cut as
  // fragments, whole clips and photos — with a few placeholders and ready-made assets between them.
  std::sort(marked.begin(), marked.end(), [](const Item* a, const Item* b) { return a->id < b->id; });
  Json board = Json::array();
  std::vector<Json> texts = {
      Json::array({Json{{"id", uid()}, {"text", "Zermatt, 1620 m"}, {"style", "caption"}, {"start", 0.5}, {"dur", 3}}}),
      Json::array({Json{{"id", uid()}, {"text", "Alps 2024"}, {"style", "title"}, {"start", 0}, {"dur", 3}, {"pos", "center"}}}),
  };
  std::string day_open;
  size_t next = 0;
  int gaps = 0, assets = 0;
  while (static_cast<int>(board.size()) < CARDS) {
    // Wraps round to the first clip if the marked ones run out before the board is full, since
    // some clips are skipped below. The wrap changes the day, so it opens with a chapter card
    // again.
    const Item* it = marked[next % marked.size()];
    ++next;
    std::string day = it->id.substr(0, 10);
    // next has already moved on, so the clip that opens a day is spent on its chapter card.
    // Placeholders and assets use up a clip in the same way.
    if (day != day_open) {
      day_open = day;
      board.push_back(Json{{"uid", uid()}, {"type", "chapter"}, {"title", "Day " + day.substr(8)}, {"note", ""}});
      continue;
    }
    if (gaps < 12 && chance(0.04)) {
      ++gaps;
      board.push_back(Json{{"uid", uid()}, {"type", "gap"}, {"note", "map animation of the day's route"},
                           {"dur", 5}, {"by", "ai"}});
      continue;
    }
    if (assets < 5 && chance(0.02)) {
      ++assets;
      board.push_back(Json{{"uid", uid()},
                           {"type", "asset"},
                           {"path", "assets/map_" + std::to_string(assets) + ".mp4"},
                           {"kind", "video"},
                           {"title", "route map"},
                           {"note", ""},
                           {"dur", nullptr},
                           {"in", nullptr},
                           {"out", nullptr},
                           {"srcDur", 6.0}});
      continue;
    }
    const Json& rec = clips[it->id];
    Json card{{"uid", uid()}, {"type", "clip"}, {"clip", it->id}, {"seg", nullptr}};
    if (it->is_video()) {
      if (!rec["segs"].empty()) {
        // A card names its fragment by id, and the id has to come from the record of the same
        // clip. A null seg, set above, stands for the whole clip.
        card["seg"] = rec["segs"][static_cast<size_t>(pick(static_cast<int>(rec["segs"].size())))]["id"];
      } else if (chance(0.5)) {
        continue;  // whole clips are rarer than pieces
      }
    } else if (chance(0.3)) {
      card["dur"] = 3;
    }
    if (chance(0.15)) card["note"] = one_of(NOTES);
    if (chance(0.1)) card["tr"] = Json{{"type", "cut"}, {"dur", 0}, {"ease", "linear"}};
    if (chance(0.05)) card["texts"] = one_of(texts);
    if (it->is_video() && chance(0.05)) card["speed"] = 0.5;
    if (it->is_video() && chance(0.3)) card["gain"] = round2(uniform(0.6, 1.8));
    if (it->is_video() && chance(0.05)) card["env"] = Json::array({Json::array({0, 1}), Json::array({1.2, 0.4})});
    board.push_back(std::move(card));
  }
  doc["board"] = board;

  Json notes = Json::array();
  for (int k = 0; k < 6; ++k) {
    // Picks cards 20, 65, 110, 155, 200 and 245. Only the uid is used, so it doesn't matter
    // whether the card is a clip, a chapter or a placeholder.
    const Json& card = board[static_cast<size_t>(20 + k * 45)];
    notes.push_back(Json{{"id", uid()}, {"text", "tighten this, it drags"}, {"at", "2024-08-02T18:04:11Z"},
                         {"kind", "board"}, {"uid", card["uid"]}, {"inCard", 1.5}});
  }
  for (int k = 0; k < 3; ++k)
    notes.push_back(Json{{"id", uid()}, {"text", "use the part where she waves"}, {"at", "2024-08-02T18:10:00Z"},
                         {"kind", "clip"}, {"clip", marked[static_cast<size_t>(k * 50)]->id}, {"t", 12.0}});
  notes.push_back(Json{{"id", uid()}, {"text", "music too loud here"}, {"at", "2024-08-03T09:00:00Z"},
                       {"kind", "render"}, {"path", "v003_preview.mp4"}, {"t", 95.2}, {"dur", 8}});
  doc["notes"] = notes;

  doc["audio"] = Json::array();
  // Three tracks of 180 s laid end to end, starting at 0, 180 and 360 s.
  for (int k = 0; k < 3; ++k)
    doc["audio"].push_back(Json{{"id", uid()},
                                {"path", "audio/track" + std::to_string(k + 1) + ".mp3"},
                                {"name", "Track " + std::to_string(k + 1)},
                                {"dur", 184.32},
                                {"in", 0},
                                {"len", 180.0},
                                {"start", k * 180.0},
                                {"vol", 0.5},
                                {"fadeIn", 1},
                                {"fadeOut", 3},
                                {"duck", true}});
  doc["clipEnv"] = Json::array({Json::array({0, 1}), Json::array({30, 0.3}), Json::array({34, 1})});
  doc["boardMode"] = "anchors";
  doc["cutBase"] = Json{{"title", "Assistant layout"}};
  return doc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: %s <temp folder> [iterations [call]]\n", argv[0]);
    return 2;
  }
  try {
    const fs::path base = argv[1];
    // atoi gives 0 for text that isn't a number, and max turns that, or a negative count, into a
    // single iteration.
    const int iterations = argc >= 3 ? std::max(1, std::atoi(argv[2])) : 200;
    const std::string only = argc == 4 ? argv[3] : "";
    const fs::path root = base / "trip";
    fs::create_directories(root);

    std::vector<Item> items = make_items(root);
    // Has to run before the items are moved into the library below, because it reads them and
    // keeps pointers to them while it works.
    Json doc = make_document(items);
    auto lib = std::make_shared<montra::Library>(root, root / "_montra");
    lib->adopt(std::move(items));
    auto store = std::make_shared<montra::Store>(lib->work());
    store->write(doc, "ui:bench");
    auto ui = std::make_shared<montra::UiBridge>();

    // The desk's factory (desk/routes_mcp.cpp), over this library and store.
    montra::CtxFactory factory = [lib, store, ui] {
      // Every call makes a new Ctx and LiveStore over the shared library, store and bridge, so a
      // timed call can't reuse what an earlier call kept in its context.
      auto ctx = std::make_shared<montra::Ctx>();
      ctx->lib = lib;
      ctx->store = std::make_shared<montra::LiveStore>(store);
      ctx->ui = ui;
      ctx->ffmpeg_frame = [](const fs::path& source, std::optional<double> at) { return montra::ffmpeg_frame(source, at); };
      std::shared_ptr<const montra::Library> held = lib;
      ctx->load_transcript = [held](const Item& item) { return montra::load_transcript(*held, item); };
      ctx->probe = [](const fs::path& file) -> std::optional<double> {
        return montra::number_or_null(montra::get_or_null(montra::probe_video(file), "dur"));
      };
      return ctx;
    };

    std::fprintf(stderr, "library: %zu items; state.json: %ju bytes, %zu clip records, %zu cards\n",
                 lib->scan_order().size(), static_cast<uintmax_t>(fs::file_size(store->path())), doc["clips"].size(),
                 doc["board"].size());

    struct Call {
      const char* name;
      std::string body;
    };
    // Both strings are pasted into the body unescaped, so args must already be valid JSON and the
    // name must contain no quotes.
    auto tool = [](const char* name, const char* args) {
      return std::string(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":")") + name +
             R"(","arguments":)" + args + "}}";
    };
    // The first field is the label that is printed and matched against the command line, and it
    // can differ from the tool's name: "list_clips query" calls list_clips with a query. It
    // contains a space, so it needs quoting in a shell.
    const std::vector<Call> calls = {
        {"tools/list", R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})"},
        {"project_overview", tool("project_overview", "{}")},
        {"list_clips", tool("list_clips", "{}")},
        {"list_clips query", tool("list_clips", R"({"query":"waterfall"})")},
        {"get_storyboard", tool("get_storyboard", "{}")},
    };
    for (const Call& c : calls) {
      if (!only.empty() && only != c.name) continue;
      // A call that failed would be measured as a fast error: check the answer first.
      montra::McpHttpAnswer a = montra::answer_mcp_body(c.body, factory);
      Json answer = montra::parse_json(a.body);
      // Checks three kinds of failure: an HTTP status other than 200, a JSON-RPC error, which
      // carries no result, and a tool that ran but reported isError inside its result.
      if (a.status != 200 || !answer.contains("result") || answer["result"].value("isError", false)) {
        std::fprintf(stderr, "%s failed: %s\n", c.name, a.body.substr(0, 400).c_str());
        return 1;
      }
      Figures f = time_it(iterations, [&] { montra::answer_mcp_body(c.body, factory); });
      // The byte count comes from the checked answer above, not from the timed calls, whose
      // answers are thrown away.
      std::printf("call\t%s\t%.3f\t%.3f\t%zu\n", c.name, f.median, f.p95, a.body.size());
      std::fflush(stdout);
    }

    if (!only.empty()) std::_Exit(0);

    // The parts every tool call is made of, one at a time.
    auto piece = [&](const char* name, const std::function<void()>& fn) {
      Figures f = time_it(iterations, fn);
      std::printf("piece\t%s\t%.3f\t%.3f\n", name, f.median, f.p95);
      std::fflush(stdout);
    };
    piece("state.json read + parse (Store::read)", [&] { store->read(); });
    piece("context: items()", [&] { factory()->items(); });
    piece("context: items() + hidden()", [&] { factory()->hidden(); });
    {
      // The context, the document and a first items() call are prepared outside the timed
      // function, so the figure covers shooting_days and not the setup before it.
      auto ctx = factory();
      Json d = ctx->state();
      ctx->items();
      piece("_days", [&] { montra::shooting_days(*ctx, d); });
    }
    for (const char* name : {"project_overview", "list_clips", "get_storyboard"}) {
      std::string label = std::string("tool_call ") + name + " (no JSON-RPC envelope)";
      // Skips answer_mcp_body, so the gap between this figure and the matching "call" line shows
      // what the JSON-RPC layer costs.
      piece(label.c_str(), [&] { montra::tool_call(factory, name, Json::object()); });
    }
    piece("tool_call list_clips query (no JSON-RPC envelope)",
          [&] { montra::tool_call(factory, "list_clips", Json{{"query", "waterfall"}}); });
    // _Exit doesn't flush stdio buffers, so figures still waiting in them would be lost without
    // this.
    std::fflush(nullptr);
    // Freeing 5,000 items and their indexes is not part of anything measured.
    std::_Exit(0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
}
