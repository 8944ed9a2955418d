// POST /mcp: outside assistants and the stdio bridge post JSON-RPC messages here and get one JSON
// answer per request.

#include "core/json.h"
#include "desk/handler.h"
#include "desk/http_parse.h"
#include "desk/request.h"
#include "desk/routes.h"
#include "desk/server_state.h"
#include "mcp/dispatch.h"

namespace montra {

namespace {

// Until the storyboard views land there is no tool context to build; tool_call answers every tool
// as not available yet before it would ask for one.
CtxFactory tool_context(ServerState&) {
  return [] { return std::shared_ptr<Ctx>(); };
}

}  // namespace

void post_mcp(Handler& h, Request& req, const RoutePath&) {
  const std::string& body = req.body();
  // The frame refuses foreign origins on every POST already; the endpoint keeps its own check because
  // it is the door to every tool, and must stay shut even if the frame's rule is ever relaxed.
  if (auto origin = req.header("Origin"); origin && !origin_allowed(*origin)) {
    req.send_json(Json{{"error", "forbidden origin"}}, 403);
    return;
  }
  McpHttpAnswer answer = answer_mcp_body(body, tool_context(h.state()));
  if (answer.body.empty()) {
    req.send_empty(answer.status);
    return;
  }
  req.send_bytes(answer.body, JSON_TYPE, answer.status);
}

}  // namespace montra
