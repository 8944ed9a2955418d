/*
 * Sends real HTTP requests to a desk handler running on its own thread and checks the status,
 * headers and JSON that come back. Each test starts a DeskServer with its own project folder and
 * changes the server state directly, to stand for a project that is loading, ready or failed.
 * Until `ready` is set, routes that need the project answer 503; once it is set, paths that match
 * no route answer 404. Tests that depend on connection reuse send several requests through one
 * HttpClient.
 */
#include "desk/handler.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/text.h"
#include "desk/desk_env.h"
#include "desk/http_server.h"
#include "desk/request.h"
#include "desk/server_state.h"
#include "desk_server.h"
#include "fixtures/http_client.h"
#include "library/library.h"
#include "mcp/ui_bridge.h"
#include "project/store.h"

namespace montra {
namespace {

using test::HttpClient;
using test::HttpResponse;

namespace fs = std::filesystem;

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary, so the file is flushed and closed when this statement ends, before
  // a following request can read it.
  std::ofstream(path, std::ios::binary) << text;
}

using test::DeskServer;

Json json_of(const HttpResponse& r) { return parse_json(r.body); }

// Puts the language back to English even when a test leaves early. It does not remember the
// earlier language.
class LanguageGuard {
 public:
  ~LanguageGuard() { set_lang("en"); }
};

// `ready` is never set here, so the state stays as it is during loading. Even /api/nothing gets a
// 503, where a ready desk answers 404: readiness is checked before an unknown path is.
TEST(Handler, WhileLoadingProjectRoutesAnswer503WithTheScan) {
  DeskServer s("loading");
  struct Case {
    std::string method, target, body;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/library", ""},
      {"GET", "/font/x.ttf", ""},
      {"GET", "/help/ru/intro.md", ""},
      {"GET", "/thumb/0123456789abcdef.jpg", ""},
      {"GET", "/api/nothing", ""},
      {"PUT", "/api/state", R"({"cards":[]})"},
      {"POST", "/api/bump/0123456789abcdef", R"({"x":1})"},
      {"POST", "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"ping"})"},
  };
  // One connection: the bodies of POST and PUT must be consumed for the next request to parse.
  HttpClient c(s.port());
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method + " " + k.target);
    HttpResponse r = c.request(k.method, k.target, {}, k.body);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    Json j = json_of(r);
    EXPECT_EQ(j["loading"], true);
    EXPECT_EQ(j["ready"], false);
    // No library is in the state yet, so both scan counts are zero.
    EXPECT_EQ(j["scan"], Json::array({0, 0}));
    EXPECT_EQ(j["root"], s.root().string());
  }
  // Getting to another folder works while loading: project browsing and the restart are answered (the
  // restart with its refusal here, as this desk runs without the shell that could restart it).
  const std::vector<std::pair<Case, int>> answered = {
      {{"GET", "/api/projects", ""}, 200},
      {{"GET", "/api/fs", ""}, 200},
      {{"GET", "/api/fs_peek?path=/", ""}, 200},
      {{"POST", "/api/restart", ""}, 500},
      {{"POST", "/api/projects/open", R"({"path":"/nowhere/at/all"})"}, 400},
  };
  for (const auto& [k, status] : answered) {
    SCOPED_TRACE(k.method + " " + k.target);
    HttpResponse r = c.request(k.method, k.target, {}, k.body);
    EXPECT_EQ(r.status, status);
    // The 500 and 400 must come from the routes themselves; a `loading` key would mean the loading
    // answer was sent instead.
    EXPECT_FALSE(json_of(r).contains("loading"));
  }
}

