// A vision model's answer text as the shot descriptions read it: whatever the model wrote, in any bytes.

#include "analysis/vision.h"
#include "core/text.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace montra;
  const std::string_view text = fuzz::as_text(data, size);
  const VisionAnswer a = parse_vision(text);
  if (a.tags.size() > 8) fuzz::fail("more than eight tags", text);
  for (const std::string& t : a.tags)
    if (t.empty() || t != trim(t)) fuzz::fail("an empty or untrimmed tag", t);
  if (a.tags.empty() && a.desc.empty() && !trim(text).empty() && trim(text).find('{') == std::string::npos)
    fuzz::fail("plain text lost", text);
  if (utf8_length(a.desc) > 300 && text.find('{') == std::string_view::npos) fuzz::fail("a plain answer not cut", text);
  return 0;
}
