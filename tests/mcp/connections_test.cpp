// Connecting outside assistants: which executable starts the bridge on each system, where Claude
// Desktop keeps its file, the command a user copies for Claude Code, writing the Desktop entry (other
// servers kept, a backup left, a broken file untouched), registering with the real Claude Code
// command-line tool from npm, and the repair after the program moved.

#include "mcp/connections.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/fs.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/process.h"
#include "fixtures/temp_dir.h"

namespace montra {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::write_text;

// The path is only put together here and not checked, so a test that runs the tool must first make
// sure that it exists.
fs::path claude_bin() {
  return fs::path(MONTRA_TEST_SOURCE_DIR) / "tools/assistants/node_modules/.bin/claude";
}

// The map is captured by value, since the lookup outlives this call. A variable set to nothing
// gives an empty string and a missing one gives no value, a difference that the empty APPIMAGE
// case depends on.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(BridgeCommand, ChoiceOfExecutable) {
  // The path is joined in the same steps as the parts are named, and the fake file check below
  // answers yes for this path alone.
  const fs::path alias = fs::path("C:/Users/u/AppData/Local") / "Microsoft" / "WindowsApps" / "montra.exe";
  struct Case {
    const char* name;
    Platform platform;
    bool msix;
    std::map<std::string, std::string> env;
    bool alias_exists;
    fs::path want;
  };
  // The alias wins only when three things hold together: the platform is Windows, the program is
  // packaged, and the alias exists. The three cases after it each take one of them away and fall
  // back to the program's own path. An AppImage is named by its own file, unless the variable is
  // empty.
  const std::vector<Case> cases = {
      {"plain Linux", Platform::Linux, false, {}, false, "/opt/montra/bin/montra"},
      {"AppImage",
       Platform::Linux,
       false,
       {{"APPIMAGE", "/home/u/Montra.AppImage"}},
       false,
       "/home/u/Montra.AppImage"},
      {"empty APPIMAGE", Platform::Linux, false, {{"APPIMAGE", ""}}, false, "/opt/montra/bin/montra"},
      {"Store package with its alias",
       Platform::Windows,
       true,
       {{"LOCALAPPDATA", "C:/Users/u/AppData/Local"}},
       true,
       alias},
      {"Store package, alias missing",
       Platform::Windows,
       true,
       {{"LOCALAPPDATA", "C:/Users/u/AppData/Local"}},
       false,
       "/opt/montra/bin/montra"},
      {"not packaged",
       Platform::Windows,
       false,
       {{"LOCALAPPDATA", "C:/Users/u/AppData/Local"}},
       true,
       "/opt/montra/bin/montra"},
      {"package facts off Windows",
       Platform::Linux,
       true,
       {{"LOCALAPPDATA", "C:/Users/u/AppData/Local"}},
       true,
       "/opt/montra/bin/montra"},
  };
  for (const auto& c : cases) {
    BridgeFacts f;
    f.platform = c.platform;
    f.msix_packaged = c.msix;
    f.env = env_of(c.env);
    f.own_exe = "/opt/montra/bin/montra";
    // The lambda refers to the case of this turn of the loop, which is fine because the facts are
    // used and dropped within the same turn.
    f.exists = [&](const fs::path& p) { return c.alias_exists && p == alias; };
    const BridgeCommand b = bridge_command_for(f);
    EXPECT_EQ(b.exe, c.want) << c.name;
    EXPECT_EQ(b.args, std::vector<std::string>{"--mcp"}) << c.name;
  }
}

TEST(BridgeCommand, ThisProcessUsesAppImageWhenSet) {
  {
    // The variable is removed first, so that a value in the environment of the test run cannot
    // change the result. The block ends this override before the next one begins.
    ScopedEnv appimage("APPIMAGE", nullptr);
    EXPECT_EQ(bridge_command().exe, executable_path());
  }
  ScopedEnv appimage("APPIMAGE", "/home/u/Apps/Montra-x86_64.AppImage");
  EXPECT_EQ(bridge_command().exe, "/home/u/Apps/Montra-x86_64.AppImage");
}