// The page's poll hands it the window commands after the id it has run; only a poll with `ui` gets them
// and counts the window as open.
TEST(Handler, PollWithUiReceivesTheQueuedWindowCommands) {
  DeskServer s("poll");
  fs::create_directories(s.root() / "_montra");
  s.state().store = std::make_shared<Store>(s.root() / "_montra");
  s.state().ui = std::make_shared<UiBridge>();
  // Set last: the server thread is already running, and project routes open as soon as this is
  // true.
  s.state().ready.store(true);
  UiBridge& ui = *s.state().ui;
  // Ids count up from 1, so the command for card i has id i, and a poll with cmd=5 is owed 6 and
  // 7.
  for (int i = 1; i <= 7; ++i) ui.command("show_in_montra", Json{{"card", i}});

  auto ids = [](const HttpResponse& r) {
    std::vector<long> out;
    // The parsed answer needs a name: looping straight over a member of a temporary would leave
    // the loop reading a destroyed object.
    Json answer = json_of(r);
    for (const Json& c : answer["cmds"]) out.push_back(c["id"].get<long>());
    return out;
  };
  // A `ui` with an empty value counts the same as none. Both polls come before the window check,
  // which shows that neither of them marked it open.
  EXPECT_EQ(ids(s.get("/api/rev?cmd=5&ui=")), std::vector<long>{});
  EXPECT_EQ(ids(s.get("/api/rev?cmd=5")), std::vector<long>{});
  EXPECT_FALSE(ui.window_open());
  HttpResponse r = s.get("/api/rev?cmd=5&ui=1");
  EXPECT_EQ(ids(r), (std::vector<long>{6, 7}));
  EXPECT_EQ(json_of(r)["cmds"][0]["args"], Json({{"card", 6}}));
  EXPECT_TRUE(ui.window_open());
  // Without `cmd` the poll starts from the beginning and gets all seven, so handing commands out
  // does not remove them from the queue.
  EXPECT_EQ(ids(s.get("/api/rev?ui=1")).size(), 7u);
}

TEST(Handler, PingAndVersionAnswerWhileLoading) {
  DeskServer s("early");
  s.state().set_load_error(
      {"project_open_elsewhere", {{"port", 8765}}, "This project is already open in another Montra window"});
  HttpResponse ping = s.get("/api/ping");
  EXPECT_EQ(ping.status, 200);
  Json p = json_of(ping);
  // Comparing the whole object also catches an extra key. The load error is spread over three
  // keys, for message, code and arguments, and the title falls back to the folder name because
  // this project has no state.json.
  EXPECT_EQ(p, (Json{{"boot", 1700000000.25},
                     {"ready", false},
                     {"error", "This project is already open in another Montra window"},
                     {"root", s.root().string()},
                     {"title", "early"},
                     {"scan", Json::array({0, 0})},
                     {"error_code", "project_open_elsewhere"},
                     {"error_args", {{"port", 8765}}}}));

  HttpResponse version = s.get("/api/version");
  EXPECT_EQ(version.status, 200);
  Json v = json_of(version);
  EXPECT_EQ(v["version"], "1.5");
  EXPECT_EQ(v["running"], (Json{{"rev", "abc1234"}}));
  EXPECT_TRUE(v["disk"].is_object());
  EXPECT_EQ(v["started"], 1700000000.25);
}

TEST(Handler, PingTakesTheTitleFromTheProjectAndTheScanFromTheLibrary) {
  DeskServer s("trip");
  write_text(s.root() / "_montra" / "state.json", R"({"settings":{"title":"Поход на Эльбрус"}})");
  write_text(s.root() / "day1.jpg", "not really a photo");
  auto lib = std::make_shared<Library>(s.root(), s.root() / "_montra");
  s.state().lib.store(lib);
  // The library is in place but has not been scanned, so the counts are still zero.
  EXPECT_EQ(json_of(s.get("/api/ping"))["scan"], Json::array({0, 0}));
  lib->scan();
  HttpResponse r = s.get("/api/ping");
  // UTF-8 goes out as it is, not as \u escapes.
  EXPECT_NE(r.body.find("\"title\":\"Поход на Эльбрус\""), std::string::npos) << r.body;
  auto [done, total] = lib->scan_state();
  EXPECT_EQ(json_of(r)["scan"], Json::array({done, total}));
  // Without this check, a scan that found nothing would pass the comparison above with zeros on
  // both sides.
  EXPECT_GT(total, 0u);
  EXPECT_EQ(json_of(r)["error"], nullptr);
}

