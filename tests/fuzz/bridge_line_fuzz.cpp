// What an assistant writes to `montra --mcp`: lines of JSON-RPC, read by the bridge's own loop. Two
// running projects are listed so that choosing one by name or port has something to match; their ports
// (1 and 2) have no server behind them, so a forwarded message fails at once as with a desk that went
// away.

#include <cstdlib>
#include <sstream>

#include "core/json.h"
#include "fuzz/fuzz_support.h"
#include "mcp/bridge.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace montra;
  static std::FILE* const sink = std::fopen("/dev/null", "w");
  static const std::vector<RunningServer> running{
      {1, "/home/u/Trips/Rome-2024", "Рим весной", 1, 2000, true},
      {2, "/home/u/Trips/Altai", "Алтай", 1, 1000, true},
  };
  const std::string_view text = fuzz::as_text(data, size);

  // The loop over standard input, then each line on its own; nothing may escape either.
  Bridge b(std::nullopt, [] { return running; });
  std::istringstream in{std::string(text)};
  bridge(in, sink, b);

  Bridge fresh(std::nullopt, [] { return running; });
  for (std::string_view line : fuzz::lines_of(text)) {
    if (auto answer = fresh.handle_line(line)) dump_compact(*answer);
    fold_case(line);
  }
  return 0;
}
