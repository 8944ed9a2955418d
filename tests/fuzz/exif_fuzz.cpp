// The photo EXIF reader on arbitrary file heads: JPEG markers, APP1 segments and TIFF structures with
// any offsets and counts. The record it makes goes on to the shooting-time rules and into index.json,
// so both readers of the record run too.

#include <cstdlib>

#include "core/json.h"
#include "fuzz/fuzz_support.h"
#include "library/cache.h"
#include "library/metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace montra;
  Json exif = read_exif_bytes(fuzz::as_text(data, size));
  times_for("IMG_0001.jpg", "photo", exif, Json(), 1.7e9);

  // The index writes this record with our own serialiser and reads it back token by token; a record the
  // reader refuses would be probed again on every opening.
  std::string text = dump_compact(exif);
  FlatRecord record;
  if (!record.parse(text)) {
    std::fprintf(stderr, "index reader refuses the EXIF record %s\n", text.c_str());
    std::abort();
  }
  std::string again;
  append_exif_record(again, record);
  return 0;
}