TEST(DesktopConfig, PlacePerSystem) {
  const fs::path home = "/home/u";
  // Platform, variables and home are all passed in, so the paths of the three systems can be
  // checked on any one of them.
  EXPECT_EQ(desktop_config_for(Platform::MacOS, env_of({}), home),
            "/home/u/Library/Application Support/Claude/claude_desktop_config.json");
  EXPECT_EQ(desktop_config_for(Platform::Windows, env_of({{"APPDATA", "C:/Users/u/AppData/Roaming"}}), home),
            fs::path("C:/Users/u/AppData/Roaming") / "Claude" / "claude_desktop_config.json");
  EXPECT_EQ(desktop_config_for(Platform::Linux, env_of({{"XDG_CONFIG_HOME", "/cfg"}}), home),
            "/cfg/Claude/claude_desktop_config.json");
  // Without XDG_CONFIG_HOME the place falls back to .config under the home folder.
  EXPECT_EQ(desktop_config_for(Platform::Linux, env_of({}), home),
            "/home/u/.config/Claude/claude_desktop_config.json");
}

TEST(CodeCommand, QuotesOnlyWhatNeedsIt) {
  struct Case {
    fs::path exe;
    std::string want;
  };
  // The last path is /x/"q" $HOME/montra once C++ has read the literal. Inside double quotes the
  // shell still acts on a quote and a dollar sign, so both get a backslash, whereas a blank or an
  // apostrophe needs only the quotes around it.
  const std::vector<Case> cases = {
      {"/opt/montra/montra", "claude mcp add -s user montra -- /opt/montra/montra --mcp"},
      {"/home/u/My Apps/montra", "claude mcp add -s user montra -- \"/home/u/My Apps/montra\" --mcp"},
      {"/home/u/it's/montra", "claude mcp add -s user montra -- \"/home/u/it's/montra\" --mcp"},
      {"/x/\"q\" $HOME/montra", "claude mcp add -s user montra -- \"/x/\\\"q\\\" \\$HOME/montra\" --mcp"},
  };
  for (const auto& c : cases) EXPECT_EQ(code_command({c.exe, {"--mcp"}}), c.want) << c.exe;

  // What the user pastes reaches the program as the same two arguments.
  for (const auto& c : cases) {
    ProcessOptions o;
    // The text after "-- " is the program and its argument. The shell's printf repeats its format
    // for each argument, so every argument ends in a bar: a path split at its blank would show one
    // bar too many, and an unescaped $HOME would be expanded.
    o.argv = {"bash", "-c", "printf '%s|' " + c.want.substr(c.want.find("-- ") + 3)};
    EXPECT_EQ(run_process(o).out, c.exe.string() + "|--mcp|") << c.exe;
  }
}

// The environment points into a temporary folder for the whole test, so the user's real settings
// are neither read nor written. The folder is declared first because the paths below are built
// from it.
class Connections : public ::testing::Test {
 protected:
  test::TempDir tmp;
  ScopedEnv xdg{"XDG_CONFIG_HOME", (tmp / "config").c_str()};
  ScopedEnv claude_dir{"CLAUDE_CONFIG_DIR", (tmp / "claude").c_str()};
  // Without this variable the expected command is the test program's own path, which the tests
  // compare with executable_path().
  ScopedEnv appimage{"APPIMAGE", nullptr};
  fs::path config = tmp / "config" / "Claude" / "claude_desktop_config.json";
  std::vector<std::string> logged;
  std::function<void(const std::string&)> log = [this](const std::string& l) { logged.push_back(l); };

  static Json entry(const std::string& exe) { return {{"command", exe}, {"args", {"--mcp"}}}; }
};

