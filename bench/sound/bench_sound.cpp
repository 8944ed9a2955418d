// Drives the sound tools in process for bench/sound/run and prints the wall-clock seconds on stdout.
//   bench_sound beats <file> <cache folder>   — the beat analysis of one file (no cache entry yet)
//   bench_sound analysis <s16le file>          — the analysis alone, on samples decoded beforehand
//   bench_sound level <folder>                — level_audio on a storyboard of every file in the folder

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "core/fs.h"
#include "core/json.h"
#include "library/library.h"
#include "project/sound.h"
#include "project/store.h"
#include "project/tools/tool_table.h"
#include "project/context.h"

namespace fs = std::filesystem;
using namespace montra;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

int level(const fs::path& folder) {
  std::vector<Item> items;
  Json board = Json::array();
  for (const auto& e : fs::directory_iterator(folder)) {
    if (!e.is_regular_file()) continue;
    Item it;
    it.id = e.path().filename().string();
    it.name = it.id;
    it.kind = "video";
    it.full = e.path().string();
    it.dur = 10;
    items.push_back(it);
  }
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.id < b.id; });
  for (const Item& it : items)
    board.push_back(Json{{"uid", "u" + it.id}, {"type", "clip"}, {"clip", it.id}, {"seg", nullptr}});
  const fs::path work = folder.parent_path() / "work";
  auto lib = std::make_shared<Library>(folder, work);
  lib->adopt(std::move(items));
  auto store = std::make_shared<Store>(lib->work());
  Json doc{{"board", board}};
  add_missing_keys(doc);
  store->write(doc, "ui:bench");
  CtxFactory make = [&] {
    auto c = std::make_shared<Ctx>();
    c->lib = lib;
    c->store = std::make_shared<LiveStore>(store);
    return c;
  };
  auto t = std::chrono::steady_clock::now();
  ToolResult r = tool_call(make, "level_audio", Json::object());
  double s = seconds_since(t);
  if (r.is_error) {
    std::fprintf(stderr, "%s\n", r.content.dump().c_str());
    return 1;
  }
  std::printf("%.3f\n", s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "beats") {
    auto t = std::chrono::steady_clock::now();
    Json r = music_beats(argv[2], argv[3]);
    double s = seconds_since(t);
    std::fprintf(stderr, "bpm=%s\n", r.value("bpm", Json()).dump().c_str());
    std::printf("%.3f\n", s);
    return r.contains("error") ? 1 : 0;
  }
  if (argc >= 3 && std::string(argv[1]) == "analysis") {
    auto samples = read_file(argv[2]);
    if (!samples) return 1;
    auto t = std::chrono::steady_clock::now();
    Json r = beats_from_samples(*samples);
    std::printf("%.3f\n", seconds_since(t));
    return r.contains("error") ? 1 : 0;
  }
  if (argc >= 3 && std::string(argv[1]) == "level") return level(argv[2]);
  std::fprintf(stderr, "usage: bench_sound beats <file> <cache> | analysis <s16le file> | level <folder>\n");
  return 2;
}
