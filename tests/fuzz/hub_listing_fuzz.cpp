// The model hub's listing of a repository as the model download reads it for each file's size and
// digest: whatever the answer holds, every file read from it has a name, and a digest is exactly 64
// lower-case hexadecimal digits.

#include "fuzz/fuzz_support.h"
#include "llm/install.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace montra;
  const std::string_view text = fuzz::as_text(data, size);
  for (const auto& [path, file] : read_hub_listing(text)) {
    if (path.empty()) fuzz::fail("a file without a name", text);
    if (!file.sha256.empty() &&
        (file.sha256.size() != 64 || file.sha256.find_first_not_of("0123456789abcdef") != std::string::npos))
      fuzz::fail("a digest that is none", file.sha256);
  }
  return 0;
}
