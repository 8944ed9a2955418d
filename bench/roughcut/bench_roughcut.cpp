// bench_roughcut <temp folder> [iterations]: server-side time of the rough-cut builder and of a card
// edit, answered the way POST /mcp answers them (answer_mcp_body with a context like the desk's), so
// every figure includes the JSON-RPC layer, the document read from disk, the work and the write.
//
//  - auto_storyboard on 2,000 library items over ten shooting days, each with an analysis summary
//    (defects, best pieces, description, tags, some speech) and a few hundred clip records: into an
//    empty storyboard (the document is put back between runs, untimed), offered over a busy one, and
//    with a topic query;
//  - storyboard_update on a 500-card storyboard: a card's note, and a piece's bounds.
//
// Standard output, one line per figure, tab-separated:
//   call <name> <median ms> <p95 ms> <answer bytes>
//   waiting <name> <the tool's answer>           (a tool that is not built yet)
//   piece <name> <median ms> <p95 ms>            (the parts the calls are made of)
// Standard error: what was built.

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
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/bench_util.h"
#include "core/json.h"
#include "library/library.h"
#include "mcp/dispatch.h"
#include "mcp/ui_bridge.h"
#include "project/store.h"
#include "project/tools/tool_table.h"
#include "project/components.h"
#include "project/context.h"
#include "project/days.h"
#include "project/cards.h"

namespace fs = std::filesystem;
using montra::Item;
using montra::Json;
using namespace bench;

