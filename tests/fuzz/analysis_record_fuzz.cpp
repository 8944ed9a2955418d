// A stored analysis record read back by the indexer: any bytes in `analysis/<key>.json`, as they are and
// with the signature of the item's current file (so that every reader takes the record as current),
// through the record, the summary, the counts and the freshness of each stage.

#include <fstream>
#include <memory>

#include "analysis/indexer.h"
#include "core/json.h"
#include "fuzz/fuzz_support.h"
#include "library/library.h"

namespace {

using namespace montra;

struct Project {
  std::unique_ptr<Library> lib;
  Project() {
    const auto root = fuzz::scratch_dir() / "trip";
    std::filesystem::create_directories(root);
    std::ofstream(root / "a.mp4") << "not really a video";
    std::ofstream(root / "b.jpg") << "not really a photo";
    lib = std::make_unique<Library>(root, root / "_montra");
    Item video, photo;
    video.id = video.name = "a.mp4";
    video.kind = "video";
    video.full = (root / "a.mp4").string();
    video.audio = true;
    video.dur = 4;
    photo.id = photo.name = "b.jpg";
    photo.kind = "photo";
    photo.full = (root / "b.jpg").string();
    lib->adopt({video, photo});
  }
};

void read_back(const Library& lib, std::string_view bytes) {
  for (const std::string& key : lib.order()) {
    std::ofstream(lib.work() / "analysis" / (key + ".json"), std::ios::binary | std::ios::trunc) << bytes;
  }
  IndexerOptions o;
  o.log = [](const std::string&) {};
  Indexer ix(lib, std::move(o));
  for (const std::string& key : lib.order()) {
    const Item& item = *lib.find(key);
    const auto rec = ix.get(key);
    if (rec && !rec->is_object()) fuzz::fail("a record that is no object", bytes);
    for (const char* stage : {"basic", "speech", "vision"}) ix.fresh(item, rec, stage);
    ix.speech_done(item, rec);
    dump_compact(ix.short_of(item));
  }
  dump_compact(ix.summary());
  dump_compact(ix.counts());
  ix.vision_frames();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Project project;
  const std::string_view bytes = fuzz::as_text(data, size);
  read_back(*project.lib, bytes);
  if (auto doc = try_parse_json(bytes); doc && doc->is_object()) {
    (*doc)["sig"] = Indexer::signature(*project.lib->find_by_id("a.mp4"));
    read_back(*project.lib, dump_compact(*doc));
  }
  return 0;
}
