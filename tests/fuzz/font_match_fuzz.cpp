// The family lines fontconfig's tools print (fc-match and fc-scan with --format "%{family}\n"), read to
// tell whether a text's font is installed. A system may hold a family under any name, in any bytes.

#include <string>

#include "fuzz/fuzz_support.h"
#include "render/texts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace montra;
  const std::string_view text = fuzz::as_text(data, size);
  const auto lines = font_family_lines(text);
  // Every name is a trimmed, non-empty part of one line; no line is empty.
  for (const auto& names : lines) {
    if (names.empty()) fuzz::fail("an empty line kept", text);
    for (const std::string& n : names) {
      if (n.empty() || n.find('\n') != std::string::npos) fuzz::fail("a name that is no name", text);
      if (n.front() == ' ' || n.back() == ' ') fuzz::fail("a name with blanks around it", text);
    }
  }
  return 0;
}
