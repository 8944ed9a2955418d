// The name of a restore point as the History's route takes it from the page: whatever the name, only a
// copy that lies in the project's backups folder is ever read, never a file beside it or above it.

#include <fstream>

#include "fuzz/fuzz_support.h"
#include "project/store.h"

namespace {

const std::filesystem::path& work() {
  static const std::filesystem::path dir = [] {
    const auto w = montra::fuzz::scratch_dir() / "_montra";
    std::filesystem::create_directories(w / "backups");
    std::ofstream(w / "backups" / "state-20260101-101010-250-offer.json") << R"({"board":[1]})";
    std::ofstream(w / "backups" / "state-20260101-101011.json") << R"({"board":[2]})";
    std::ofstream(w / "state.json") << "the live document";
    std::ofstream(w / "backups" / "notes.json") << "not a copy";
    return w;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace montra;
  const std::string_view id = fuzz::as_text(data, size);
  const auto text = read_restore_point(work(), id);
  if (!text) return 0;
  if (id.find('/') != std::string_view::npos || id.find('\0') != std::string_view::npos)
    fuzz::fail("a name with a path in it was read", id);
  if (*text != R"({"board":[1]})" && *text != R"({"board":[2]})") fuzz::fail("something other than a copy was read", id);
  return 0;
}
