// The studio's workspace: guides, permissions, engine status, billing and the tools' environment.
// (Being filled in; the declarations in studio.h are the contract.)
#include "core/fs.h"
#include "core/process.h"
#include "studio/studio.h"

namespace montra {

namespace fs = std::filesystem;

void Studio::write_guides() { ensure_claude_settings(); }
void Studio::ensure_claude_settings() {
  if (!fs::exists(settings_path)) atomic_write(settings_path, "{\"permissions\": {\"defaultMode\": \"acceptEdits\"}}\n");
}
std::vector<std::string> Studio::source_deny() const { return {}; }
std::vector<fs::path> Studio::claude_dirs() const { return {root}; }
void Studio::write_media_index() {}

Json Studio::status(bool refresh) {
  std::lock_guard guard(lock_);
  if (refresh || !status_cache_) {
    Json st = Json::object();
    auto claude = find_claude(options.claude);
    st["found"] = claude.has_value();
    st["path"] = claude ? Json(claude->string()) : Json(nullptr);
    Json engines = Json::object();
    engines["claude"] = {{"found", claude.has_value()}, {"path", st["path"]}};
    auto codex = find_codex();
    engines["codex"] = {{"found", codex.has_value()}, {"path", codex ? Json(codex->string()) : Json(nullptr)}};
    st["engines"] = engines;
    status_cache_ = st;
  }
  Json st = *status_cache_;
  auto local = local_info ? local_info() : std::nullopt;
  st["engines"]["local"] = {{"found", local.has_value()},
                            {"path", nullptr},
                            {"version", local ? Json(local->model) : Json(nullptr)},
                            {"model", local ? Json(local->model) : Json(nullptr)},
                            {"logged_in", nullptr},
                            {"auth_method", nullptr}};
  Json info = run_info();
  st["running"] = info["running"];
  st["run_conv"] = info["conv"];
  st["run_vid"] = info["vid"];
  st["run_hint"] = info["hint"];
  st["studio"] = studio.string();
  st["default_allowed"] = DEFAULT_ALLOWED;
  st["settings_path"] = settings_path.string();
  return st;
}

void Studio::drop_status() {
  std::lock_guard guard(lock_);
  status_cache_.reset();
}

Json Studio::open_login_terminal(std::string_view) { return {{"error", "not available yet"}}; }
Json Studio::billing() const { return Json::object(); }
std::string Studio::key_mode(std::string_view) const { return options.allow_api_key ? "key" : "key"; }
Json Studio::set_billing(std::string_view, std::string_view) { return {{"error", "bad request"}}; }

std::vector<std::string> Studio::env(const std::optional<fs::path>& path) const {
  std::vector<std::string> out;
  std::string dirs;
  if (path) dirs = path->parent_path().string() + ":";
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (kv.starts_with("PATH=")) kv = "PATH=" + dirs + kv.substr(5);
    out.push_back(kv);
  }
  return out;
}

Json Studio::list_exports() const { return Json::array(); }

}  // namespace montra
