// The kernel's socket tables as the model runtime reads them to tell whether the model port is its own
// server's: whatever a line holds, a socket read from it has a port and state that fit their fields, an
// address that reads back as one, and only listeners on the asked port count.

#include <arpa/inet.h>

#include "fuzz/fuzz_support.h"
#include "llm/port.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace montra;
  const std::string_view text = fuzz::as_text(data, size);
  for (std::string_view line : fuzz::lines_of(text)) {
    const auto s = parse_proc_net_tcp_line(line);
    if (!s) continue;
    if (s->port < 0 || s->port > 0xFFFF) fuzz::fail("a port beyond 16 bits", line);
    if (s->state < 0 || s->state > 0xFF) fuzz::fail("a state beyond 8 bits", line);
    unsigned char bytes[16];
    if (::inet_pton(AF_INET, s->local.c_str(), bytes) != 1 && ::inet_pton(AF_INET6, s->local.c_str(), bytes) != 1)
      fuzz::fail("an address that is none", line);
  }
  for (const TcpSocketLine& s : loopback_listeners(text, 8792))
    if (s.port != 8792 || s.state != TCP_LISTEN_STATE) fuzz::fail("a socket that is no listener there", s.local);
  return 0;
}