TEST(Handler, McpGetIs405WithAllowAndNoBody) {
  DeskServer s("mcp");
  for (bool ready : {false, true}) {
    // The answer is the same in both states, so a GET of /mcp is refused before readiness matters,
    // while a POST to it gets a 503 during loading.
    s.state().ready = ready;
    HttpClient c(s.port());
    for (const std::string method : {"GET", "HEAD"}) {
      SCOPED_TRACE(method + (ready ? " ready" : " loading"));
      HttpResponse r = c.request(method, "/mcp");
      EXPECT_EQ(r.status, 405);
      EXPECT_EQ(r.headers, (test::HeaderList{{"Allow", "POST"}, {"Content-Length", "0"}}));
      EXPECT_EQ(r.body, "");
    }
  }
}

TEST(Handler, DeskPageIsReadFromDiskOnEveryRequest) {
  DeskServer s("page");
  write_text(test::test_program_dir() / "ui.html", "<html>one</html>");
  HttpResponse first = s.get("/");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(first.header("Cache-Control"), "no-cache");
  EXPECT_EQ(first.body, "<html>one</html>");
  // The new text has another length, so a stale body or a stale Content-Length would both show up.
  write_text(test::test_program_dir() / "ui.html", "<html>two, longer</html>");
  EXPECT_EQ(s.get("/index.html").body, "<html>two, longer</html>");

  HttpClient c(s.port());
  HttpResponse get = c.request("GET", "/");
  HttpResponse head = c.request("HEAD", "/");
  EXPECT_EQ(head.headers, get.headers);
  EXPECT_EQ(head.body, "");
}

TEST(Handler, HeadOfA503HasTheLengthOfItsGet) {
  DeskServer s("head503");
  HttpClient c(s.port());
  HttpResponse get = c.request("GET", "/api/library");
  HttpResponse head = c.request("HEAD", "/api/library");
  EXPECT_EQ(head.status, 503);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(get.body.size()));
  EXPECT_EQ(head.body, "");
  // Reusing the connection proves that the HEAD reply carried no body: stray bytes would be read
  // as the start of this response.
  EXPECT_EQ(c.request("GET", "/api/ping").status, 200);
}

