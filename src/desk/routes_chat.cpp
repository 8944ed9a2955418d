// The built-in assistant chat: conversations, the log the page polls, sending a message and stopping
// the run. The studio does the work; these read the request and answer its result.

#include <charconv>

#include "core/json.h"
#include "desk/handler.h"
#include "desk/request.h"
#include "desk/routes.h"
#include "desk/server_state.h"
#include "studio/studio.h"

namespace montra {

// GET /api/claude/status[?refresh=1]
void get_claude_status(Handler& h, Request& req, const RoutePath&) {
  req.send_json(h.state().studio->status(!req.query_value("refresh").empty()));
}

// GET /api/claude/convs
void get_claude_convs(Handler& h, Request& req, const RoutePath&) {
  req.send_json(h.state().studio->convs());
}

// GET /api/claude/log?conv=…&since=…
void get_claude_log(Handler& h, Request& req, const RoutePath&) {
  size_t since = 0;
  const std::string text = req.query_value("since");
  std::from_chars(text.data(), text.data() + text.size(), since);
  req.send_json(h.state().studio->chat_log(req.query_value("conv"), since));
}

// POST /api/claude/send {conv, text, brief, context, head, title_hint, lang, engine, perm, allowed, model,
// codex_model, mcp}
void post_claude_send(Handler& h, Request& req, const RoutePath&) {
  const Json answer = h.state().studio->send(req.json_body());
  req.send_json(answer, answer.contains("error") ? 400 : 200);
}

// POST /api/claude/stop
void post_claude_stop(Handler& h, Request& req, const RoutePath&) {
  req.discard_body();
  req.send_json({{"ok", h.state().studio->stop()}});
}

// POST /api/claude/new {title}
void post_claude_new(Handler& h, Request& req, const RoutePath&) {
  const Json body = req.json_body();
  req.send_json(h.state().studio->new_conv(text_or(get_or_null(body, "title"), "")));
}

// POST /api/claude/rename {conv, title}
void post_claude_rename(Handler& h, Request& req, const RoutePath&) {
  const Json body = req.json_body();
  const bool ok = h.state().studio->rename(text_or(get_or_null(body, "conv"), ""),
                                           text_or(get_or_null(body, "title"), ""));
  req.send_json({{"ok", ok}});
}

}  // namespace montra
