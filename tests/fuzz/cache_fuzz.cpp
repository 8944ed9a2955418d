// The metadata cache reader on arbitrary index.json texts: the validating pass over the whole file, the
// look-up of one entry, the token-by-token record reader and the canonical records written from it
// into the next index.json.

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.h"
#include "library/cache.h"
#include "library/library.h"

namespace {

// What is written into the next index.json must be a JSON object that this reader takes back as it is.
void check_written(const std::string& record) {
  montra::FlatRecord again;
  if (!nlohmann::json::accept(record) || !again.parse(record)) montra::fuzz::fail("a written record is no JSON object", record);
}

void read_record(montra::FlatRecord& r) {
  for (const char* key : {"dur", "w", "h", "fps", "vcodec", "pix", "audio", "rot", "hdr", "creation", "orient",
                          "dto", "offset"}) {
    r.number(key);
    r.integer(key);
    r.boolean(key);
    r.text(key);
    r.has_text(key);
    r.raw(key);
  }
  std::string probe, exif;
  montra::append_probe_record(probe, r);
  montra::append_exif_record(exif, r);
  check_written(probe);
  check_written(exif);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace montra;
  const std::string_view text = fuzz::as_text(data, size);

  // The record reader reads bytes: text members may hold invalid UTF-8 or lone surrogate escapes, which
  // only the writer cleans up. So what it accepts is compared with nothing here; what it writes is.
  FlatRecord r;
  if (r.parse(text)) read_record(r);
  json_unescape(text);

  // The index as the library reads it: entries of a clip and a photo under the ids the seeds use.
  CacheIndex index;
  index.load_text(std::string(text));
  index.size();
  for (auto [id, member] : {std::pair{"a.mp4", "probe"}, std::pair{"day1/p.jpg", "exif"}}) {
    std::string_view raw = index.reusable(id, "1000:1700000000", CACHE_VERSION, member);
    if (raw.empty()) continue;
    FlatRecord record;
    if (!record.parse(raw)) montra::fuzz::fail("a reusable record does not read", raw);
    read_record(record);
  }
  return 0;
}
