// POST /mcp: outside assistants and the stdio bridge post JSON-RPC messages here and get one JSON
// answer per request.

#include "analysis/indexer.h"
#include "core/json.h"
#include "desk/handler.h"
#include "desk/http_parse.h"
#include "desk/request.h"
#include "desk/routes.h"
#include "desk/server_state.h"
#include "library/library.h"
#include "library/metadata.h"
#include "library/previews.h"
#include "library/transcripts.h"
#include "mcp/dispatch.h"
#include "mcp/ui_bridge.h"
#include "project/context.h"
#include "render/builtin_render.h"
#include "studio/studio.h"

namespace montra {

// A fresh context per tool call over the open project. The endpoint answers 503 until the project is
// ready, so every component is published by the time a call gets here.
CtxFactory tool_context(ServerState& state, std::function<bool()> caller_gone) {
  return [&state, caller_gone] {
    auto ctx = std::make_shared<Ctx>();
    ctx->caller_gone = caller_gone;
    std::shared_ptr<Library> lib = state.lib.load();
    ctx->lib = lib;
    ctx->store = std::make_shared<LiveStore>(state.store);
    ctx->ui = state.ui;
    ctx->studio = state.studio;
    ctx->builtin = state.builtin;
    ctx->index = state.index;
    ctx->ffmpeg_frame = [](const std::filesystem::path& source, std::optional<double> at) {
      return ffmpeg_frame(source, at);
    };
    ctx->load_transcript = [lib](const Item& item) { return load_transcript(*lib, item); };
    ctx->probe = [](const std::filesystem::path& file) -> std::optional<double> {
      return number_or_null(get_or_null(probe_video(file), "dur"));
    };
    return ctx;
  };
}

void post_mcp(Handler& h, Request& req, const RoutePath&) {
  const std::string& body = req.body();
  // The frame refuses foreign origins on every POST already; the endpoint keeps its own check because
  // it is the door to every tool, and must stay shut even if the frame's rule is ever relaxed.
  if (auto origin = req.header("Origin"); origin && !origin_allowed(*origin, req.local_port())) {
    req.send_json(Json{{"error", "forbidden origin"}}, 403);
    return;
  }
  McpHttpAnswer answer = answer_mcp_body(body, tool_context(h.state(), [&req] { return req.client_gone(); }));
  if (answer.body.empty()) {
    req.send_empty(answer.status);
    return;
  }
  req.send_bytes(answer.body, JSON_TYPE, answer.status);
}

}  // namespace montra