TEST(Handler, ForeignHostsAndOriginsAreRefused) {
  DeskServer s("guard");
  // Ready, so that a request that passes the guard reaches the routes and does not end in a 503.
  s.state().ready = true;
  const std::string port = std::to_string(s.port());
  struct Case {
    std::string method, target;
    test::HeaderList headers;
    int status;
    std::string error;
  };
  // The guard runs before routing: /mcp with a foreign host gives 403 and not its usual 405, while
  // POST /api/x from the desk's own origin gets through and ends in a plain 404. The port counts
  // too, so the right address with port 1 is refused.
  const std::vector<Case> cases = {
      {"GET", "/api/ping", {{"Host", "evil.example:" + port}}, 403, "forbidden host"},
      {"GET", "/api/ping", {{"Host", "127.0.0.1:1"}}, 403, "forbidden host"},
      {"GET", "/api/ping", {{"Host", "localhost:" + port}}, 200, ""},
      {"GET", "/mcp", {{"Host", "evil.example"}}, 403, "forbidden host"},
      {"POST", "/api/x", {{"Origin", "http://evil.example"}}, 403, "forbidden origin"},
      {"PUT", "/api/state", {{"Origin", "null"}}, 403, "forbidden origin"},
      // Another local web app is another origin.
      {"POST", "/api/x", {{"Origin", "http://localhost:3000"}}, 403, "forbidden origin"},
      {"POST", "/api/x", {{"Origin", "http://127.0.0.1:" + port}}, 404, "unknown"},
      // Nothing is served to another site's page, GETs with effects or not.
      {"GET", "/api/rev?ui=1", {{"Sec-Fetch-Site", "cross-site"}}, 403, "forbidden origin"},
      {"GET", "/asset_thumb?p=x.jpg", {{"Origin", "http://localhost:3000"}}, 403, "forbidden origin"},
      {"GET", "/api/ping", {{"Origin", "http://evil.example"}}, 403, "forbidden origin"},
      {"GET", "/api/ping", {{"Sec-Fetch-Site", "same-site"}}, 403, "forbidden origin"},
      {"GET", "/api/ping", {{"Sec-Fetch-Site", "same-origin"}}, 200, ""},
      // The page itself opens from a link anywhere (this server has no page file: 404, past the guard),
      // never inside another page.
      {"GET", "/", {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Dest", "document"}}, 404, "not found"},
      {"GET", "/", {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Dest", "iframe"}}, 403, "forbidden origin"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method + " " + k.target);
    HttpResponse r = test::http_request(s.port(), k.method, k.target, k.headers);
    EXPECT_EQ(r.status, k.status);
    // An empty error marks the cases where only the status is checked.
    if (!k.error.empty()) {
      EXPECT_EQ(json_of(r)["error"], k.error);
    }
  }
  HttpClient raw(s.port());
  // Written out by hand so that the request has no Host header at all, which is refused like a
  // wrong one.
  raw.send_raw("GET /api/ping HTTP/1.1\r\n\r\n");
  EXPECT_EQ(raw.read_response()->status, 403);
}

TEST(Handler, RequestsNeverSetTheProcessLanguage) {
  // Declared before the server and so destroyed after it: the language is restored once the server
  // thread has stopped.
  LanguageGuard restore;
  DeskServer s("lang");
  set_lang("en");
  s.get("/api/ping", {{"X-Lang", "ru"}});
  EXPECT_EQ(tl("ру", "en"), "en");
  // This route answers 503 here, so the loading answer is covered as well as the normal one.
  s.get("/api/library", {{"X-Lang", "de"}});
  EXPECT_EQ(tl("ру", "en"), "en");
  // Now the other way round, as a header asking for English could not show a change while the
  // process was already in English.
  set_lang("ru");
  s.get("/api/ping", {{"X-Lang", "en"}});
  EXPECT_EQ(tl("ру", "en"), "ру");
}

TEST(Handler, UnmatchedPathsWhenReady) {
  DeskServer s("ready");
  write_text(s.root() / "clip.jpg", "not really a photo");
  auto lib = std::make_shared<Library>(s.root(), s.root() / "_montra");
  lib->scan();
  // The next line reads the first item, so an empty library has to end the test here.
  ASSERT_FALSE(lib->order().empty());
  const std::string key = lib->items().begin()->first;
  s.state().lib.store(lib);
  s.state().ready = true;

  struct Case {
    std::string method, target;
    std::string error;
  };
  // For a GET, paths under /api say "unknown" and others "not found", unless the second segment is
  // the key of a library item, with or without an extension. The zero key names no item, so it
  // stays "not found". POST /api/ping is unknown because ping answers GET.
  const std::vector<Case> cases = {
      {"GET", "/api/nothing", "unknown"},
      {"GET", "/api", "unknown"},
      {"GET", "/favicon.ico", "not found"},
      {"GET", "/nothing/0000000000000000", "not found"},
      {"GET", "/nothing/" + key + ".jpg", "unknown"},  // a known key under an unknown first segment
      {"GET", "/nothing/" + key, "unknown"},
      {"POST", "/api/nothing", "unknown"},
      {"POST", "/api/ping", "unknown"},
      {"POST", "/whatever", "unknown"},
      {"PUT", "/api/other", "unknown"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method + " " + k.target);
    HttpResponse r = test::http_request(s.port(), k.method, k.target);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(json_of(r), (Json{{"error", k.error}}));
  }
  EXPECT_EQ(json_of(s.get("/api/ping"))["ready"], true);
}

TEST(Handler, UnsupportedMethod) {
  DeskServer s("methods");
  HttpResponse r = test::http_request(s.port(), "DELETE", "/api/state");
  // This desk is still loading, yet the answer is 501 and not 503: the method is turned down
  // before readiness or the path counts.
  EXPECT_EQ(r.status, 501);
}

}  // namespace
}  // namespace montra
