// Bodies of POST /mcp: JSON-RPC messages and batches, dispatched over the real tool table with a small
// project behind it (three clips in the library, a storyboard of five cards), so that tool arguments
// reach the tools themselves. Every input starts from the same project: the folder is made anew each
// time, which keeps a finding reproducible from its input alone.

#include <cstdlib>
#include <fstream>
#include <memory>

#include "core/json.h"
#include "fuzz/fuzz_support.h"
#include "library/library.h"
#include "mcp/dispatch.h"
#include "project/context.h"
#include "project/store.h"

namespace {

namespace fs = std::filesystem;
using namespace montra;

Item clip(std::string id, std::string kind, std::optional<double> dur, std::string local) {
  Item it;
  it.id = std::move(id);
  it.name = fs::path(it.id).filename().string();
  it.kind = std::move(kind);
  it.dur = dur;
  it.size = 1000;
  it.t_local = std::move(local);
  return it;
}

constexpr std::string_view START_DOCUMENT = R"({
  "clips": {"day1/lake.mp4": {"status": "must", "note": "", "tags": ["lake"], "audio": "", "place": "",
                              "segs": [{"id": "f1", "in": 12.02, "out": 15, "label": "swan", "mode": "exact",
                                        "audio": "", "src": "ui"}]}},
  "board": [
    {"uid": "c1", "type": "chapter", "title": "Day 1"},
    {"uid": "k1", "type": "clip", "clip": "day1/lake.mp4", "seg": "f1"},
    {"uid": "k2", "type": "clip", "clip": "day1/lake.mp4", "seg": "f1", "tr": {"type": "black", "dur": 1, "ease": "linear"}},
    {"uid": "k3", "type": "clip", "clip": "day2/river.mp4", "seg": null},
    {"uid": "k4", "type": "clip", "clip": "day2/summit.jpg", "seg": null}
  ],
  "notes": []
})";

void prepare_once() {
  static bool done = false;
  if (done) return;
  done = true;
  const fs::path& dir = fuzz::scratch_dir();
  // Nothing a tool does may reach the real user folders, and a tool that measures sound must not spend
  // the fuzzer's time in ffmpeg: with no program on the PATH it fails at once, as when ffmpeg is missing.
  for (const char* sub : {"home", "config", "data", "empty-path"}) fs::create_directories(dir / sub);
  ::setenv("HOME", (dir / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("PATH", (dir / "empty-path").c_str(), 1);
}

void fail(const char* what, const McpHttpAnswer& a) {
  std::fprintf(stderr, "%s: status %d, body %.*s\n", what, a.status,
               static_cast<int>(std::min<size_t>(a.body.size(), 2000)), a.body.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  prepare_once();
  const fs::path root = fuzz::scratch_dir() / "trip";
  std::error_code ec;
  fs::remove_all(root, ec);
  auto lib = std::make_shared<Library>(root, root / "_montra");
  std::vector<Item> items = {clip("day1/lake.mp4", "video", 30, "2024-07-03T10:00:00"),
                             clip("day2/river.mp4", "video", 20, "2024-07-04T09:30:00"),
                             clip("day2/summit.jpg", "photo", std::nullopt, "2024-07-04T12:00:00")};
  for (Item& it : items) it.full = (root / it.id).string();
  lib->adopt(std::move(items));
  std::ofstream(lib->work() / "state.json", std::ios::binary) << START_DOCUMENT;
  auto store = std::make_shared<Store>(lib->work());

  const CtxFactory factory = [&] {
    auto ctx = std::make_shared<Ctx>();
    ctx->lib = lib;
    ctx->store = std::make_shared<LiveStore>(store);
    return ctx;
  };
  McpHttpAnswer a = answer_mcp_body(fuzz::as_text(data, size), factory);

  // The endpoint's own promises: 200 or 400 with a JSON body, or 202 with none.
  if (a.status == 202) {
    if (!a.body.empty()) fail("202 with a body", a);
  } else if (a.status == 200 || a.status == 400) {
    if (!try_parse_json(a.body)) fail("an answer that is not JSON", a);
  } else {
    fail("an unexpected status", a);
  }
  return 0;
}
