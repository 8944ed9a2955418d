// The studio's routes through the real binary, with the real Claude Code and Codex command-line tools
// from npm on its search path: engine status, connecting Claude Code and Claude Desktop, billing,
// resetting the permissions, saving the brief, opening the export folder, the sign-in terminal's answer
// in the page's language, and the repair of connections that point at an old place of the program.

#include <gtest/gtest.h>

#include <string>

#include "core/fs.h"
#include "core/json.h"
#include "core/process.h"
#include "e2e/desk_process.h"

namespace montra::test {
namespace {

fs::path assistants_bin() { return fs::path(MONTRA_TEST_SOURCE_DIR) / "tools/assistants/node_modules/.bin"; }

class DeskStudio : public DeskTest {
 protected:
  fs::path bin = tmp / "bin";
  fs::path opened = tmp / "opened.txt";

  DeskStudio() {
    // The file manager: notes which folder it was asked to open.
    fs::create_directories(bin);
    write_text(bin / "xdg-open", "#!/bin/sh\necho \"$1\" > '" + opened.string() + "'\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  }

  std::string search_path() const {
    return bin.string() + ":" + assistants_bin().string() + ":/usr/bin:/bin";
  }

  void start() {
    ASSERT_TRUE(fs::exists(assistants_bin() / "claude"))
        << "the assistants' tools are missing: run scripts/npm-install tools/assistants";
    fs::create_directories(home / ".codex");
    desk = std::make_unique<DeskProcess>(DeskProcess::Options{
        .args = {trip.string(), "--port", std::to_string(random_base_port()), "--no-browser"},
        .home = home,
        .env = {{"CODEX_HOME", (home / ".codex").string()}, {"APPIMAGE", ""}},
        .path_env = search_path()});
    auto ping = desk->wait_opened();
    ASSERT_EQ(ping["ready"], true) << desk->output();
    port = desk->port();
  }

  Json get(const std::string& target, int want = 200) {
    auto r = http_request(port, "GET", target);
    EXPECT_EQ(r.status, want) << target << ": " << r.body;
    return Json::parse(r.body);
  }
  Json post(const std::string& target, const std::string& body, int want = 200,
            const std::string& lang = "en") {
    auto r =
        http_request(port, "POST", target, {{"Content-Type", "application/json"}, {"X-Lang", lang}}, body);
    EXPECT_EQ(r.status, want) << target << ": " << r.body;
    return Json::parse(r.body);
  }

  // Runs the real Claude Code tool the way the user's own shell would, under the test's home.
  ProcessResult claude(std::vector<std::string> args) {
    ProcessOptions o;
    o.argv = {(assistants_bin() / "claude").string()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env_set = {{"HOME", home.string()}, {"CLAUDE_CONFIG_DIR", (home / ".claude").string()}};
    o.timeout = std::chrono::seconds(60);
    return run_process(o);
  }
};

TEST_F(DeskStudio, EngineStatusAndConnections) {
  start();
  const Json st = get("/api/claude/status?refresh=1");
  EXPECT_EQ(st["found"], true);
  EXPECT_EQ(st["path"], (assistants_bin() / "claude").string());
  EXPECT_EQ(st["version"], "2.1.348 (Claude Code)");
  EXPECT_EQ(st["logged_in"], false);
  EXPECT_EQ(st["engines"]["codex"]["version"], "codex-cli 0.177.3");
  EXPECT_EQ(st["settings_path"], (trip / "_montra" / "studio" / "claude-settings.json").string());
  EXPECT_TRUE(fs::exists(trip / "_montra" / "studio" / "EDITBAY.md"));
  EXPECT_TRUE(fs::exists(trip / "_montra" / "studio" / "skills" / "cuts.md"));
  // The opening log names the tool once the project is open (the probes run after that).
  const auto line = desk->wait_line("Claude Code: ");
  ASSERT_TRUE(line) << desk->output();
  EXPECT_NE(line->find("Claude Code: " + (assistants_bin() / "claude").string() + " (2.1.348 (Claude Code))"),
            std::string::npos)
      << *line;

  Json mcp = get("/api/mcp_status");
  EXPECT_EQ(mcp["code_connected"], false);
  EXPECT_EQ(mcp["desktop_connected"], false);
  EXPECT_EQ(mcp["code_command"], std::string("claude mcp add -s user montra -- ") + MONTRA_EXE + " --mcp");

  // Claude Code, through its own command, under the desk's environment.
  Json code = post("/api/mcp_connect", R"({"target": "code"})");
  EXPECT_EQ(code["ok"], true);
  EXPECT_EQ(code["code_connected"], true);
  EXPECT_EQ(code["code_current"], true);
  const Json user_cfg = read_json_file(home / ".claude" / ".claude.json");
  EXPECT_EQ(user_cfg["mcpServers"]["montra"]["command"], MONTRA_EXE);

  // Claude Desktop: a broken file fails with the parse error and stays; a good one gains the entry.
  const fs::path desktop = home / ".config" / "Claude" / "claude_desktop_config.json";
  write_text(desktop, "{\"mcpServers\": ");
  Json bad = post("/api/mcp_connect", R"({"target": "desktop"})", 400);
  EXPECT_FALSE(text_of(bad["error"]).empty());
  EXPECT_EQ(bad["desktop_connected"], false);
  EXPECT_EQ(read_file(desktop), "{\"mcpServers\": ");
  write_text(desktop, R"({"mcpServers": {"other": {"command": "x"}}})");
  Json good = post("/api/mcp_connect", R"({"target": "desktop"})");
  EXPECT_EQ(good["config"], desktop.string());
  EXPECT_EQ(good["desktop_current"], true);
  EXPECT_EQ(read_json_file(desktop)["mcpServers"]["other"]["command"], "x");
  EXPECT_TRUE(fs::exists(desktop.string() + ".bak"));
}

TEST_F(DeskStudio, BillingPermissionsBriefAndFolders) {
  start();
  Json st = post("/api/claude/billing", R"({"engine": "claude", "mode": "sub"})");
  EXPECT_EQ(st["engines"]["claude"]["key_mode"], "sub");
  EXPECT_EQ(st["engines"]["claude"]["key_chosen"], true);
  EXPECT_EQ(read_json_file(home / ".config" / "editbay" / "billing.json"), Json({{"claude", "sub"}}));
  EXPECT_EQ(post("/api/claude/billing", R"({"engine": "claude", "mode": "free"})", 400),
            Json({{"error", "bad request"}}));

  const fs::path settings = trip / "_montra" / "studio" / "claude-settings.json";
  write_text(settings, R"({"permissions": {"defaultMode": "bypassPermissions"}})");
  st = post("/api/claude/settings_reset", "");
  EXPECT_EQ(read_json_file(settings)["permissions"]["defaultMode"], "default");
  EXPECT_EQ(st["settings_dirs"][0], trip.string());

  const Json saved =
      post("/api/export", R"({"md": "# Brief\n- ★ day1.mp4", "json": {"mode": "strict", "ё": 1}})");
  EXPECT_EQ(saved["ok"], true);
  EXPECT_EQ(saved["md"], (trip / "_montra" / "brief.md").string());
  EXPECT_EQ(read_file(trip / "_montra" / "brief.md"), "# Brief\n- ★ day1.mp4");
  EXPECT_EQ(read_file(trip / "_montra" / "brief.json"), "{\n \"mode\": \"strict\",\n \"ё\": 1\n}");
  int copies = 0;
  for (const auto& e : fs::directory_iterator(trip / "_montra" / "briefs")) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name.starts_with("brief-")) << name;
    ++copies;
  }
  EXPECT_EQ(copies, 2);

  const Json folder = post("/api/open_folder", "");
  EXPECT_EQ(folder, Json({{"ok", true}, {"path", (trip / "_montra" / "export").string()}}));
  EXPECT_TRUE(fs::is_directory(trip / "_montra" / "export"));
  for (int i = 0; i < 400 && !fs::exists(opened); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(read_file(opened), (trip / "_montra" / "export").string() + "\n");

  // No terminal on this machine's path: the answer says what to run, as a code the page words.
  EXPECT_EQ(post("/api/claude/login_terminal", R"({"engine": "claude"})", 400, "ru"),
            Json({{"error", "No terminal found — open one yourself and run: claude auth login"},
                  {"code", "login_no_terminal"},
                  {"args", {{"command", "claude auth login"}}}}));
  EXPECT_EQ(post("/api/claude/login_terminal", R"({"engine": "codex"})", 400, "en"),
            Json({{"error", "No terminal found — open one yourself and run: codex login"},
                  {"code", "login_no_terminal"},
                  {"args", {{"command", "codex login"}}}}));
  EXPECT_EQ(post("/api/claude/xyz", "{}", 404), Json({{"error", "unknown"}}));
}

TEST_F(DeskStudio, OpeningRepairsConnectionsToAnOldPlace) {
  ASSERT_TRUE(claude({"mcp", "add", "-s", "user", "montra", "--", "/old/place/montra", "--mcp"}).ok());
  const fs::path desktop = home / ".config" / "Claude" / "claude_desktop_config.json";
  write_text(desktop, R"({"mcpServers": {"montra": {"command": "/old/place/montra", "args": ["--mcp"]}}})");
  start();
  ASSERT_TRUE(desk->wait_line("MCP: the path to Montra was updated in Claude Desktop, Claude Code")) << desk->output();
  EXPECT_EQ(read_json_file(desktop)["mcpServers"]["montra"]["command"], MONTRA_EXE);
  EXPECT_EQ(read_json_file(home / ".claude" / ".claude.json")["mcpServers"]["montra"]["command"], MONTRA_EXE);
  EXPECT_EQ(get("/api/mcp_status")["code_current"], true);
}

}  // namespace
}  // namespace montra::test
