// Opening another project: the recent list, browsing folders, the system folder dialog, the open route
// and the restart. All of them answer while the project loads or after it failed, so the user can
// always get to another folder.

#include <thread>

#include "core/fs.h"
#include "core/said.h"
#include "core/text.h"
#include "desk/browse.h"
#include "desk/handler.h"
#include "desk/project.h"
#include "desk/request.h"
#include "desk/routes.h"
#include "desk/server_state.h"
#include "mcp/registry.h"

namespace montra {

namespace {

fs::path current_root(const ServerState& s) { return s.root.empty() ? fs::path() : fs::path(s.root); }

// The restart runs on a thread of its own, so that this request's answer is sent first.
bool start_restart(ServerState& s, const fs::path& root) {
  if (!s.restart) return false;
  std::thread([&s, root] { s.restart(root); }).detach();
  return true;
}

void no_restart(Request& req) {
  req.send_json(said_error({"restart_unsupported", {}, "Montra cannot restart itself here — start it again"}), 500);
}

// A restart must not cut an assistant's run short, and needs a shell that can restart; otherwise the
// refusal is answered here and false returned.
bool may_restart(ServerState& s, Request& req) {
  if (s.assistant_running()) {
    req.send_json(assistant_busy_error(), 409);
    return false;
  }
  if (!s.restart) {
    no_restart(req);
    return false;
  }
  return true;
}

}  // namespace

Json assistant_busy_error() {
  return said_error({"assistant_busy", {}, "The assistant is working — wait for the answer or stop it"});
}

void get_projects(Handler& h, Request& req, const RoutePath&) {
  const ServerState& s = h.state();
  req.send_json(Json{{"current", s.root},
                     {"recent", recent_public(current_root(s))},
                     {"home", home_dir().string()},
                     {"native", native_pick_available()},
                     {"places", browse_places()}});
}

void get_fs(Handler& h, Request& req, const RoutePath&) {
  std::string path = req.query_value("path");
  if (path.empty()) path = browse_start(current_root(h.state())).string();
  req.send_json(list_dir(path));
}

void get_fs_peek(Handler&, Request& req, const RoutePath&) {
  req.send_json(peek_dir(req.query_value("path")));
}

void post_projects_pick(Handler& h, Request& req, const RoutePath&) {
  const Json body = req.json_body();
  const std::string given = text_or(get_or_null(body, "start"), "", Missing::Falsy);
  const fs::path start = given.empty() ? browse_start(current_root(h.state())) : expand_user(given);
  PickResult r = pick_folder_native(start);
  if (r.error) {
    req.send_json(said_error(*r.error), 400);
    return;
  }
  if (!r.path) {
    req.send_json(Json{{"cancel", true}});
    return;
  }
  req.send_json(Json{{"path", *r.path}});
}

void post_projects_open(Handler& h, Request& req, const RoutePath&) {
  ServerState& s = h.state();
  const Json body = req.json_body();
  const fs::path folder = resolve_project(text_or(get_or_null(body, "path"), "", Missing::Falsy));
  const bool force = truthy(get_or_null(body, "force"));
  const std::string f = folder.string();
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    req.send_json(said_error({"no_folder", {{"path", f}}, "No such folder: " + f}), 400);
    return;
  }
  if (auto refusal = open_refusal(folder)) {
    req.send_json(said_error(*refusal), 400);
    return;
  }
  const bool same = !s.root.empty() && resolved(folder) == resolved(s.root);
  if (same && s.ready.load(std::memory_order_acquire)) {
    req.send_json(Json{{"ok", true}, {"same", true}, {"root", f}});
    return;
  }
  if (!force) {
    for (const RunningServer& other : running_servers()) {
      if (other.port == s.port || other.root.empty() || resolved(other.root) != resolved(folder)) continue;
      const std::string port = std::to_string(other.port);
      req.send_json(
          [&] {
            Json answer = said_error({"project_open_elsewhere", {{"port", other.port}},
                                      "This project is already open in another Montra window (port " + port + ")"});
            answer["other"] = "http://127.0.0.1:" + port + "/";
            return answer;
          }(),
          409);
      return;
    }
  }
  if (!may_restart(s, req)) return;
  req.send_json(Json{{"ok", true}, {"root", f}});
  start_restart(s, folder);
}

void post_restart(Handler& h, Request& req, const RoutePath&) {
  ServerState& s = h.state();
  req.discard_body();
  if (!may_restart(s, req)) return;
  req.send_json(Json{{"ok", true}});
  start_restart(s, current_root(s));
}

}  // namespace montra