namespace {

constexpr int ITEMS = 2000;
constexpr int DAYS = 10;
constexpr int CLIP_RECORDS = 300;
constexpr int CARDS = 500;
constexpr double TZ = 2;
constexpr double FIRST_DAY_UTC = 1719792000;  // 2024-07-01T00:00:00Z


// ---- The library: 200 files per day folder, about 85 % videos of 2 to 90 s, mostly short ----

std::vector<Item> make_items(const fs::path& root) {
  std::vector<Item> items;
  int number = 1000;
  const int per_day = ITEMS / DAYS;
  for (int d = 0; d < DAYS; ++d) {
    char folder[16];
    std::snprintf(folder, sizeof folder, "2024-07-%02d", d + 1);
    double t = FIRST_DAY_UTC + d * 86400 + (7 - TZ) * 3600;
    const double step = 13.0 * 3600 / per_day;
    std::vector<Item> day;
    for (int k = 0; k < per_day; ++k) {
      t += uniform(0.2, 1.8) * step;
      Item it;
      char name[40];
      ++number;
      bool video = chance(0.85);
      std::snprintf(name, sizeof name, video ? "DSC_%04d.MP4" : "DSC_%04d.JPG", number);
      it.name = name;
      it.id = std::string(folder) + "/" + name;
      it.full = (root / it.id).string();
      it.kind = video ? "video" : "photo";
      it.t_utc = t;
      it.tsrc = "meta";
      if (video) {
        double u = uniform(0, 1);
        it.dur = round2(2 + 88 * u * u);
        it.size = static_cast<int64_t>(*it.dur * 12'500'000);
        it.w = 3840;
        it.h = 2160;
        it.fps = 25.0;
        it.vcodec = "h264";
        it.audio = true;
      } else {
        it.size = 9'000'000 + pick(6'000'000);
      }
      day.push_back(std::move(it));
    }
    for (Item& it : day) items.push_back(std::move(it));
  }
  return items;
}

// ---- Analysis summaries for every item ----

const std::vector<std::string> DESCS = {
    "A turquoise lake below snowy peaks",  "Hikers on a narrow ridge path",
    "Waterfall in a mossy gorge",          "Cable car over a glacier",
    "Children laughing by a mountain hut", "Sunset light on the summit",
    "Market stalls in a village square",   "Drone view of the valley and river",
    "Tent at dusk beside a stream",        "Cows with bells on an alpine meadow",
    "Rain on the car window, road ahead",  "Train crossing a stone viaduct",
};
const std::vector<std::string> TAGS = {"lake",   "mountains", "waterfall", "people", "glacier",
                                       "sunset", "village",   "river",     "tent",   "cows",
                                       "road",   "train",     "snow",      "forest"};

class BenchIndex : public montra::IndexView {
 public:
  // Kept by clip id in a hash map, as the indexer keeps its records in memory after the first read.
  Json short_of(const Item& it) const override {
    auto found = briefs.find(it.id);
    return found == briefs.end() ? Json::object() : found->second;
  }
  Json counts() const override {
    return Json{{"basic", ITEMS}, {"speech", 300}, {"vision", ITEMS}, {"total", ITEMS}, {"videos", ITEMS}};
  }
  std::unordered_map<std::string, Json> briefs;
};

Json brief_of(const Item& it) {
  Json b = Json::object();
  if (it.is_video()) {
    double dur = *it.dur;
    Json issues = Json::array();
    if (chance(0.3)) {
      double a = round1(uniform(0, dur * 0.8));
      issues.push_back(Json{{"kind", chance(0.5) ? "резкое движение" : "темно"},
                            {"a", a},
                            {"b", round1(std::min(dur, a + uniform(0.5, 4)))}});
    }
    b["issues"] = issues;
    if (dur >= 4) {
      Json best = Json::array();
      double at = 0;
      for (int k = 0; k < 1 + pick(3) && at + 2 < dur; ++k) {
        double a = round1(at + uniform(0, (dur - at) / 3));
        double e = round1(std::min(dur, a + uniform(2, 6)));
        best.push_back(Json{{"a", a}, {"b", e}, {"score", round2(uniform(0.4, 1))}});
        at = e;
      }
      b["best"] = best;
    }
    b["scenes"] = pick(4);
    b["voice"] = chance(0.2);
  } else if (chance(0.15)) {
    b["issues"] = Json::array({chance(0.5) ? "темно" : "размыто"});
  }
  b["desc"] = one_of(DESCS);
  b["desc_by"] = "local";
  Json tags = Json::array();
  for (int k = 1 + pick(3); k > 0; --k) tags.push_back(one_of(TAGS));
  b["tags"] = tags;
  if (it.is_video() && chance(0.15))
    b["speech"] = "look at that, the lake is so blue today, we should have come here yesterday already";
  return b;
}

// ---- Documents ----

Json clip_records(const std::vector<Item>& items) {
  Json clips = Json::object();
  while (static_cast<int>(clips.size()) < CLIP_RECORDS) {
    const Item& it = one_of(items);
    if (clips.contains(it.id)) continue;
    Json rec{{"status", nullptr},     {"note", chance(0.3) ? "nice light on the lake" : ""},
             {"tags", Json::array()}, {"segs", Json::array()},
             {"audio", ""},           {"place", chance(0.3) ? "Riffelsee" : ""}};
    double s = uniform(0, 1);
    if (s < 0.2)
      rec["status"] = "must";
    else if (s < 0.3)
      rec["status"] = "out";
    else if (s < 0.35)
      rec["status"] = "in";
    if (it.is_video() && chance(0.4)) {
      double at = 0, dur = *it.dur;
      for (int k = 1 + pick(3); k > 0 && at + 1.5 < dur; --k) {
        double a = round2(at + uniform(0, (dur - at) / 3));
        double e = round2(std::min(dur, a + uniform(1.5, 6)));
        rec["segs"].push_back(Json{{"id", montra::new_uid()},
                                   {"in", a},
                                   {"out", e},
                                   {"label", ""},
                                   {"mode", "loose"},
                                   {"audio", ""},
                                   {"src", "ui"}});
        at = e;
      }
    }
    clips[it.id] = std::move(rec);
  }
  return clips;
}

Json base_document(const std::vector<Item>& items) {
  Json doc = montra::default_document();
  doc["settings"] = Json{{"title", "Alps 2024"},
                         {"targetMin", "12"},
                         {"tz", TZ},
                         {"trip", Json{{"start", "2024-07-01"}, {"end", "2024-07-10"}}},
                         {"photoDur", 4},
                         {"uiLang", "en"}};
  doc["clips"] = clip_records(items);
  return doc;
}

// A 500-card storyboard in shooting order: a chapter per day, clip cards on fragments (made for the
// purpose), whole clips and photos.
Json board_document(const std::vector<Item>& items, Json doc) {
  Json board = Json::array();
  std::string day_open;
  for (size_t i = 0; static_cast<int>(board.size()) < CARDS; i = (i + 7) % items.size()) {
    const Item& it = items[i];
    std::string day = it.id.substr(0, 10);
    if (day != day_open) {
      day_open = day;
      board.push_back(Json{
          {"uid", montra::new_uid()}, {"type", "chapter"}, {"title", "Day " + day.substr(8)}, {"note", ""}});
    }
    Json card{{"uid", montra::new_uid()}, {"type", "clip"}, {"clip", it.id}, {"seg", nullptr}, {"note", ""}};
    if (it.is_video() && *it.dur > 4) {
      Json& rec = montra::clip_state(doc, it.id);
      double a = round2(uniform(0, *it.dur - 3));
      Json seg{{"id", montra::new_uid()}, {"in", a},     {"out", round2(a + 2.5)}, {"label", ""},
               {"mode", "loose"},      {"audio", ""}, {"src", "claude"}};
      rec["segs"].push_back(seg);
      std::sort(rec["segs"].begin(), rec["segs"].end(),
                [](const Json& x, const Json& y) { return x["in"].get<double>() < y["in"].get<double>(); });
      card["seg"] = seg["id"];
    }
    board.push_back(std::move(card));
  }
  doc["board"] = board;
  return doc;
}

std::string tool_body(const std::string& name, const Json& args) {
  return montra::dump_compact(Json{{"jsonrpc", "2.0"},
                                   {"id", 7},
                                   {"method", "tools/call"},
                                   {"params", {{"name", name}, {"arguments", args}}}});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s <temp folder> [iterations]\n", argv[0]);
    return 2;
  }
  try {
    const fs::path base = argv[1];
    const int iterations = argc == 3 ? std::max(1, std::atoi(argv[2])) : 200;
    const fs::path root = base / "trip";
    fs::create_directories(root);

    std::vector<Item> items = make_items(root);
    auto index = std::make_shared<BenchIndex>();
    for (const Item& it : items) index->briefs[it.id] = brief_of(it);
    const Json empty_board = base_document(items);
    Json busy = empty_board;
    busy["board"] =
        Json::array({Json{{"uid", "keep001"}, {"type", "clip"}, {"clip", items[3].id}, {"seg", nullptr}}});
    const Json big_board = board_document(items, empty_board);

    auto lib = std::make_shared<montra::Library>(root, root / "_montra");
    lib->adopt(std::move(items));
    auto store = std::make_shared<montra::Store>(lib->work());
    auto ui = std::make_shared<montra::UiBridge>();
    // The desk's factory (desk/routes_mcp.cpp) with the analysis attached.
    montra::CtxFactory factory = [lib, store, ui, index] {
      auto ctx = std::make_shared<montra::Ctx>();
      ctx->lib = lib;
      ctx->store = std::make_shared<montra::LiveStore>(store);
      ctx->ui = ui;
      ctx->index = index;
      return ctx;
    };
    auto put = [&](const Json& doc) { store->write(doc, "ui:bench", {.reset = true}); };
    std::fprintf(stderr, "library: %zu items over %d days; %zu clip records; %zu analysis summaries\n",
                 lib->scan_order().size(), DAYS, empty_board["clips"].size(), index->briefs.size());

    // One call: checked once, then timed. A tool that is not built yet is reported, not timed.
    // `body` is read on every run, so `before` may change it.
    auto call = [&](const std::string& label, const std::string& body,
                    const std::function<void()>& before) -> bool {
      if (before) before();
      montra::McpHttpAnswer a = montra::answer_mcp_body(body, factory);
      Json answer = montra::parse_json(a.body);
      const Json& result = answer.contains("result") ? answer["result"] : Json();
      if (a.status != 200 || !result.is_object() || result.value("isError", false)) {
        std::string text = result.is_object() ? result["content"][0].value("text", a.body) : a.body;
        if (text == "Error: not available yet") {
          std::printf("waiting\t%s\t%s\n", label.c_str(), text.c_str());
          std::fflush(stdout);
          return false;
        }
        std::fprintf(stderr, "%s failed: %s\n", label.c_str(), text.substr(0, 400).c_str());
        std::exit(1);
      }
      Figures f = time_it(
          iterations, [&] { montra::answer_mcp_body(body, factory); }, before);
      std::printf("call\t%s\t%.3f\t%.3f\t%zu\n", label.c_str(), f.median, f.p95, a.body.size());
      std::fflush(stdout);
      return true;
    };

    // The builder: written into an empty storyboard (put back before every run), offered over a busy one.
    call("auto_storyboard", tool_body("auto_storyboard", Json::object()), [&] { put(empty_board); });
    call("auto_storyboard offered", tool_body("auto_storyboard", Json::object()), [&] { put(busy); });
    call("auto_storyboard query", tool_body("auto_storyboard", {{"query", "lakes waterfall"}}),
         [&] { put(empty_board); });
    {
      Json r = montra::parse_json(
          montra::answer_mcp_body(tool_body("auto_storyboard", Json::object()), factory).body);
      Json built = montra::parse_json(r["result"]["content"][0]["text"].get<std::string>());
      std::fprintf(stderr, "auto_storyboard: %s pieces, %s s of %s s, days %s\n",
                   built["pieces"].dump().c_str(), built["seconds"].dump().c_str(),
                   built["target_seconds"].dump().c_str(), built["days"].dump().c_str());
    }

    // A card edit on a 500-card storyboard: the note alternates so every run changes something.
    put(big_board);
    std::fprintf(stderr, "storyboard: %zu cards; state.json %ju bytes\n", big_board["board"].size(),
                 static_cast<uintmax_t>(fs::file_size(store->path())));
    int turn = 0;
    const std::string note_a =
        tool_body("storyboard_update", {{"card", 250}, {"note", "tighten this, it drags"}});
    const std::string note_b = tool_body("storyboard_update", {{"card", 250}, {"note", "keep the wave"}});
    std::string body = note_a;
    if (call("storyboard_update note", body, [&] { body = ++turn % 2 ? note_a : note_b; })) {
      // The same card's piece moved back and forth inside its clip.
      size_t card = 0;
      for (size_t i = 400; i < big_board["board"].size(); ++i)
        if (!big_board["board"][i]["seg"].is_null()) {
          card = i;
          break;
        }
      const Json& c = big_board["board"][card];
      const Json* seg = montra::find_seg(big_board, c["clip"].get<std::string>(), c["seg"]);
      double a = (*seg)["in"].get<double>();
      const std::string range =
          tool_body("storyboard_update", {{"card", card + 1}, {"start", a}, {"end", a + 2}});
      call("storyboard_update start/end", range, {});
    }

    // Parts, for reading the figures.
    auto piece = [&](const char* name, const std::function<void()>& fn) {
      Figures f = time_it(iterations, fn);
      std::printf("piece\t%s\t%.3f\t%.3f\n", name, f.median, f.p95);
      std::fflush(stdout);
    };
    put(big_board);
    piece("500 cards: state.json read + parse (Store::read)", [&] { store->read(); });
    piece("500 cards: Store::mutate without a change (read, write, fsync)",
          [&] { store->mutate([](Json&) {}, "bench"); });
    put(empty_board);
    piece("state.json read + parse (Store::read)", [&] { store->read(); });
    piece("context: items() + hidden()", [&] { factory()->hidden(); });
    {
      auto ctx = factory();
      Json d = ctx->state();
      ctx->items();
      piece("_days", [&] { montra::shooting_days(*ctx, d); });
      piece("analysis summaries of every item", [&] {
        for (const Item* it : ctx->items()) ctx->short_of(*it);
      });
    }
    piece("Store::mutate without a change (read, write, fsync)",
          [&] { store->mutate([](Json&) {}, "bench"); });
    std::fflush(nullptr);
    std::_Exit(0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
}