TEST_F(Connections, DesktopKeepsOtherServersAndLeavesABackup) {
  // The temporary folder is still empty at this point, so Claude Desktop counts as not installed
  // until its file is written below.
  EXPECT_EQ(connect_status()["desktop_installed"], false);
  const Json before = {{"globalShortcut", "Ctrl+Space"},
                       {"mcpServers", {{"files", {{"command", "npx"}, {"args", {"fs-server", "/home"}}}}}}};
  write_text(config, before.dump(1));
  const Json st = connect_status();
  EXPECT_EQ(st["desktop_installed"], true);
  EXPECT_EQ(st["desktop_config"], config.string());
  // A file with other servers only makes Claude Desktop installed, not connected.
  EXPECT_EQ(st["desktop_connected"], false);

  EXPECT_EQ(connect_desktop(), Json({{"ok", true}, {"config", config.string()}}));
  const Json after = read_json_file(config);
  EXPECT_EQ(after["globalShortcut"], "Ctrl+Space");
  EXPECT_EQ(after["mcpServers"]["files"], before["mcpServers"]["files"]);
  EXPECT_EQ(after["mcpServers"]["montra"], entry(executable_path().string()));
  // The backup is compared as text and not as JSON: it must be the earlier file to the byte,
  // including its indentation.
  EXPECT_EQ(read_file(config.string() + ".bak"), before.dump(1));
  EXPECT_EQ(connect_status()["desktop_connected"], true);
  EXPECT_EQ(connect_status()["desktop_current"], true);
}

TEST_F(Connections, DesktopWithoutAFileGetsOne) {
  EXPECT_EQ(connect_desktop()["ok"], true);
  // The whole file is compared, so nothing besides the entry may be written into it.
  EXPECT_EQ(read_json_file(config), Json({{"mcpServers", {{"montra", entry(executable_path().string())}}}}));
  // There was no earlier file, so there is nothing to back up.
  EXPECT_FALSE(fs::exists(config.string() + ".bak"));
}

TEST_F(Connections, ABrokenDesktopFileIsLeftUntouched) {
  // The first text is not valid JSON; the second is valid but an array, which has no place for a
  // server entry.
  for (const std::string text : {"{\"mcpServers\": {", "[\"not an object\"]"}) {
    write_text(config, text);
    EXPECT_ANY_THROW(connect_desktop()) << text;
    EXPECT_EQ(read_file(config), text);
    // No backup either, so the refusal comes before anything is written.
    EXPECT_FALSE(fs::exists(config.string() + ".bak"));
    EXPECT_EQ(connect_status()["desktop_connected"], false);
  }
}

TEST_F(Connections, RefreshRewritesOnlyEntriesThatExist) {
  // Nothing connected: nothing is written, not even for Claude Code.
  EXPECT_TRUE(refresh_connections(claude_bin(), std::nullopt, log).empty());
  // A tool path was passed above, so the missing files show that the refresh went by the entries
  // it found and not by whether a tool was available.
  EXPECT_FALSE(fs::exists(config));
  EXPECT_FALSE(fs::exists(tmp / "claude" / ".claude.json"));
  EXPECT_TRUE(logged.empty());

  // Connected from the program's old place: the entry follows the program.
  write_text(config, Json({{"mcpServers", {{"montra", entry("/old/place/montra")}, {"x", 1}}}}).dump());
  // The returned names are the assistants whose entry was rewritten. The neighbour "x" is a bare
  // number and no proper server entry, yet it has to survive the rewrite.
  EXPECT_EQ(refresh_connections(std::nullopt, std::nullopt, log), std::vector<std::string>{"Claude Desktop"});
  EXPECT_EQ(read_json_file(config)["mcpServers"]["montra"], entry(executable_path().string()));
  EXPECT_EQ(read_json_file(config)["mcpServers"]["x"], 1);
  EXPECT_EQ(logged, std::vector<std::string>{"MCP: the path to Montra was updated in Claude Desktop"});

  // Current already: nothing to do.
  logged.clear();
  EXPECT_TRUE(refresh_connections(std::nullopt, std::nullopt, log).empty());
  EXPECT_TRUE(logged.empty());

  // A broken file is reported and left.
  write_text(config, "{oops");
  // The program's place changes here, so the empty result cannot be explained by an entry that is
  // already current.
  ScopedEnv moved("APPIMAGE", "/new/Montra.AppImage");
  EXPECT_TRUE(refresh_connections(std::nullopt, std::nullopt, log).empty());
  EXPECT_EQ(read_file(config), "{oops");
  EXPECT_TRUE(logged.empty());  // a broken file does not count as connected, so it is not touched
}

