// fontconfig's family list as the fonts picker reads it. fc-list writes it, but a system may hold any
// family name, in any bytes.

#include <algorithm>
#include <cctype>
#include <set>

#include "desk/fonts.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace montra;
  const std::string_view text = fuzz::as_text(data, size);
  const std::vector<std::string> families = parse_font_list(text);
  // Always something to offer, each family once, none empty, hidden or CJK, in case-blind order.
  if (families.empty()) fuzz::fail("no families", text);
  if (std::set<std::string>(families.begin(), families.end()).size() != families.size())
    fuzz::fail("a family twice", text);
  for (const std::string& f : families)
    if (f.empty() || f[0] == '.' || f.find("CJK") != std::string::npos || f.find('\n') != std::string::npos)
      fuzz::fail("a family that should have been left out", f);
  const auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  for (size_t i = 1; i < families.size(); ++i)
    if (lower(families[i]) < lower(families[i - 1])) fuzz::fail("out of order", families[i]);
  return 0;
}
