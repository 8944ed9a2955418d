#pragma once
// Connecting outside assistants to the project's tools through the stdio bridge (`montra --mcp`): the
// entry in Claude Desktop's configuration file, the registration with Claude Code through its own
// command, the state of both for the page, and the repair of entries that point at an old location of
// the program after an update. Nothing is ever connected that the user did not connect.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/paths.h"

namespace montra {

// The executable and arguments that start the bridge.
struct BridgeCommand {
  std::filesystem::path exe;
  std::vector<std::string> args;
  bool operator==(const BridgeCommand&) const = default;
};

// What the choice of the bridge executable depends on, gathered by the caller so that the rule itself
// can be tested for every system.
struct BridgeFacts {
  Platform platform = Platform::Linux;
  bool msix_packaged = false;  // Windows: the process has a package identity (Microsoft Store install)
  EnvLookup env;               // LOCALAPPDATA, APPIMAGE
  std::filesystem::path own_exe;
  std::function<bool(const std::filesystem::path&)> exists;
};

// The bridge command for these facts: on Windows from a Store package the execution alias
// `%LOCALAPPDATA%\Microsoft\WindowsApps\montra.exe` when it exists (it survives updates, the package
// folder does not); else the AppImage file named by APPIMAGE (the mounted path changes on every run);
// else the program's own executable. The arguments are always `--mcp`. Pure.
BridgeCommand bridge_command_for(const BridgeFacts& facts);
// The same for this process.
BridgeCommand bridge_command();

// Claude Desktop's configuration file `claude_desktop_config.json`: in
// "~/Library/Application Support/Claude" on macOS, in "%APPDATA%\Claude" on Windows, elsewhere in
// "$XDG_CONFIG_HOME/Claude" (or "~/.config/Claude"). Pure.
std::filesystem::path desktop_config_for(Platform platform, const EnvLookup& env,
                                         const std::filesystem::path& home);
std::filesystem::path desktop_config();
// Claude Code's user configuration `.claude.json`: in $CLAUDE_CONFIG_DIR, else in the home folder.
std::filesystem::path claude_code_config();

// The command line a user can run to connect Claude Code: "claude mcp add -s user montra -- " and the
// bridge command. An argument with a blank or a quote is written in double quotes, with the characters
// that are special there escaped, so that the line pastes into a shell as the same arguments. Pure.
std::string code_command(const BridgeCommand& bridge);

// The state for the page: desktop_installed (the configuration folder exists), desktop_config (the file),
// desktop_connected (it has mcpServers.montra), desktop_current (that entry starts the current bridge),
// code_connected and code_current (the same for Claude Code's user configuration) and code_command. A
// missing or unreadable file counts as not connected. Any thread.
Json connect_status();

// Writes mcpServers.montra = {command, args} into Claude Desktop's file, keeping everything else; the
// previous file is kept as `claude_desktop_config.json.bak`. A file that is not a JSON object throws
// JsonError (or std::runtime_error) and is left exactly as it was, without a backup. {ok: true, config}.
Json connect_desktop();

// Registers the bridge with Claude Code at `claude` (its earlier entry removed first), each command with a
// 30-second limit and `env`. {ok: true}, or {error} with the tool's own message (at most 400
// characters), or {error: "Claude Code not found"} without a path.
Json connect_code(const std::optional<std::filesystem::path>& claude,
                  const std::optional<std::vector<std::string>>& env);

// After a project opens: entries that exist but start an old bridge command are rewritten (Claude
// Desktop) or registered again (Claude Code, when its path is known). Answers what was updated
// ("Claude Desktop", "Claude Code") and logs it through `log`. Never creates an entry, never throws.
std::vector<std::string> refresh_connections(const std::optional<std::filesystem::path>& claude,
                                             const std::optional<std::vector<std::string>>& env,
                                             const std::function<void(const std::string&)>& log);

}  // namespace montra
