// The local model runtime: the model page's status and server log, and its actions.

#include <string>

#include "analysis/indexer.h"
#include "core/json.h"
#include "desk/handler.h"
#include "desk/request.h"
#include "desk/routes.h"
#include "desk/server_state.h"
#include "llm/local_llm.h"

namespace montra {

namespace {

void unknown(Request& req) { req.send_json(Json{{"error", "unknown"}}, 404); }

void send_answer(Request& req, const Json& answer) {
  req.send_json(answer, answer.contains("error") ? 400 : 200);
}

std::string model_id(Request& req) { return text_of(get_or_null(req.json_body(), "id")); }

}  // namespace

// GET /api/llm[?refresh=1]: the manager's status for the frames describing the project would take.
void get_llm(Handler& h, Request& req, const RoutePath& path) {
  if (path.segments.size() != 2) return unknown(req);
  ServerState& state = h.state();
  req.send_json(state.llm->status(state.index->vision_frames(), !req.query_value("refresh").empty()));
}

// GET /api/llm_log: {"log": the last 40 lines of the server's log}.
void get_llm_log(Handler& h, Request& req, const RoutePath& path) {
  if (path.segments.size() != 2) return unknown(req);
  req.send_json(Json{{"log", h.state().llm->log_tail(40)}});
}

// POST /api/llm/download {id}.
void post_llm_download(Handler& h, Request& req, const RoutePath&) {
  send_answer(req, h.state().llm->download(model_id(req)));
}

// POST /api/llm/start {id}.
void post_llm_start(Handler& h, Request& req, const RoutePath&) {
  send_answer(req, h.state().llm->start(model_id(req)));
}

// POST /api/llm/delete {id}.
void post_llm_delete(Handler& h, Request& req, const RoutePath&) {
  send_answer(req, h.state().llm->remove(model_id(req)));
}

// POST /api/llm/stop: {"ok": true}.
void post_llm_stop(Handler& h, Request& req, const RoutePath&) {
  req.send_json(Json{{"ok", h.state().llm->stop()}});
}

// POST /api/llm/cancel: {"ok": whether an active task was asked to stop}.
void post_llm_cancel(Handler& h, Request& req, const RoutePath&) {
  req.send_json(Json{{"ok", h.state().llm->cancel()}});
}

}  // namespace montra
