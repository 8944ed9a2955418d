// The montra executable: `montra --mcp` is the stdio bridge for assistants, anything else the desk server.
// (The window shell joins here later.)
#include <string_view>

#include "desk/startup.h"
#include "mcp/bridge.h"

int main(int argc, char** argv) {
  // The bridge's standard output carries only protocol lines, so it must branch off before anything
  // of the desk (which logs to standard output) runs.
  if (argc > 1 && std::string_view(argv[1]) == "--mcp") return montra::run_bridge();
  return montra::desk_main(argc, argv);
}
