// The per-user files other programs (or older versions) may have written: recent.json, which the desk
// reads and rewrites when a project opens and shows on the project screen, and the registry entries the
// stdio bridge reads together with the /api/ping answers of the servers they name.

#include <cstdlib>
#include <fstream>

#include "core/json.h"
#include "core/paths.h"
#include "desk/browse.h"
#include "desk/project.h"
#include "fuzz/fuzz_support.h"
#include "mcp/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace montra;
  namespace fs = std::filesystem;
  static const bool sandboxed = [] {
    const fs::path& dir = fuzz::scratch_dir();
    for (const char* sub : {"home", "config", "data"}) fs::create_directories(dir / sub);
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    return true;
  }();
  (void)sandboxed;
  const std::string_view text = fuzz::as_text(data, size);

  // recent.json: read, then rewritten with a project put at its front, then read again.
  fs::create_directories(config_dir());
  std::ofstream(config_dir() / "recent.json", std::ios::binary)
      .write(text.data(), static_cast<std::streamsize>(size));
  Json list = load_recent();
  if (!list.is_array()) std::abort();
  // The project screen's form of the list: one entry per entry read, each with its root as text.
  Json shown = recent_public("/home/u/Trips/Altai");
  if (shown.size() != list.size()) std::abort();
  for (const Json& e : shown)
    if (!e["root"].is_string() || !e["title"].is_string() || !e["exists"].is_boolean()) std::abort();
  add_recent("/home/u/Trips/Altai");
  Json again = load_recent();
  if (again.empty() || text_of(get_or_null(again[0], "root")) != "/home/u/Trips/Altai") {
    std::fprintf(stderr, "the opened project is not first in recent.json: %s\n", dump_compact(again).c_str());
    std::abort();
  }

  // A registry entry, and the same text as a server's ping answer for a valid entry.
  registry_entry(text);
  RunningServer s{8765, "/home/u/Trips/Altai", "Altai", 4242, 1.7e9, false};
  take_ping_answer(s, text);
  return 0;
}
