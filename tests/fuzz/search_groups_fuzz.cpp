// A model's answer to a search query as the expansion reads it: whatever it wrote, the groups are few,
// short, clean and free of repeats.

#include "analysis/search_expand.h"
#include "core/text.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace montra;
  const std::string_view text = fuzz::as_text(data, size);
  const WordGroups groups = sane_groups(parse_groups(text), text);
  if (groups.size() > 4) fuzz::fail("more than four groups", text);
  for (const auto& g : groups) {
    if (g.empty() || g.size() > 8) fuzz::fail("an empty or long group", text);
    for (size_t i = 0; i < g.size(); ++i) {
      const std::string& w = g[i];
      if (w.empty() || utf8_length(w) > 40) fuzz::fail("an empty or long word", w);
      if (w.front() == ' ' || w.back() == ' ' || w.front() == '.' || w.back() == '.')
        fuzz::fail("an untrimmed word", w);
      for (size_t j = 0; j < i; ++j)
        if (g[j] == w) fuzz::fail("a repeated word", w);
    }
  }
  return 0;
}
