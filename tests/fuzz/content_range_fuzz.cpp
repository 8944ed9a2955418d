// A download answer's Content-Range as the resumable download reads it before it appends anything:
// whatever the header holds, a range read from it lies inside the file it names.

#include "core/download.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace montra;
  const std::string_view text = fuzz::as_text(data, size);
  const auto r = parse_content_range(text);
  if (!r) return 0;
  if (r->first.has_value() != r->last.has_value()) fuzz::fail("half a range", text);
  if (!r->first && !r->total) fuzz::fail("neither a range nor a size", text);
  if (r->first && *r->last < *r->first) fuzz::fail("a range that ends before it starts", text);
  if (r->first && r->total && *r->total <= *r->last) fuzz::fail("a range beyond the file", text);
  return 0;
}
