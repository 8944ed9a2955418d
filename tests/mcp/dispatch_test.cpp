// One JSON-RPC message in, one answer (or none) out, and the HTTP bodies of the endpoint.

#include "mcp/dispatch.h"

#include <gtest/gtest.h>

namespace montra {
namespace {

// Shared by the whole test binary and raised by calls in other tests, so a test that checks it
// must set it to zero first.
int contexts_built = 0;
// Hands out a null context and counts how often it is asked. A call to a real tool therefore ends
// in a fixed error, and a test can tell whether dispatch wanted a project at all.
const CtxFactory no_project = [] {
  ++contexts_built;
  return std::shared_ptr<Ctx>();
};

// For messages that must be answered. A missing answer is recorded as a failure together with the
// message text, and a null Json is returned so that the test goes on to its other cases.
Json call(const Json& message) {
  auto a = dispatch(message, no_project);
  EXPECT_TRUE(a.has_value()) << message.dump();
  return a.value_or(Json());
}

TEST(Dispatch, InitializeAnswersTheClientsVersionWhenAcceptedElseThePreferredOne) {
  struct Case {
    Json params;
    std::string version;
  };
  // Four versions are echoed back. An unknown version, a number in place of a string and a missing
  // key all fall back to 2025-06-18. That fallback is not the newest accepted one: 2025-11-25 is
  // echoed when asked for.
  const std::vector<Case> cases = {
      {{{"protocolVersion", "2024-11-05"}}, "2024-11-05"},
      {{{"protocolVersion", "2025-03-26"}}, "2025-03-26"},
      {{{"protocolVersion", "2025-06-18"}}, "2025-06-18"},
      {{{"protocolVersion", "2025-11-25"}}, "2025-11-25"},
      {{{"protocolVersion", "2099-01-01"}}, "2025-06-18"},
      {{{"protocolVersion", 20241105}}, "2025-06-18"},
      {Json::object(), "2025-06-18"},
  };
  for (const Case& c : cases) {
    Json a = call({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", c.params}});
    EXPECT_EQ(a["result"]["protocolVersion"], c.version) << c.params.dump();
  }
  // Here params is absent altogether, and the id is a string, which must come back as a string.
  Json a = call({{"jsonrpc", "2.0"}, {"id", "init"}, {"method", "initialize"}});
  EXPECT_EQ(a["jsonrpc"], "2.0");
  EXPECT_EQ(a["id"], "init");
  const Json& r = a["result"];
  EXPECT_EQ(r["protocolVersion"], "2025-06-18");
  EXPECT_EQ(r["capabilities"], Json::parse(R"({"tools":{"listChanged":false}})"));
  EXPECT_EQ(r["serverInfo"], Json::parse(R"({"name":"montra","title":"Montra","version":"1.0"})"));
  // Searching backwards from position 0 can match only at the start, so this is a prefix check;
  // the rest of the instructions may change freely.
  EXPECT_EQ(r["instructions"].get<std::string>().rfind(
                "Montra is the user's video-editing desk for a travel film. ", 0),
            0u);
}

TEST(Dispatch, AnswersByMethod) {
  struct Case {
    Json message;
    Json expected;  // the whole answer
  };
  // The factory has no project to give, so a tool that exists fails on its context.
  const Json not_open =
      Json::parse(R"({"content":[{"type":"text","text":"Error: the project is not open"}],"isError":true})");
  // Only an unknown method produces a JSON-RPC error object. Tool failures travel inside a normal
  // result with isError set. The tool name is checked before the context: "nope" is reported as
  // unknown even though the factory has no project. Null arguments behave like absent ones, and
  // the numeric name 7 is printed as it stands.
  const std::vector<Case> cases = {
      {Json::parse(R"({"jsonrpc":"2.0","id":7,"method":"ping"})"),
       Json::parse(R"({"jsonrpc":"2.0","id":7,"result":{}})")},
      {Json::parse(R"({"jsonrpc":"2.0","id":2,"method":"resources/list","params":{}})"),
       Json::parse(
           R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Method not found: resources/list"}})")},
      {Json::parse(
           R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"nope","arguments":{}}})"),
       Json::parse(
           R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"Error: unknown tool nope"}],"isError":true}})")},
      {Json::parse(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"get_storyboard"}})"),
       Json{{"jsonrpc", "2.0"}, {"id", 4}, {"result", not_open}}},
      {Json::parse(
           R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"list_notes","arguments":null}})"),
       Json{{"jsonrpc", "2.0"}, {"id", 5}, {"result", not_open}}},
      // Bad params: no tool name at all, or params that are not an object.
      {Json::parse(R"({"jsonrpc":"2.0","id":6,"method":"tools/call"})"),
       Json::parse(
           R"({"jsonrpc":"2.0","id":6,"result":{"content":[{"type":"text","text":"Error: unknown tool "}],"isError":true}})")},
      {Json::parse(R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":[1]})"),
       Json::parse(
           R"({"jsonrpc":"2.0","id":8,"result":{"content":[{"type":"text","text":"Error: unknown tool "}],"isError":true}})")},
      {Json::parse(R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":7}})"),
       Json::parse(
           R"({"jsonrpc":"2.0","id":9,"result":{"content":[{"type":"text","text":"Error: unknown tool 7"}],"isError":true}})")},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.message), c.expected) << c.message.dump();
}

