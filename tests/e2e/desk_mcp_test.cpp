// The MCP endpoint over HTTP against the real server: batches, notifications, the Origin rule, and the
// poll that hands the page its window commands.

#include <gtest/gtest.h>

#include "core/json.h"
#include "e2e/desk_process.h"
#include "fixtures/tool_text.h"

namespace montra::test {
namespace {

// Starts a real desk for each test, sends JSON-RPC bodies to /mcp and checks the status, headers
// and parsed body that come back. SetUp() opens the desk first, because post() needs the bound
// `port`. The language test has a fixture without that SetUp(), since its project settings must be
// on disk before the desk starts. It reads the effect of a tool call back through /api/rev, the
// same address the last test polls for window commands.
class DeskMcp : public DeskTest {
 protected:
  void SetUp() override { open(); }

  HttpResponse post(const std::string& body, HeaderList headers = {}) {
    headers.push_back({"Content-Type", "application/json"});
    return http_request(port, "POST", "/mcp", headers, body);
  }
};

constexpr const char* INITIALIZED = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// A notification has no id and so gets no answer: two messages go in, one element comes out, still
// wrapped in an array.
TEST_F(DeskMcp, BatchOfANotificationAndToolsListAnswersOneElement) {
  auto r = post(std::string("[") + INITIALIZED + R"(,{"jsonrpc":"2.0","id":1,"method":"tools/list"}])");
  ASSERT_EQ(r.status, 200) << r.body;
  Json answer = Json::parse(r.body);
  ASSERT_TRUE(answer.is_array());
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0]["id"], 1);
  // Pins the number of tools, so adding or removing one means changing this figure too.
  EXPECT_EQ(answer[0]["result"]["tools"].size(), 33u);
}

TEST_F(DeskMcp, NotificationsAloneGetAnEmpty202) {
  // Both elements are built as std::string because the braced list needs one common type for
  // `body` to loop over.
  for (std::string body : {std::string(INITIALIZED), "[" + std::string(INITIALIZED) + "]"}) {
    auto r = post(body);
    EXPECT_EQ(r.status, 202) << body;
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("Content-Length"), "0");
  }
}

TEST_F(DeskMcp, AnswersOneMessageAndParseErrors) {
  auto ping = post(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
  EXPECT_EQ(ping.status, 200);
  // Compared as parsed JSON, so key order and spacing don't matter, while the id must come back as
  // the string it was sent as.
  EXPECT_EQ(Json::parse(ping.body), Json::parse(R"({"jsonrpc":"2.0","id":"p","result":{}})"));

  auto bad = post("{oops");
  EXPECT_EQ(bad.status, 400);
  // The id is null because none could be read from the broken body.
  EXPECT_EQ(Json::parse(bad.body),
            Json::parse(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"));

  auto call = post(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"project_overview"}})");
  ASSERT_EQ(call.status, 200);
  Json result = Json::parse(call.body)["result"];
  EXPECT_FALSE(result.contains("isError"));
  // The tool's answer is JSON inside a text block, hence the second parse. The canonical path
  // keeps the comparison valid when the temporary folder is reached through a symlink.
  EXPECT_EQ(Json::parse(result_text(result))["folder"], fs::canonical(trip).string());

  auto unknown = post(
      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"get_clip","arguments":{"clip":"x.mp4"}}})");
  // A tool that fails still answers with a `result`, marked by isError, and not with a JSON-RPC
  // `error`.
  Json failed = Json::parse(unknown.body)["result"];
  EXPECT_EQ(failed["isError"], true);
  EXPECT_EQ(result_text(failed), "Error: no clip “x.mp4”");
}

// An assistant's request names no language: it hears the one the user chose for the project, whatever
// language another page's requests speak in the meantime; a request that names one is answered in it.
class DeskMcpLanguage : public DeskTest {};

TEST_F(DeskMcpLanguage, AnAssistantHearsTheProjectsLanguage) {
  fs::create_directories(trip / "_montra");
  write_text(trip / "_montra" / "state.json", R"({"settings": {"uiLang": "ru"}})");
  open();
  // Makes the same change with the given headers, then reads how /api/rev describes it. That GET
  // names no language, so the wording reflects the one the change was made in.
  auto what_of_wishes = [&](HeaderList headers) {
    headers.push_back({"Content-Type", "application/json"});
    auto r = http_request(
        port, "POST", "/mcp", headers,
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"set_wishes","arguments":{"style":"calm"}}})");
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(http_request(port, "GET", "/api/rev").body)["what"].get<std::string>();
  };
  http_request(port, "GET", "/api/ping", {{"X-Lang", "en"}});  // a page in English elsewhere
  EXPECT_EQ(what_of_wishes({}), "пожелания к фильму");
  EXPECT_EQ(what_of_wishes({{"X-Lang", "en"}}), "film wishes");
  // The expected wording alternates between calls, so a description left over from the call before
  // could not pass.
  http_request(port, "GET", "/api/ping", {{"X-Lang", "en"}});
  EXPECT_EQ(what_of_wishes({}), "пожелания к фильму");
}

TEST_F(DeskMcp, OnlyTheDesksOwnOriginMayPost) {
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  EXPECT_EQ(post(ping, {{"Origin", "http://127.0.0.1:" + std::to_string(port)}}).status, 200);
  EXPECT_EQ(post(ping, {{"Origin", "http://localhost:" + std::to_string(port)}}).status, 200);
  // Near misses: a foreign site, a host that merely begins with localhost, the opaque "null",
  // another port (3000 is below the range random_base_port() draws from) and the right host with
  // no port.
  for (const char* origin : {"https://example.com", "http://localhost.example.com", "null", "http://localhost:3000",
                             "http://127.0.0.1"}) {
    auto r = post(ping, {{"Origin", origin}});
    EXPECT_EQ(r.status, 403) << origin;
    EXPECT_EQ(Json::parse(r.body)["error"], "forbidden origin") << origin;
  }
}

TEST_F(DeskMcp, GetAnswers405AndThePollCarriesNoCommandsYet) {
  auto get = http_request(port, "GET", "/mcp");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.header("Allow"), "POST");

  for (const char* target : {"/api/rev?cmd=0&ui=1", "/api/rev?cmd=0", "/api/rev?cmd=5&ui="}) {
    auto r = http_request(port, "GET", target);
    ASSERT_EQ(r.status, 200) << target;
    // The key has to be there as an empty array; a missing or null `cmds` would fail.
    EXPECT_EQ(Json::parse(r.body)["cmds"], Json::array()) << target;
  }
}

}  // namespace
}  // namespace montra::test
