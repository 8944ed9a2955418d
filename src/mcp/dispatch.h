#pragma once
// The MCP endpoint: answers one JSON-RPC 2.0 message of the Model Context Protocol, and one HTTP body
// of them (a message or a batch), the way the desk's POST /mcp and the stdio bridge need it.
//
// Tool failures are tool results with isError, never JSON-RPC errors, so the assistant reads them.

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "project/tools/tool_table.h"

namespace montra {

inline constexpr std::string_view MCP_PROTOCOL = "2025-06-18";
// The protocol versions this server speaks; an initialize asking for another gets MCP_PROTOCOL.
bool mcp_version_accepted(std::string_view version);
// What initialize tells the client about this server: serverInfo, capabilities, instructions.
const Json& mcp_server_info();
const Json& mcp_capabilities();
std::string_view mcp_instructions();

// The answer to one message, or nothing for a notification (a message without an id, or with a null
// one), whatever its method. `make_ctx` is called only for tools/call. Any thread.
std::optional<Json> dispatch(const Json& message, const CtxFactory& make_ctx);

// The most messages one batch may hold. Assistants send one message per request; a batch is for a few
// at once, and every message of it is answered in the same body.
inline constexpr size_t MCP_MAX_BATCH = 64;

// The HTTP side of the endpoint: the status and body to send for one request body. 400 with a
// JSON-RPC parse error for a body that is not JSON (an empty body counts as {}), and 400 with an
// invalid-request error for a batch of more than MCP_MAX_BATCH messages; for a batch the answers of
// the messages that have one, as a list; 202 with an empty body when nothing has an answer.
struct McpHttpAnswer {
  int status = 200;
  std::string body;  // compact JSON; empty for 202
};
McpHttpAnswer answer_mcp_body(std::string_view body, const CtxFactory& make_ctx);

}  // namespace montra
