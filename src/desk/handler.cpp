#include "desk/handler.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "core/crypto.h"
#include "core/said.h"
#include "core/fs.h"
#include "core/guarded.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "desk/project.h"
#include "desk/request.h"
#include "desk/routes.h"
#include "desk/server_state.h"
#include "library/library.h"
#include "project/store.h"

namespace montra {

namespace {

constexpr std::string_view VERSION = "1.5";

Json error_json(std::string_view text) { return Json{{"error", text}}; }

// The window posts JSON-RPC to /mcp; a browser that opens the address gets told which method works.
void get_mcp(Handler&, Request& req, const RoutePath&) {
  req.send_empty(405, {{"Allow", "POST"}, {"Content-Length", "0"}});
}

// The page loads nothing from outside the desk and no other page may frame it: what an assistant
// writes into the chat, or a name from the footage, cannot fetch from another site or run a script
// that is not the page's own (its one inline script, allowed by its digest).
std::string page_policy(std::string_view page) {
  std::string scripts;
  for (size_t at = page.find("<script"); at != std::string_view::npos; at = page.find("<script", at)) {
    const size_t open_end = page.find('>', at);
    if (open_end == std::string_view::npos) break;
    const size_t close = page.find("</script>", open_end);
    if (close == std::string_view::npos) break;
    const std::string_view tag = page.substr(at, open_end - at);
    if (tag.find(" src=") == std::string_view::npos) {
      const std::string_view code = page.substr(open_end + 1, close - open_end - 1);
      scripts += " 'sha256-" + base64(sha256(code)) + "'";
    }
    at = close;
  }
  return "default-src 'self'; script-src 'self'" + scripts +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; media-src 'self' blob:; "
         "font-src 'self' data:; connect-src 'self'; worker-src 'self' blob:; frame-src 'self'; "
         "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
}

// Read from disk on every request, so a changed page takes effect on reload; its policy is worked out
// again only when the file changed.
void get_desk_page(Handler&, Request& req, const RoutePath&) {
  struct Page {
    std::optional<double> mtime;
    std::optional<uintmax_t> size;
    std::string policy;
  };
  static Guarded<Page> cached;
  const fs::path file = program_dir() / "ui.html";
  std::error_code ec;
  const auto mtime = mtime_of(file);
  const auto size = fs::file_size(file, ec);
  const std::string policy = cached.with([&](Page& p) {
    if (p.policy.empty() || p.mtime != mtime || p.size != size)
      if (const auto text = read_file(file)) p = Page{mtime, size, page_policy(*text)};
    return p.policy;
  });
  req.send_file(file, "text/html; charset=utf-8", false, {},
                {{"Content-Security-Policy", policy}, {"X-Frame-Options", "DENY"},
                 {"X-Content-Type-Options", "nosniff"}, {"Referrer-Policy", "no-referrer"}});
}

// A page opened in the browser's own window or tab, not a request made by a page for its content.
bool top_level_navigation(const Request& req) {
  auto dest = req.header("Sec-Fetch-Dest");
  return !dest || *dest == "document";
}

void get_ping(Handler& h, Request& req, const RoutePath&) { req.send_json(h.ping()); }

void get_version(Handler& h, Request& req, const RoutePath&) { req.send_json(h.version()); }

}  // namespace

const std::vector<Route>& route_table() {
  static const std::vector<Route> table = {
      // ---- Answered whatever the loading state. ----
      {Verb::Get, Match::Prefix, "mcp", "", false, get_mcp},
      {Verb::Get, Match::Prefix, "", "", false, get_desk_page},
      {Verb::Get, Match::Prefix, "index.html", "", false, get_desk_page},
      {Verb::Get, Match::Name, "api", "ping", false, get_ping},
      {Verb::Get, Match::Name, "api", "version", false, get_version},
      {Verb::Get, Match::Name, "api", "projects", false, get_projects},
      {Verb::Get, Match::Name, "api", "fs", false, get_fs},
      {Verb::Get, Match::Name, "api", "fs_peek", false, get_fs_peek},
      {Verb::Post, Match::Exact, "api", "projects/pick", false, post_projects_pick},
      {Verb::Post, Match::Exact, "api", "projects/open", false, post_projects_open},
      {Verb::Post, Match::Exact, "api", "restart", false, post_restart},

      // ---- Project routes: only once the project is open. ----
      {Verb::Get, Match::Name, "api", "state", true, get_state},
      {Verb::Get, Match::Name, "api", "rev", true, get_rev},
      {Verb::Get, Match::Name, "api", "claude_cut", true, get_claude_cut},
      {Verb::Get, Match::Name, "api", "history", true, get_history},
      {Verb::Get, Match::Name, "api", "history_point", true, get_history_point},
      {Verb::Get, Match::Name, "api", "library", true, get_library},
      {Verb::Get, Match::Name, "api", "progress", true, get_progress},
      {Verb::Get, Match::Name, "api", "transcript", true, get_transcript},
      {Verb::Get, Match::Name, "api", "versions", true, get_versions},
      {Verb::Get, Match::Name, "api", "renders", true, get_renders},
      {Verb::Get, Match::Name, "api", "render_progress", true, get_render_progress},
      {Verb::Get, Match::Name, "api", "music", true, get_music},
      {Verb::Get, Match::Name, "api", "fonts", true, get_fonts},
      {Verb::Get, Match::Name, "api", "help", true, get_help_index},
      {Verb::Get, Match::Name, "api", "fflog", true, get_fflog},
      {Verb::Get, Match::Name, "api", "audio_info", true, get_audio_info},
      {Verb::Get, Match::Name, "api", "audio_peaks", true, get_audio_peaks},
      {Verb::Get, Match::Name, "api", "asset_info", true, get_asset_info},
      {Verb::Get, Match::Name, "api", "analysis", true, get_analysis},
      {Verb::Get, Match::Name, "api", "analysis_status", true, get_analysis_status},
      {Verb::Get, Match::Exact, "api", "claude/status", true, get_claude_status},
      {Verb::Get, Match::Exact, "api", "claude/convs", true, get_claude_convs},
      {Verb::Get, Match::Exact, "api", "claude/log", true, get_claude_log},
      {Verb::Get, Match::Name, "api", "llm", true, get_llm},
      {Verb::Get, Match::Name, "api", "llm_log", true, get_llm_log},
      {Verb::Get, Match::Exact, "api", "mcp_status", true, get_mcp_status},
      {Verb::Get, Match::Prefix, "font", "", true, get_font},
      {Verb::Get, Match::Prefix, "analysis_frame", "", true, get_analysis_frame},
      {Verb::Get, Match::Prefix, "help", "", true, get_help},
      {Verb::Get, Match::Prefix, "audio", "", true, get_audio},
      {Verb::Get, Match::Prefix, "asset", "", true, get_asset},
      {Verb::Get, Match::Prefix, "asset_thumb", "", true, get_asset_thumb},
      {Verb::Get, Match::Prefix, "render", "", true, get_render},
      {Verb::Get, Match::Item, "thumb", "", true, get_thumb},
      {Verb::Get, Match::Item, "sprite", "", true, get_sprite},
      {Verb::Get, Match::Item, "video", "", true, get_video},
      {Verb::Get, Match::Item, "orig", "", true, get_orig},
      {Verb::Post, Match::Name, "api", "bump", true, post_bump},
      {Verb::Post, Match::Exact, "api", "audio/loudness", true, post_audio_loudness},
      {Verb::Post, Match::Exact, "api", "audio/import", true, post_audio_import},
      {Verb::Post, Match::ExactQuery, "api", "audio/upload", true, post_audio_upload, STATE_BODY_CAP},
      {Verb::Post, Match::Exact, "api", "fonts/install", true, post_fonts_install},
      {Verb::Post, Match::Exact, "api", "versions/snapshot", true, post_version_snapshot},
      {Verb::Post, Match::Name, "api", "versions", true, post_version_label},
      {Verb::Post, Match::Exact, "api", "render_builtin", true, post_render_builtin},
      {Verb::Post, Match::Exact, "api", "render_builtin/stop", true, post_render_builtin_stop},
      {Verb::Post, Match::Exact, "api", "export/timeline", true, post_export_timeline},
      {Verb::Post, Match::Exact, "api", "analysis/start", true, post_analysis_start},
      {Verb::Post, Match::Exact, "api", "analysis/stop", true, post_analysis_stop},
      {Verb::Post, Match::Exact, "api", "analysis/config", true, post_analysis_config},
      {Verb::Post, Match::Exact, "api", "analysis/install_speech", true, post_analysis_install_speech},
      {Verb::Post, Match::Exact, "api", "claude/send", true, post_claude_send},
      {Verb::Post, Match::Exact, "api", "claude/stop", true, post_claude_stop},
      {Verb::Post, Match::Exact, "api", "claude/new", true, post_claude_new},
      {Verb::Post, Match::Exact, "api", "claude/rename", true, post_claude_rename},
      {Verb::Post, Match::Exact, "api", "search_expand", true, post_search_expand},
      {Verb::Post, Match::Exact, "api", "llm/download", true, post_llm_download},
      {Verb::Post, Match::Exact, "api", "llm/start", true, post_llm_start},
      {Verb::Post, Match::Exact, "api", "llm/delete", true, post_llm_delete},
      {Verb::Post, Match::Exact, "api", "llm/stop", true, post_llm_stop},
      {Verb::Post, Match::Exact, "api", "llm/cancel", true, post_llm_cancel},
      {Verb::Post, Match::Exact, "api", "claude/login_terminal", true, post_claude_login_terminal},
      {Verb::Post, Match::Exact, "api", "claude/billing", true, post_claude_billing},
      {Verb::Post, Match::Exact, "api", "claude/settings_reset", true, post_claude_settings_reset},
      {Verb::Post, Match::Exact, "api", "mcp_connect", true, post_mcp_connect},
      {Verb::Post, Match::Exact, "api", "export", true, post_export},
      {Verb::Post, Match::Exact, "api", "open_folder", true, post_open_folder},
      {Verb::Post, Match::Exact, "mcp", "", true, post_mcp},
      {Verb::Put, Match::Exact, "api", "state", true, put_state, STATE_BODY_CAP},
      // GET /api/… names first (an unknown name gives 404 "unknown"), then the file routes
      // (font, analysis_frame, help, audio, asset, asset_thumb, render) as Match::Prefix, then the item
      // routes (thumb, sprite, video, orig) as Match::Item. POST routes by name; PUT api/state as
      // Match::Exact.
  };
  return table;
}

const Route* Handler::find_route(Verb verb, const RoutePath& path) const {
  for (const Route& r : route_table()) {
    if (r.verb != verb || r.head != path.head) continue;
    switch (r.match) {
      case Match::Prefix:
      case Match::Item:
        return &r;
      case Match::Name:
        if (path.segments.size() >= 2 && path.segments[1] == r.name) return &r;
        break;
      case Match::Exact:
      case Match::ExactQuery: {
        std::string rest;
        for (size_t i = 1; i < path.segments.size(); ++i) {
          if (i > 1) rest += '/';
          rest += path.segments[i];
        }
        // POST paths are raw, so a query stays on the last segment.
        if (r.match == Match::ExactQuery) rest = rest.substr(0, rest.find('?'));
        if (rest == r.name) return &r;
        break;
      }
    }
  }
  return nullptr;
}

void Handler::serve(Request& req) {
  // 127.0.0.1 is open to every account of the machine; only the one that runs the desk may use it.
  // Refused before anything else is looked at, so another account learns nothing and starts nothing.
  if (req.peer_uid() != owner_) {
    refuse_account(req);
    return;
  }
  // Another site's page reaches 127.0.0.1 only under its own host name (DNS rebinding) or with its
  // own Origin; both are refused before the request can change anything, the language included.
  auto host = req.header("Host");
  if (!host || !host_allowed(*host, req.local_port())) {
    req.send_json(error_json("forbidden host"), 403);
    return;
  }
  std::string_view method = req.method();
  Verb verb;
  if (method == "GET" || method == "HEAD") {
    verb = Verb::Get;
  } else if (method == "POST") {
    verb = Verb::Post;
  } else if (method == "PUT") {
    verb = Verb::Put;
  } else {
    req.send_json(error_json("unsupported method"), 501);
    return;
  }
  RoutePath path = verb == Verb::Get ? route_path_get(req.target()) : route_path_raw(req.target());
  const Route* route = find_route(verb, path);
  // Nothing is served to another site's page or another local web app: not the media (whose names a
  // page could guess), not the routes that start ffmpeg or write files, not the answers that tell what
  // the footage is. Clients that are no browser page (the bridge, scripts, assistants) send no
  // Sec-Fetch-Site and are the owner's own. The desk page itself opens from a link anywhere, as a
  // page of its own: it cannot be framed.
  if (!req.from_desk_page() && !(route && route->fn == get_desk_page && top_level_navigation(req))) {
    if (verb != Verb::Get) req.limit_body(0);
    req.send_json(error_json("forbidden origin"), 403);
    return;
  }

  // The answer speaks the request's own language. A request that names none (an assistant, a script)
  // hears the one the user chose for the project; work that goes on after an answer keeps the language
  // of the request that started it. No request sets another's language.
  std::optional<LangScope> speaks;
  if (auto l = req.header("X-Lang"))
    speaks.emplace(*l);
  else if (auto l = project_lang())
    speaks.emplace(*l);

  if (verb != Verb::Get) {
    const uint64_t cap = route ? route->max_body : BODY_CAP;
    req.limit_body(cap);
    if (req.announced_body() > cap) {
      req.send_json(said_error({"body_too_large", {{"mb", cap >> 20}},
                                "request body larger than " + std::to_string(cap >> 20) + " MB"}),
                    413);
      return;
    }
  }
  if (route && !route->needs_ready) {
    run_route(*route, req, path);
    return;
  }
  if (!state_.ready.load(std::memory_order_acquire)) {
    send_loading(req);
    return;
  }
  if (route && (route->match != Match::Item || known_key(path.key))) {
    run_route(*route, req, path);
    return;
  }
  not_found(verb, req, path);
}

void Handler::run_route(const Route& route, Request& req, const RoutePath& path) {
  try {
    route.fn(*this, req, path);
  } catch (const BadRequest& e) {
    // A route that has begun its answer cannot take it back; the frame then closes the connection.
    if (req.answered()) throw;
    req.send_json(error_json(e.what()), 400);
  }
}

std::optional<std::string> Handler::project_lang() {
  if (!state_.ready.load()) return std::nullopt;
  const std::shared_ptr<Store> store = state_.store;
  if (!store) return std::nullopt;
  const long rev = store->rev();
  std::optional<SeenLang> known = seen_lang_.with([&](const SeenLang& seen) -> std::optional<SeenLang> {
    if (seen.store == store.get() && seen.rev == rev) return seen;
    return std::nullopt;
  });
  if (known) return known->lang;
  SeenLang now{store.get(), rev, std::nullopt};
  try {
    if (auto doc = store->read()) {
      const Json& ui = get_or_null(get_or_null(*doc, "settings"), "uiLang");
      if (ui == "en" || ui == "ru") now.lang = ui.get<std::string>();
    }
  } catch (const std::exception&) {
    // An unreadable document names no language; the load error says the rest.
  }
  seen_lang_.with([&](SeenLang& seen) { seen = now; });
  return now.lang;
}

void Handler::refuse_account(Request& req) {
  // Said in the log once a minute at most: another account must not be able to flood it.
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  auto last = last_refusal_log_.load(std::memory_order_relaxed);
  if (now - last > std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::minutes(1)).count() &&
      last_refusal_log_.compare_exchange_strong(last, now)) {
    const auto uid = req.peer_uid();
    log("Refused a request from another local account" +
        (uid ? " (uid " + std::to_string(*uid) + ")" : std::string(" (owner unknown)")) +
        ": only the account that runs Montra may use it");
  }
  if (req.method() == "POST" || req.method() == "PUT") req.limit_body(0);
  req.send_json(error_json("forbidden user"), 403);
}

