// The stdio bridge's answers: the local handshake, its two tools, and forwarding to a desk.

#include "mcp/bridge.h"

#include <gtest/gtest.h>

#include <sstream>

#include "fixtures/temp_dir.h"
#include "fixtures/tool_text.h"
#include "mcp/fake_desk.h"
#include "project/tools/tool_table.h"

namespace montra {
namespace {

using montra::test::FakeAnswer;
using montra::test::FakeDesk;
using montra::test::answer_text;

// A desk that answers every /mcp message with a result naming itself.
FakeDesk::McpHandler echo(std::string who) {
  // The name is captured by value because the handler lives on in the desk after this function
  // returns. The request's id is copied into the answer, as JSON-RPC requires for matching the
  // two.
  return [who](const std::string& body) {
    auto msg = Json::parse(body);
    return FakeAnswer{200,
                      dump_compact(Json{{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", {{"from", who}}}})};
  };
}

Json call(int id, const std::string& tool, Json args = Json::object()) {
  return Json{{"jsonrpc", "2.0"},
              {"id", id},
              {"method", "tools/call"},
              {"params", {{"name", tool}, {"arguments", args}}}};
}

// A missing isError counts as success, so a plain forwarded result passes. The answer must hold a
// result object, since value() works only on objects.
bool is_error(const Json& answer) { return answer["result"].value("isError", false); }

// Members are built in the order of declaration, so both desks must stand above the list that
// reads their ports.
class BridgeTest : public ::testing::Test {
 protected:
  FakeDesk altai{Json{{"ready", true}}, echo("altai")};
  FakeDesk rome{Json{{"ready", true}}, echo("rome")};
  // Rome stands first and carries 2000 against Altai's 1000, and the tests expect it wherever the
  // newest desk is used. Altai is therefore the desk to select when a test must tell a selection
  // from the default.
  std::vector<RunningServer> running{
      {rome.port(), "/home/u/Trips/Rome-2024", "Рим весной", 1, 2000, true},
      {altai.port(), "/home/u/Trips/Altai", "Алтай", 1, 1000, true},
  };
  // The list is read through this at each call, so a test that changes running also changes what
  // an existing bridge sees next.
  Bridge::ServerList list = [this] { return running; };

  // The call names a tool that the bridge does not answer itself, so it reaches a desk, and the
  // echo handler's result tells which one. No answer, or an error result without that field, gives
  // "?".
  std::string from(Bridge& b, int id = 7) {
    auto a = b.handle(call(id, "project_overview"));
    if (!a || !(*a)["result"].contains("from")) return "?";
    return (*a)["result"]["from"];
  }
};

TEST_F(BridgeTest, HandshakeIsAnsweredWithoutAnyDesk) {
  Bridge b(std::nullopt, [] { return std::vector<RunningServer>{}; });
  struct Case {
    Json params;
    // The first two versions are returned as asked for, while an unknown one and a missing one
    // both give 2025-06-18.
    std::string version;
  } cases[] = {{Json{{"protocolVersion", "2024-11-05"}}, "2024-11-05"},
               {Json{{"protocolVersion", "2025-11-25"}}, "2025-11-25"},
               {Json{{"protocolVersion", "1999-01-01"}}, "2025-06-18"},
               {Json::object(), "2025-06-18"}};
  for (const auto& c : cases) {
    auto a = b.handle(Json{{"jsonrpc", "2.0"}, {"id", "x"}, {"method", "initialize"}, {"params", c.params}});
    ASSERT_TRUE(a);
    // The id is a string here, and it must come back as a string.
    EXPECT_EQ((*a)["id"], "x");
    EXPECT_EQ((*a)["result"]["protocolVersion"], c.version) << c.params;
    EXPECT_EQ((*a)["result"]["serverInfo"]["name"], "montra");
    EXPECT_EQ((*a)["result"]["capabilities"], (Json{{"tools", {{"listChanged", false}}}}));
  }
  auto ping = b.handle(Json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "ping"}});
  EXPECT_EQ(*ping, (Json{{"jsonrpc", "2.0"}, {"id", 2}, {"result", Json::object()}}));
}

TEST_F(BridgeTest, LinesWithoutAnAnswer) {
  Bridge b(std::nullopt, list);
  // These are blank lines, text that is not JSON, JSON that is not an object, a message without an
  // id, and one whose id is null. The last one names a tool that would otherwise be forwarded, so
  // the empty request lists below show that a null id stops it before any desk is asked.
  for (std::string line :
       {"", "   ", "not json", "[1,2]", "42", R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
        R"({"jsonrpc":"2.0","id":null,"method":"tools/call","params":{"name":"list_clips"}})"})
    EXPECT_FALSE(b.handle_line(line)) << line;
  EXPECT_TRUE(altai.requests().empty());
  EXPECT_TRUE(rome.requests().empty());
}

TEST_F(BridgeTest, ForwardsTheLineUnchangedToTheNewestDesk) {
  Bridge b(std::nullopt, list);
  // The id stands before jsonrpc and the text holds Cyrillic letters, so a body that was parsed
  // and written out again could differ in key order or escaping.
  std::string line =
      R"(  {"id":5,"jsonrpc":"2.0","method":"tools/call","params":{"name":"list_clips","arguments":{"q":"горы"}}} )";
  auto a = b.handle_line(line);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (Json{{"jsonrpc", "2.0"}, {"id", 5}, {"result", {{"from", "rome"}}}}));
  auto reqs = rome.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/mcp");
  // Only the surrounding blanks may go: two in front and one behind, hence an offset of 2 and a
  // length shorter by 3.
  EXPECT_EQ(reqs[0].body, line.substr(2, line.size() - 3));
  // The line breaks on both sides make the search match a whole header line, so a longer port
  // number that begins with the same digits does not pass.
  EXPECT_NE(reqs[0].head.find("\r\nHost: 127.0.0.1:" + std::to_string(rome.port()) + "\r\n"),
            std::string::npos);
  EXPECT_NE(reqs[0].head.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  EXPECT_NE(reqs[0].head.find("\r\nAccept: application/json, text/event-stream\r\n"), std::string::npos);
  EXPECT_EQ(reqs[0].head.find("Origin"), std::string::npos);
}

TEST_F(BridgeTest, ToolsListPutsTheBridgeToolsBeforeTheTable) {
  // Listed from the shared table, so it works with no desk running and asks no desk.
  Bridge b(std::nullopt, [] { return std::vector<RunningServer>{}; });
  auto a = b.handle(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}});
  const Json& tools = (*a)["result"]["tools"];
  // The size is checked first and stops the test, because the lines below index into the array.
  ASSERT_EQ(tools.size(), tools_list().size() + 2);
  // The fixed total stands for 33 tools in the shared table plus the bridge's two. It has to be
  // changed by hand when a tool is added or removed, which the comparison above would not notice.
  EXPECT_EQ(tools.size(), 35u);
  EXPECT_EQ(tools[0]["name"], "montra_projects");
  EXPECT_EQ(tools[1]["name"], "montra_use_project");
  // The table's entries follow in their own order, moved by the two bridge tools: entry 0 of the
  // table is entry 2 here.
  for (size_t i = 0; i < tools_list().size(); ++i) EXPECT_EQ(tools[i + 2], tools_list()[i]);
  EXPECT_EQ(tools[1]["inputSchema"]["required"], Json::array({"project"}));
  EXPECT_FALSE(tools[0].contains("annotations"));
  EXPECT_FALSE(tools[1].contains("annotations"));
}

TEST_F(BridgeTest, UseProjectMatchesPortFolderOrTitle) {
  std::string altai_port = std::to_string(altai.port());
  struct Case {
    // A port may come as a number or as its text, and names match in part and without regard to
    // case, Cyrillic included. The word "trips" occurs in both folders, and the tie goes to Rome.
    Json project;
    std::string desk;
  } cases[] = {
      {Json(altai.port()), "altai"}, {Json(altai_port), "altai"}, {Json("ALTAI"), "altai"},
      {Json("алтай"), "altai"},      {Json("trips"), "rome"},     {Json("рим"), "rome"},
      {Json("Rome-2024"), "rome"},
  };
  for (const auto& c : cases) {
    // Each case gets a new bridge, or the desk selected by the case before could hide a failed
    // match.
    Bridge b(std::nullopt, list);
    auto a = b.handle(call(1, "montra_use_project", {{"project", c.project}}));
    ASSERT_FALSE(is_error(*a)) << c.project << answer_text(*a);
    // The tool's answer is JSON written as text inside the result, so it is parsed a second time.
    auto shown = Json::parse(answer_text(*a));
    EXPECT_EQ(shown["active"]["project"], c.desk == "altai" ? "Алтай" : "Рим весной") << c.project;
    // The answer only claims a selection; this call shows that later messages really go to that
    // desk.
    EXPECT_EQ(from(b), c.desk) << c.project;
  }
}

TEST_F(BridgeTest, UnknownProjectKeepsTheSelection) {
  // Altai is preselected because the fallback would be Rome. Only a selection that survived the
  // failed call can still give "altai".
  Bridge b(altai.port(), list);
  auto a = b.handle(call(1, "montra_use_project", {{"project", "peru"}}));
  EXPECT_TRUE(is_error(*a));
  EXPECT_EQ(answer_text(*a), "Error: no such running project");
  EXPECT_EQ(from(b), "altai");
}

TEST_F(BridgeTest, ProjectsShowsTheActiveAndEveryRunningDesk) {
  Bridge b(std::nullopt, list);
  // The desk that is not the default is chosen, so that active cannot match by falling back.
  b.handle(call(1, "montra_use_project", {{"project", altai.port()}}));
  auto a = b.handle(call(2, "montra_projects"));
  EXPECT_FALSE(is_error(*a));
  EXPECT_EQ(
      Json::parse(answer_text(*a)),
      (Json{{"active", {{"port", altai.port()}, {"project", "Алтай"}, {"folder", "/home/u/Trips/Altai"}}},
            {"running",
             {{{"port", rome.port()}, {"project", "Рим весной"}, {"folder", "/home/u/Trips/Rome-2024"}},
              {{"port", altai.port()}, {"project", "Алтай"}, {"folder", "/home/u/Trips/Altai"}}}}}));
  // One space of indentation, non-ASCII kept.
  EXPECT_NE(answer_text(*a).find("\n \"active\": {\n  \"port\""), std::string::npos);
  EXPECT_NE(answer_text(*a).find("Алтай"), std::string::npos);
}

TEST_F(BridgeTest, SelectedDeskThatClosedFallsBackToTheNewest) {
  Bridge b(std::nullopt, list);
  b.handle(call(1, "montra_use_project", {{"project", "altai"}}));
  EXPECT_EQ(from(b), "altai");
  // This takes Altai, the last entry, off the list while its fake desk goes on serving. The switch
  // to Rome therefore comes from reading the list again and not from a failed connection.
  running.pop_back();
  EXPECT_EQ(from(b), "rome");
}

TEST_F(BridgeTest, PortFromTheEnvironment) {
  struct Case {
    const char* value;
    // A null value leaves the variable unset. Blanks around a number are dropped, but a number
    // with letters behind it is refused whole: "87x" does not become 87.
    std::optional<int> port;
  } cases[] = {{nullptr, std::nullopt}, {"", std::nullopt}, {"  ", std::nullopt},
               {"8770", 8770},          {" 8771 ", 8771},   {"87x", std::nullopt}};
  for (const auto& c : cases) {
    test::ScopedEnv env("MONTRA_PORT", c.value);
    EXPECT_EQ(port_from_env(), c.port) << (c.value ? c.value : "(unset)");
  }
  {
    test::ScopedEnv env("MONTRA_PORT", std::to_string(altai.port()).c_str());
    Bridge b(port_from_env(), list);
    // Altai is not the newest desk, so this answer can only come from the port in the variable.
    EXPECT_EQ(from(b), "altai");
  }
  Bridge nobody(65000, list);  // a port with no running desk: the newest is used
  EXPECT_EQ(from(nobody), "rome");
}

TEST_F(BridgeTest, FailuresBecomeErrorResults) {
  Bridge none(std::nullopt, [] { return std::vector<RunningServer>{}; });
  auto a = none.handle(call(3, "project_overview"));
  EXPECT_TRUE(is_error(*a));
  EXPECT_EQ(answer_text(*a), "Montra is not running — open Montra with the film project and retry.");
  EXPECT_EQ((*a)["id"], 3);

  // One desk answers with an HTTP error while it loads, the other with status 200 and a body that
  // is not JSON. Both must reach the assistant as a tool result with isError and the request must
  // not go unanswered.
  FakeDesk loading(Json{{"ready", false}}, [](const std::string&) {
    return FakeAnswer{503, R"({"loading":true,"ready":false})"};
  });
  FakeDesk garbage(Json{{"ready", true}}, [](const std::string&) { return FakeAnswer{200, "<html>"}; });
  for (int port : {loading.port(), garbage.port()}) {
    Bridge b(std::nullopt, [port] { return std::vector<RunningServer>{{port, "/x", "x", 1, 1, true}}; });
    auto r = b.handle(call(4, "list_clips"));
    EXPECT_TRUE(is_error(*r)) << port;
    // Calling rfind with position 0 tests only the start of the text, so the wording after the
    // prefix is free to change.
    EXPECT_EQ(answer_text(*r).rfind("Error: ", 0), 0u) << answer_text(*r);
  }
  // A desk that went away between the registry check and the call.
  int gone_port;
  {
    FakeDesk gone(Json{{"ready", true}});
    // The port is read while the desk exists and outlives it, which leaves the list naming a desk
    // that is gone by the time of the call.
    gone_port = gone.port();
  }
  Bridge b(std::nullopt, [gone_port] {
    return std::vector<RunningServer>{{gone_port, "/x", "x", 1, 1, true}};
  });
  auto r = b.handle(call(5, "list_clips"));
  EXPECT_TRUE(is_error(*r));
  EXPECT_EQ(answer_text(*r).rfind("Error: ", 0), 0u);
}

TEST_F(BridgeTest, MainLoopWritesOneLinePerAnswer) {
  Bridge b(std::nullopt, list);
  // Four lines go in: a ping, an empty line, a notification and a tool call. Only the first and
  // the last get an answer.
  std::istringstream in(
      R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
      "\n\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"montra_projects"}})"
      "\n");
  // The memory stream sets the pointer and the size, and they can be relied on only after a flush
  // or a close. The stream is therefore closed before the text is copied, and the buffer is then
  // freed here, as its owner must do.
  char* buf = nullptr;
  size_t size = 0;
  std::FILE* out = ::open_memstream(&buf, &size);
  bridge(in, out, b);
  std::fclose(out);
  std::string text(buf, size);
  std::free(buf);
  std::istringstream lines(text);
  std::vector<Json> answers;
  // Each line must parse by itself. The answer of montra_projects carries indented text with line
  // breaks, so this also shows that those are escaped inside the JSON string.
  for (std::string line; std::getline(lines, line);) answers.push_back(Json::parse(line));
  ASSERT_EQ(answers.size(), 2u) << text;
  EXPECT_EQ(answers[0]["id"], 1);
  EXPECT_EQ(answers[1]["id"], 2);
  EXPECT_NE(text.find("Алтай"), std::string::npos);  // UTF-8 kept, not escaped
  EXPECT_EQ(text.back(), '\n');
}

}  // namespace
}  // namespace montra
