// The montra executable: `montra --mcp` is the stdio bridge for assistants, anything else the desk in
// its window (or the desk server alone).
#include <string_view>

#include "desk/app/shell.h"
#include "mcp/bridge.h"

int main(int argc, char** argv) {
  // The bridge's standard output carries only protocol lines, so it must branch off before anything
  // of the desk (which logs to standard output) runs.
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--mcp") return montra::run_bridge();
  return montra::app_main(argc, argv);
}
