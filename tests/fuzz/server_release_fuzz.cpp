// The code host's release listing as the server install reads it, and the digest it publishes: whatever
// the answer holds, a chosen asset is one whose name is exactly a build of the asked-for platform.

#include "core/regex.h"
#include "fuzz/fuzz_support.h"
#include "llm/install.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace montra;
  const std::string_view text = fuzz::as_text(data, size);
  static const Regex name_rule(R"(^llama-b\d+-bin-ubuntu-x64\.(tar\.gz|zip)$)");
  if (const auto a = find_server_asset(text, "ubuntu-x64")) {
    if (!name_rule.search(a->name)) fuzz::fail("an asset of another name", a->name);
    if (a->build.size() < 2 || a->name.rfind("llama-" + a->build + "-", 0) != 0)
      fuzz::fail("a build not in the name", a->name);
    if (a->url.empty()) fuzz::fail("an asset without an address", text);
    if (a->name.find('/') != std::string::npos) fuzz::fail("a name with a folder", a->name);
  }
  if (digest_matches(text, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855") &&
      text.size() != 71)
    fuzz::fail("a digest of the wrong length verified", text);
  return 0;
}