TEST_F(Connections, ClaudeCodeRegistersTheBridgeWithTheRealTool) {
  // This test runs the real tool, so a missing installation stops it here with the command that
  // mends it.
  ASSERT_TRUE(fs::exists(claude_bin()))
      << "the assistants' tools are missing: run scripts/npm-install tools/assistants";
  // A missing tool is reported as an error in the returned object and not thrown.
  EXPECT_EQ(connect_code(std::nullopt, std::nullopt), Json({{"error", "Claude Code not found"}}));
  EXPECT_EQ(connect_status()["code_connected"], false);

  // The rest of the test reads what this call registers, so a failure has to end it here.
  ASSERT_EQ(connect_code(claude_bin(), std::nullopt), Json({{"ok", true}}));
  const Json cfg = read_json_file(tmp / "claude" / ".claude.json");
  EXPECT_EQ(cfg["mcpServers"]["montra"]["command"], executable_path().string());
  EXPECT_EQ(cfg["mcpServers"]["montra"]["args"], Json({"--mcp"}));
  Json st = connect_status();
  EXPECT_EQ(st["code_connected"], true);
  EXPECT_EQ(st["code_current"], true);

  // Connecting again replaces the entry instead of failing on the existing one.
  EXPECT_EQ(connect_code(claude_bin(), std::nullopt), Json({{"ok", true}}));

  // After a move (here: the AppImage the program now runs from) the refresh registers the new place.
  ScopedEnv moved("APPIMAGE", "/home/u/Apps/Montra.AppImage");
  // The registered entry still names executable_path(), while the bridge command now gives the
  // AppImage, so the two no longer agree.
  EXPECT_EQ(connect_status()["code_current"], false);
  // Only Claude Code is named, because this test never created a Claude Desktop file.
  EXPECT_EQ(refresh_connections(claude_bin(), std::nullopt, log), std::vector<std::string>{"Claude Code"});
  EXPECT_EQ(read_json_file(tmp / "claude" / ".claude.json")["mcpServers"]["montra"]["command"],
            "/home/u/Apps/Montra.AppImage");
  EXPECT_EQ(connect_status()["code_current"], true);
  EXPECT_EQ(logged, std::vector<std::string>{"MCP: the path to Montra was updated in Claude Code"});
}

TEST_F(Connections, ClaudeCodeFailuresCarryTheToolsOwnWords) {
  const fs::path tool = tmp / "bin" / "claude";
  // The script fails only when its second argument is "add" and lets any other subcommand succeed.
  // The format x%.0s prints one x and none of its argument, so the 500 numbers from seq give 500
  // letters on the error output.
  write_text(tool,
             "#!/bin/sh\n[ \"$2\" = add ] || exit 0\necho \"$(printf 'x%.0s' $(seq 1 500))\" >&2\nexit 3\n");
  // The file was written as plain text and needs the execute right before it can be started.
  fs::permissions(tool, fs::perms::owner_all);
  const Json r = connect_code(tool, std::nullopt);
  // Of the 500 letters the message keeps the first 400, so a long complaint from the tool is cut.
  EXPECT_EQ(r["error"], std::string(400, 'x'));
  // This version fails without a word, so the message falls back to the exit code.
  write_text(tool, "#!/bin/sh\n[ \"$2\" = add ] || exit 0\nexit 4\n");
  EXPECT_EQ(connect_code(tool, std::nullopt), Json({{"error", "code 4"}}));
}

}  // namespace
}  // namespace montra
