/*
 * Chooses the per-user folders from the platform, environment lookup and home folder passed in,
 * and the program's own folders from the real environment and the disk. program_dir and source_dir
 * both depend on packaged_build. Nothing is cached, so each call sees the environment as it is
 * then.
 */
#include "core/paths.h"

#include <cstdlib>
#include <system_error>

#include "core/fs.h"

#ifndef MONTRA_DATA_DIR
#define MONTRA_DATA_DIR ""
#endif
#ifndef MONTRA_SOURCE_DIR
#define MONTRA_SOURCE_DIR ""
#endif

namespace montra {

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise.
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

namespace {
// A variable set to "" counts as unset; otherwise the folder would become a path relative to the
// working directory.
std::optional<std::string> non_empty(const EnvLookup& env, std::string_view name) {
  auto v = env(name);
  if (v && !v->empty()) return v;
  return std::nullopt;
}
}  // namespace

fs::path config_dir_for(Platform platform, const EnvLookup& env, const fs::path& home, bool packaged_app) {
  switch (platform) {
    case Platform::MacOS:
      if (packaged_app) return home / "Library" / "Application Support" / "Editbay";
      // An unpackaged macOS run leaves the switch here and shares the XDG rule with Linux.
      break;
    case Platform::Windows: {
      auto appdata = non_empty(env, "APPDATA");
      return (appdata ? fs::path(*appdata) : home) / "Editbay";
    }
    case Platform::Linux:
      break;
  }
  auto xdg = non_empty(env, "XDG_CONFIG_HOME");
  return (xdg ? fs::path(*xdg) : home / ".config") / "editbay";
}

fs::path data_dir_for(Platform platform, const EnvLookup& env, const fs::path& home) {
  switch (platform) {
    case Platform::MacOS:
      return home / "Library" / "Application Support" / "Editbay";
    case Platform::Windows: {
      auto local = non_empty(env, "LOCALAPPDATA");
      return (local ? fs::path(*local) : home) / "Montra";
    }
    case Platform::Linux:
      break;
  }
  auto xdg = non_empty(env, "XDG_DATA_HOME");
  return (xdg ? fs::path(*xdg) : home / ".local" / "share") / "montra";
}

namespace {
fs::path installed_share() {
  auto exe = executable_path();
  if (exe.empty()) return {};
  // Two levels up from the file: /usr/bin/x gives /usr/share/montra.
  return exe.parent_path().parent_path() / "share" / "montra";
}
}  // namespace

bool packaged_build() {
  // Being set is enough here, even to an empty value, whereas program_dir takes the variable only
  // when it holds text.
  if (std::getenv("MONTRA_DATA_DIR")) return false;
  std::error_code ec;
  auto share = installed_share();
  // With the error code, a folder that cannot be examined counts as absent instead of throwing.
  return !share.empty() && fs::is_directory(share, ec);
}

fs::path program_dir() {
  if (const char* d = std::getenv("MONTRA_DATA_DIR"); d && *d) return fs::path(d);
  if (packaged_build()) return installed_share();
  return fs::path(MONTRA_DATA_DIR);
}

fs::path source_dir() {
  if (packaged_build()) return {};
  return fs::path(MONTRA_SOURCE_DIR);
}

}  // namespace montra