void Handler::not_found(Verb verb, Request& req, const RoutePath& path) const {
  bool unknown = verb != Verb::Get || path.head == "api" || known_key(path.key);
  req.send_json(error_json(unknown ? "unknown" : "not found"), 404);
}

bool Handler::known_key(std::string_view key) const {
  if (key.empty() || !state_.ready.load(std::memory_order_acquire)) return false;
  auto lib = state_.lib.load(std::memory_order_acquire);
  return lib && lib->find(key) != nullptr;
}

Json Handler::ping() const {
  const std::string title = state_.root.empty() ? std::string() : project_name(state_.root);
  Json scan = Json::array({0, 0});
  if (auto lib = state_.lib.load(std::memory_order_acquire)) {
    auto [done, total] = lib->scan_state();
    scan = Json::array({done, total});
  }
  auto error = state_.load_error();
  Json out{{"boot", state_.boot},
           {"ready", state_.ready.load(std::memory_order_acquire)},
           {"error", nullptr},
           {"root", state_.root},
           {"title", title},
           {"scan", scan}};
  if (error) put_said(out, "error", *error);
  return out;
}

Json Handler::version() const {
  return Json{
      {"version", VERSION}, {"running", state_.code}, {"disk", code_stamp()}, {"started", state_.boot}};
}

void Handler::send_loading(Request& req) const {
  if (req.method() == "POST" || req.method() == "PUT") req.discard_body();
  Json answer = ping();
  answer["loading"] = true;
  req.send_json(answer, 503);
}

}  // namespace montra
