// A downloaded server archive as the install unpacks it, and the entry names and link targets it
// checks: whatever the bytes, nothing is written outside the folder it is unpacked into.

#include <filesystem>
#include <fstream>

#include "fuzz/fuzz_support.h"
#include "llm/install.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace montra;
  const std::string_view text = fuzz::as_text(data, size);

  // The rules on their own: every line as an entry name, and as a link target beside a fixed entry.
  for (std::string_view line : fuzz::lines_of(text)) {
    if (const auto p = safe_entry_path(line)) {
      if (p->empty() || p->is_absolute()) fuzz::fail("an empty or absolute entry path", line);
      for (const auto& step : *p)
        if (step == ".." || step == ".") fuzz::fail("a parent step kept", line);
    }
    if (link_stays_inside("a/b/link", line)) {
      const fs::path where = (fs::path("a/b") / std::string(line)).lexically_normal();
      if (where.is_absolute() || (!where.empty() && *where.begin() == ".."))
        fuzz::fail("a link leading out", line);
    }
  }

  // The whole input as an archive, unpacked into a folder of its own inside the scratch folder.
  const fs::path& root = fuzz::scratch_dir();
  std::error_code ec;
  fs::remove_all(root / "out", ec);
  {
    std::ofstream(root / "in.tar.gz", std::ios::binary)
        .write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  unpack_archive(root / "in.tar.gz", root / "out" / "inner");
  for (const auto& e : fs::directory_iterator(root, ec))
    if (e.path().filename() != "in.tar.gz" && e.path().filename() != "out")
      fuzz::fail("written outside", e.path().string());
  for (const auto& e : fs::directory_iterator(root / "out", ec))
    if (e.path().filename() != "inner") fuzz::fail("written beside the folder", e.path().string());
  return 0;
}
