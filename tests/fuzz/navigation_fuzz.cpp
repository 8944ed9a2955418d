// The native window's decision for an address a page asks for: whatever the text, only the desk's exact
// origin stays, and what goes to the system browser is a web address with nothing a browser would
// reinterpret.

#include <cctype>
#include <string>

#include "desk/app/navigation.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace montra;
  const std::string_view text = fuzz::as_text(data, size);
  std::string lower;
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u <= 0x20 || u == 0x7f || c == '\\') && navigation_for(text, 8766) != Navigation::Refuse)
      fuzz::fail("an address with a blank, a control character or a backslash let through", text);
  }
  switch (navigation_for(text, 8766)) {
    case Navigation::Stay: {
      // "http://127.0.0.1:" (behind "blob:" for a blob the page made) and a port that reads 8766, then
      // the end or the path, query or fragment.
      if (lower.compare(0, 5, "blob:") == 0) lower.erase(0, 5);
      const std::string_view prefix = "http://127.0.0.1:";
      if (lower.compare(0, prefix.size(), prefix) != 0) fuzz::fail("stays without the desk's origin", text);
      size_t i = prefix.size();
      int port = 0;
      while (i < lower.size() && i < prefix.size() + 6 && std::isdigit(static_cast<unsigned char>(lower[i])))
        port = port * 10 + (lower[i++] - '0');
      if (port != 8766 || (i < lower.size() && lower[i] != '/' && lower[i] != '?' && lower[i] != '#'))
        fuzz::fail("stays on another port or host", text);
      break;
    }
    case Navigation::Outside:
      if (lower.rfind("http://", 0) != 0 && lower.rfind("https://", 0) != 0)
        fuzz::fail("sends something other than a web address to the browser", text);
      break;
    case Navigation::Refuse:
      break;
  }
  if (navigation_for(text, 0) == Navigation::Stay) fuzz::fail("stays without a desk", text);
  return 0;
}