TEST(Dispatch, ToolsListSendsTheWholeTable) {
  Json a = call(Json::parse(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
  // The exact count is pinned here and again in the batch test below, so adding or removing a tool
  // means changing both.
  ASSERT_EQ(a["result"]["tools"].size(), 33u);
  EXPECT_EQ(a["result"]["tools"], tools_list());
  EXPECT_FALSE(a["result"].contains("nextCursor"));
}

TEST(Dispatch, NotificationsGetNoAnswer) {
  // Cleared because calls in earlier tests may have raised it.
  contexts_built = 0;
  // A missing id and a null id both make a message a notification, even when its method is
  // unknown. The tools/call entry names a tool but must not get as far as asking for a context,
  // which the counter shows after the loop. An empty array and a bare number get no answer either.
  for (const char* text :
       {R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
        R"({"jsonrpc":"2.0","id":null,"method":"ping"})", R"({"jsonrpc":"2.0","method":"no/such/method"})",
        R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"render","arguments":{"kind":"final"}}})",
        "[]", "5"})
    EXPECT_FALSE(dispatch(Json::parse(text), no_project).has_value()) << text;
  EXPECT_EQ(contexts_built, 0);
}

TEST(McpBody, ParseErrorsBatchesAndNotifications) {
  struct Case {
    std::string body;
    int status;
    std::string answer;  // compact JSON or ""
  };
  // Only text that does not parse gives 400. When nothing needs an answer the status is 202 with
  // an empty body, whether the input was empty, one notification or a batch of them. In the last
  // case three messages give two answers, in request order, with the notification leaving no gap.
  const std::vector<Case> cases = {
      {"{not json", 400, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {"", 202, ""},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, ""},
      {R"([{"jsonrpc":"2.0","method":"notifications/initialized"},{"jsonrpc":"2.0","method":"x"}])", 202, ""},
      {"[]", 202, ""},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", 200, R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {R"([{"jsonrpc":"2.0","method":"notifications/initialized"},{"jsonrpc":"2.0","id":"a","method":"ping"},)"
       R"({"jsonrpc":"2.0","id":"b","method":"nope"}])",
       200,
       R"([{"jsonrpc":"2.0","id":"a","result":{}},)"
       R"({"jsonrpc":"2.0","id":"b","error":{"code":-32601,"message":"Method not found: nope"}}])"},
  };
  for (const Case& c : cases) {
    McpHttpAnswer a = answer_mcp_body(c.body, no_project);
    EXPECT_EQ(a.status, c.status) << c.body;
    // The bodies are compared as text, so the key order jsonrpc, id, then result or error is part
    // of what is checked.
    EXPECT_EQ(a.body, c.answer) << c.body;
  }
}

TEST(McpBody, BatchWithToolsListAnswersOneElement) {
  McpHttpAnswer a = answer_mcp_body(
      R"([{"jsonrpc":"2.0","method":"notifications/initialized"},{"jsonrpc":"2.0","id":2,"method":"tools/list"}])",
      no_project);
  // Stops the test here on another status, since parsing an empty body on the next line would
  // throw.
  ASSERT_EQ(a.status, 200);
  Json list = Json::parse(a.body);
  ASSERT_TRUE(list.is_array());
  // A batch is answered with an array even when just one of its messages has an answer.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], 2);
  EXPECT_EQ(list[0]["result"]["tools"].size(), 33u);
}

}  // namespace
}  // namespace montra
