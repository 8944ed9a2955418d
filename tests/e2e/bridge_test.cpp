// `montra --mcp` as an assistant starts it: a child process spoken to over standard input and output,
// finding the desks of the same user through the registry.

#include <gtest/gtest.h>

#include <sstream>

#include "core/fs.h"
#include "core/json.h"
#include "core/process.h"
#include "e2e/desk_process.h"
#include "fixtures/tool_text.h"

namespace montra::test {
namespace {

const char* const NOT_RUNNING = "Montra is not running — open Montra with the film project and retry.";

std::string rpc(int id, const std::string& method, Json params = Json::object()) {
  return dump_compact(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
}
std::string tool(int id, const std::string& name, Json args = Json::object()) {
  return rpc(id, "tools/call", {{"name", name}, {"arguments", args}});
}

class BridgeProcess : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path home = tmp / "home";

  void SetUp() override { fs::create_directories(home); }

  std::unique_ptr<DeskProcess> start_desk(const std::string& folder) {
    fs::create_directories(tmp / folder);
    auto d = std::make_unique<DeskProcess>(DeskProcess::Options{
        .args = {(tmp / folder).string(), "--port", std::to_string(random_base_port()), "--no-browser"},
        .home = home,
        .env = {},
        .path_env = std::nullopt});
    d->wait_opened();
    // The registry entry is written right after the project is ready.
    auto entry = home / ".config/editbay/servers" / (std::to_string(d->port()) + ".json");
    for (int i = 0; i < 500 && !fs::exists(entry); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return d;
  }

  // Runs the bridge on these input lines until its input ends; every output line parsed as JSON
  // (a line that is not JSON fails the test: the bridge's output is the protocol stream).
  std::vector<Json> run_bridge(const std::vector<std::string>& lines) {
    ProcessOptions o;
    o.argv = {MONTRA_EXE, "--mcp"};
    o.env_set["HOME"] = home.string();
    o.env_set["XDG_CONFIG_HOME"] = (home / ".config").string();
    o.env_set["XDG_DATA_HOME"] = (home / ".local/share").string();
    o.env_unset = {"MONTRA_PORT"};
    std::string in;
    for (auto& l : lines) in += l + "\n";
    o.stdin_data = in;
    o.timeout = std::chrono::seconds(60);
    auto r = run_process(o);
    EXPECT_TRUE(r.ok()) << r.err;
    std::vector<Json> out;
    std::istringstream s(r.out);
    for (std::string line; std::getline(s, line);) {
      auto j = try_parse_json(line);
      EXPECT_TRUE(j && j->is_object()) << "not a JSON line on the bridge's output: " << line;
      if (j) out.push_back(*j);
    }
    EXPECT_TRUE(r.out.empty() || r.out.back() == '\n');
    return out;
  }
};

TEST_F(BridgeProcess, TalksToTheRunningDeskAndSwitchesBetweenTwo) {
  auto first = start_desk("altai");
  auto second = start_desk("rome");
  auto out = run_bridge({
      rpc(1, "initialize", {{"protocolVersion", "2025-03-26"}}),
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
      rpc(2, "tools/list"),
      tool(3, "montra_projects"),
      tool(4, "project_overview"),
      tool(5, "montra_use_project", {{"project", first->port()}}),
      tool(6, "montra_use_project", {{"project", "ROM"}}),
  });
  ASSERT_EQ(out.size(), 6u);
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i]["id"], static_cast<int>(i) + 1);

  EXPECT_EQ(out[0]["result"]["protocolVersion"], "2025-03-26");
  EXPECT_EQ(out[0]["result"]["serverInfo"]["name"], "montra");

  auto& tools = out[1]["result"]["tools"];
  ASSERT_EQ(tools.size(), 35u);
  EXPECT_EQ(tools[0]["name"], "montra_projects");
  EXPECT_EQ(tools[1]["name"], "montra_use_project");

  auto projects = parse_json(answer_text(out[2]));
  EXPECT_EQ(projects["active"]["port"], second->port());
  EXPECT_EQ(projects["active"]["project"], "rome");
  EXPECT_EQ(projects["active"]["folder"], (tmp / "rome").string());
  ASSERT_EQ(projects["running"].size(), 2u);
  EXPECT_EQ(projects["running"][1]["port"], first->port());

  // The call went to the desk: whatever the desk answers, it is not the bridge's own "not running".
  ASSERT_TRUE(out[3]["result"]["content"].is_array()) << out[3];
  if (out[3]["result"].value("isError", false)) {
    EXPECT_NE(answer_text(out[3]), NOT_RUNNING);
  }

  EXPECT_EQ(parse_json(answer_text(out[4]))["active"]["port"], first->port());
  EXPECT_EQ(parse_json(answer_text(out[5]))["active"]["port"], second->port());
}

TEST_F(BridgeProcess, WithoutARunningDeskTheHandshakeWorksAndCallsSayNotRunning) {
  {
    // A desk that has ended leaves its registry entry behind; the bridge must pass over it.
    auto desk = start_desk("trip");
    desk->interrupt();
    desk->finish();
  }
  ASSERT_FALSE(fs::is_empty(home / ".config/editbay/servers"));
  auto out = run_bridge({
      rpc(1, "initialize"),
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
      rpc(2, "tools/list"),
      tool(3, "list_clips"),
      tool(4, "montra_projects"),
  });
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0]["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(out[1]["result"]["tools"].size(), 35u);
  EXPECT_EQ(out[1]["result"]["tools"][0]["name"], "montra_projects");
  EXPECT_EQ(out[2]["result"]["isError"], true);
  EXPECT_EQ(answer_text(out[2]), NOT_RUNNING);
  EXPECT_EQ(parse_json(answer_text(out[3])), (Json{{"active", nullptr}, {"running", Json::array()}}));
}

}  // namespace
}  // namespace montra::test
