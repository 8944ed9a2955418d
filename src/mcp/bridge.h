#pragma once
// The stdio bridge (`montra --mcp`): an assistant starts it as a child process and speaks line-delimited
// JSON-RPC over its standard input and output. The bridge answers the handshake and its own two tools
// itself and forwards everything else to `POST /mcp` of a desk server found in the registry, so one
// configured entry reaches whichever project is open. Nothing but answer lines goes to standard output.

#include <cstdio>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "mcp/registry.h"

namespace montra {

// The bridge's two tools as tools/list shows them, in front of the desk's tools.
Json bridge_tools();

// The port named by MONTRA_PORT when it is set to an integer, else nothing.
std::optional<int> port_from_env();

// Lower-case form of a text for the project match: ASCII, Latin-1 letters and Cyrillic are folded,
// every other character is kept as it is.
std::string fold_case(std::string_view s);

class Bridge {
 public:
  // Lists the running servers, newest first; `running_servers` outside tests.
  using ServerList = std::function<std::vector<RunningServer>()>;

  explicit Bridge(std::optional<int> selected = port_from_env(), ServerList servers = running_servers);

  // Answers one input line: nothing for blank lines, lines that are not a JSON object and notifications.
  // Never throws; the one thread that reads the input calls it.
  std::optional<Json> handle_line(std::string_view line);
  // The same for a parsed message; `raw` is the text forwarded to the desk (the message's compact form
  // when empty).
  std::optional<Json> handle(const Json& message, std::string_view raw = {});

  std::optional<int> selected() const { return selected_; }

 private:
  // The selected server when it runs, else the newest running one.
  std::optional<RunningServer> current(const std::vector<RunningServer>& running) const;
  Json project_tool(const Json& id, const std::string& name, const Json& arguments);
  Json list_tools(const Json& message);
  Json forward(const Json& id, const std::string& body);

  std::optional<int> selected_;
  ServerList servers_;
};

// Reads `in` line by line until it ends, writing each answer to `out` as one JSON line, flushed at once.
void bridge(std::istream& in, std::FILE* out, Bridge& b);

// `montra --mcp`: the bridge over standard input and output. Returns the exit status.
int run_bridge();

}  // namespace montra
