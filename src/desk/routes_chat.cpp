// The built-in assistant chat: conversations, the log the page polls, sending a message and stopping
// the run. The studio does the work; these read the request and answer its result.

#include <charconv>

#include "core/json.h"
#include "core/text.h"
#include "project/film_plan.h"
#include "project/store.h"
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
  Json body = req.json_body();
  // A note on a moment of a rendered film reaches every assistant as a note on the card that played then
  // (or marked as not placed), since only the program knows which card that was.
  ServerState& state = h.state();
  if (body.is_object() && state.store && get_or_null(body, "brief").is_object()) {
    Json& brief = body["brief"];
    const std::optional<Json> doc = state.store->read();
    const bool ru = lang() == "ru";
    if (doc && get_or_null(brief, "md").is_string())
      brief["md"] = place_brief_notes(brief["md"].get<std::string>(), *doc, state.store->work(), ru);
    if (doc && get_or_null(brief, "json").is_object() && get_or_null(brief["json"], "comments").is_array())
      for (Json& comment : brief["json"]["comments"])
        if (comment.is_string())
          comment = place_brief_notes("- " + comment.get<std::string>(), *doc, state.store->work(), ru).substr(2);
  }
  const Json answer = state.studio->send(body);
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
