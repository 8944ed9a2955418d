// The assistants' studio: engine status, sign-in, billing and permissions; the connections of outside
// assistants; the brief the page saves for them and the export folder.

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include "core/fs.h"
#include "core/json.h"
#include "core/process.h"
#include "core/text.h"
#include "desk/handler.h"
#include "desk/request.h"
#include "desk/routes.h"
#include "desk/server_state.h"
#include "mcp/connections.h"
#include "studio/studio.h"

namespace montra {

namespace {

namespace fs = std::filesystem;

std::string local_stamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// The Claude Code path the studio found, if any.
std::optional<fs::path> claude_path(Studio& studio) {
  const Json st = studio.status();
  const Json& path = get_or_null(st, "path");
  if (!path.is_string() || path.get<std::string>().empty()) return std::nullopt;
  return fs::path(path.get<std::string>());
}

}  // namespace

// ---- Engines: sign-in, billing, permissions (the status route is in routes_chat.cpp) ------------------

// POST /api/claude/login_terminal {engine}.
void post_claude_login_terminal(Handler& h, Request& req, const RoutePath&) {
  const Json body = req.json_body();
  const Json answer =
      h.state().studio->open_login_terminal(text_or(get_or_null(body, "engine"), "claude", Missing::Falsy));
  req.send_json(answer, answer.contains("error") ? 400 : 200);
}

// POST /api/claude/billing {engine, mode}: the studio status after the change.
void post_claude_billing(Handler& h, Request& req, const RoutePath&) {
  const Json body = req.json_body();
  Studio& studio = *h.state().studio;
  const Json answer =
      studio.set_billing(text_of(get_or_null(body, "engine")), text_of(get_or_null(body, "mode")));
  if (answer.contains("error")) return req.send_json(answer, 400);
  req.send_json(studio.status());
}

// POST /api/claude/settings_reset: Claude Code's permissions file written anew from the defaults.
void post_claude_settings_reset(Handler& h, Request& req, const RoutePath&) {
  req.discard_body();
  Studio& studio = *h.state().studio;
  std::error_code ec;
  fs::remove(studio.settings_path, ec);  // a missing file is fine
  studio.ensure_claude_settings();
  req.send_json(studio.status());
}

// ---- Outside assistants ----------------------------------------------------------------------------------

// GET /api/mcp_status.
void get_mcp_status(Handler&, Request& req, const RoutePath&) { req.send_json(connect_status()); }

// POST /api/mcp_connect {target}: "desktop" connects Claude Desktop, anything else Claude Code. The answer
// carries a fresh connection status, so the page redraws from it alone.
void post_mcp_connect(Handler& h, Request& req, const RoutePath&) {
  const Json body = req.json_body();
  Json result;
  try {
    if (text_of(get_or_null(body, "target")) == "desktop") {
      result = connect_desktop();
    } else {
      Studio& studio = *h.state().studio;
      const auto claude = claude_path(studio);
      result = connect_code(claude, claude ? std::optional(studio.env(claude)) : std::nullopt);
    }
  } catch (const std::exception& e) {
    result = {{"error", e.what()}};
  }
  const Json fresh = connect_status();
  for (const auto& [k, v] : fresh.items()) result[k] = v;
  req.send_json(result, result.contains("error") ? 400 : 200);
}

// ---- The brief and the export folder ----------------------------------------------------------------------

// POST /api/export {md, json}: the brief the assistants read, with dated copies of both files.
void post_export(Handler& h, Request& req, const RoutePath&) {
  const Json body = req.json_body();
  const fs::path work = h.state().work;
  const std::string md = text_of(get_or_null(body, "md"));
  const Json& json_member = get_or_null(body, "json");
  const std::string json = dump_indent1(json_member.is_null() ? Json::object() : json_member);
  const std::string stamp = local_stamp();
  atomic_write(work / "brief.md", md);
  atomic_write(work / "brief.json", json);
  atomic_write(work / "briefs" / ("brief-" + stamp + ".md"), md);
  atomic_write(work / "briefs" / ("brief-" + stamp + ".json"), json);
  req.send_json(
      {{"ok", true}, {"md", (work / "brief.md").string()}, {"json", (work / "brief.json").string()}});
}

// POST /api/open_folder: the export folder in the system's file manager.
void post_open_folder(Handler& h, Request& req, const RoutePath&) {
  const fs::path dir = h.state().studio->export_dir();
  std::string error;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    error = ec.message();
  } else {
    ProcessOptions o;
    o.argv = {"xdg-open", dir.string()};
    o.stdout_mode = o.stderr_mode = ProcessOptions::Out::Discard;
    if (spawn_detached(o, &error) < 0 && error.empty()) error = "xdg-open did not start";
  }
  if (!error.empty()) return req.send_json({{"error", error}, {"path", dir.string()}}, 500);
  req.send_json({{"ok", true}, {"path", dir.string()}});
}

}  // namespace montra
