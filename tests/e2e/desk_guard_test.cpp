// The desk against hostile and careless input, through the real binary: paths that lead out of their
// folders, other local web apps, nesting and sizes meant to exhaust it, connections that never finish,
// documents the tools cannot read, a base kept across a restart, and file names ffmpeg or JSON would
// misread.

#include <gtest/gtest.h>
#include <csignal>
#include <fstream>
#include <memory>
#include <set>
#include <thread>

#include "core/fs.h"
#include "core/json.h"
#include "e2e/desk_process.h"
#include "fixtures/tool_text.h"

namespace montra::test {
namespace {

void picture(const fs::path& file, const std::string& colour) {
  ffmpeg({"-f", "lavfi", "-i", "color=" + colour + ":size=64x64", "-frames:v", "1", "-update", "1", file.string()});
}

class DeskGuard : public DeskTest {
 protected:
  std::string own_origin() const { return "http://127.0.0.1:" + std::to_string(port); }

  HttpResponse put_state(const std::string& body, HeaderList headers = {}) {
    return http_request(port, "PUT", "/api/state", headers, body);
  }
  long state_rev() { return std::stol(http_request(port, "GET", "/api/state").header("X-State-Rev").value()); }

  // One tools/call; the result object (content, isError).
  Json tool(const std::string& name, Json args = Json::object()) {
    Json rpc{{"jsonrpc", "2.0"},
             {"id", 1},
             {"method", "tools/call"},
             {"params", {{"name", name}, {"arguments", std::move(args)}}}};
    auto r = http_request(port, "POST", "/mcp", {{"Content-Type", "application/json"}}, dump_compact(rpc));
    if (r.status != 200) throw std::runtime_error("tools/call " + name + ": " + std::to_string(r.status) + " " + r.body);
    return Json::parse(r.body)["result"];
  }

  Json library() { return Json::parse(http_request(port, "GET", "/api/library").body)["items"]; }
  Json item(const std::string& name) {
    for (auto& i : library())
      if (i["name"] == name) return i;
    throw std::runtime_error("no item " + name);
  }
  // The thumbnail's bytes once it has been made.
  std::string thumb(const std::string& key) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < until) {
      auto r = http_request(port, "GET", "/thumb/" + key + ".jpg");
      if (r.status == 200) return r.body;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    throw std::runtime_error("no thumbnail for " + key + "\n" + desk->output());
  }
  bool alive() { return http_request(port, "GET", "/api/ping").status == 200; }
};

TEST_F(DeskGuard, FilesOutsideTheirFoldersAreNeverServed) {
  picture(trip / "lake.jpg", "green");
  // A link to a file of the project is footage; a link out of the folder is not, whatever its name.
  fs::create_symlink(trip / "lake.jpg", trip / "lake-again.jpg");
  fs::create_symlink("/etc/passwd", trip / "x.jpg");
  fs::create_symlink("/etc/hostname", trip / "y.mp4");
  open();

  std::set<std::string> names;
  for (auto& i : library()) names.insert(i["name"].get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{"lake.jpg", "lake-again.jpg"}));
  EXPECT_TRUE(desk->wait_line("x.jpg — a link to a file outside the project folder")) << desk->output();
  EXPECT_EQ(http_request(port, "GET", "/orig/" + item("lake-again.jpg")["key"].get<std::string>()).status, 200);

  // A decoded separator in a font's name would name any file on disk.
  for (const char* target : {"/font/%2Fetc%2Fpasswd", "/font/..%2F..%2F..%2F..%2F..%2Fetc%2Fpasswd",
                             "/font/%2e%2e", "/font/a%00.ttf"}) {
    auto r = http_request(port, "GET", target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body.find("root:"), std::string::npos) << target;
  }
}

TEST_F(DeskGuard, OnlyTheDesksOwnPageDrivesIt) {
  picture(trip / "a.jpg", "red");
  open();
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  auto post = [&](const std::string& target, const std::string& origin, const std::string& body) {
    return http_request(port, "POST", target, {{"Origin", origin}}, body);
  };
  // Another local web app, on another port of the same machine.
  for (const std::string& origin : {std::string("http://localhost:9999"), std::string("http://127.0.0.1:1")}) {
    EXPECT_EQ(post("/mcp", origin, ping).status, 403) << origin;
    EXPECT_EQ(http_request(port, "PUT", "/api/state", {{"Origin", origin}}, "{}").status, 403) << origin;
    EXPECT_EQ(post("/api/render_builtin", origin, "{}").status, 403) << origin;
  }
  EXPECT_EQ(post("/mcp", own_origin(), ping).status, 200);
  EXPECT_EQ(post("/mcp", "http://localhost:" + std::to_string(port), ping).status, 200);

  // No GET is served to another site's page either: not those with effects (a thumbnail made by
  // ffmpeg, the window counted as open, a probe of a sound file), not the media whose names a page could
  // guess, not what the library holds.
  const std::string key = Json::parse(http_request(port, "GET", "/api/library").body)["items"][0]["key"];
  for (const HeaderList& foreign : {HeaderList{{"Sec-Fetch-Site", "cross-site"}},
                                    HeaderList{{"Sec-Fetch-Site", "same-site"}},
                                    HeaderList{{"Origin", "http://localhost:9999"}}}) {
    for (const std::string& target : {std::string("/asset_thumb?p=a.jpg"), std::string("/api/rev?cmd=0&ui=1"),
                                      std::string("/api/rev?cmd=0"), std::string("/api/asset_info?p=a.jpg"),
                                      "/orig/" + key, "/thumb/" + key + ".jpg", std::string("/api/library")}) {
      auto r = http_request(port, "GET", target, foreign);
      EXPECT_EQ(r.status, 403) << target;
      EXPECT_EQ(r.body, R"({"error":"forbidden origin"})") << target;
    }
  }
  EXPECT_EQ(http_request(port, "GET", "/api/rev?cmd=0&ui=1", {{"Sec-Fetch-Site", "same-origin"}}).status, 200);
  EXPECT_EQ(http_request(port, "GET", "/orig/" + key, {{"Sec-Fetch-Site", "same-origin"}}).status, 200);
  // The page itself opens from a link on another site, as a window of its own, with its policy.
  auto page = http_request(port, "GET", "/", {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Dest", "document"}});
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.header("Content-Security-Policy").value_or("").find("frame-ancestors 'none'"), std::string::npos);
  EXPECT_EQ(http_request(port, "GET", "/", {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Dest", "iframe"}}).status,
            403);
}

TEST_F(DeskGuard, DeepNestingAndHugeRequestsAreRefusedAndTheDeskGoesOn) {
  open();
  // An id nested 70,000 levels deep used to overflow the stack.
  std::string deep = std::string(70000, '[') + std::string(70000, ']');
  auto r = http_request(port, "POST", "/mcp", {}, R"({"jsonrpc":"2.0","method":"ping","id":)" + deep + "}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Json::parse(r.body)["error"]["code"], -32700);

  // A state document with a deep member is not stored, so no tool meets it after a restart.
  std::string member = std::string(600, '[') + std::string(600, ']');
  r = put_state(R"({"board":[],"settings":{"x":)" + member + "}}");
  EXPECT_EQ(r.status, 400);
  EXPECT_FALSE(fs::exists(trip / "_montra" / "state.json"));
  EXPECT_NE(tool("project_overview").value("isError", false), true);

  // A body announced larger than its route takes is refused before it is read.
  HttpClient big(port);
  big.send_raw("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
               "\r\nContent-Type: application/json\r\nContent-Length: 1073741824\r\n\r\n");
  auto answer = big.read_response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 413);

  // A batch is a few messages, not ten thousand.
  Json batch = Json::array();
  for (int i = 0; i < 10000; ++i) batch.push_back({{"jsonrpc", "2.0"}, {"id", i}, {"method", "tools/list"}});
  r = http_request(port, "POST", "/mcp", {}, dump_compact(batch));
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(Json::parse(r.body)["error"]["message"].get<std::string>().find("at most"), std::string::npos);
  EXPECT_TRUE(alive());
}

// What a careless client sends gets a clear 400 with the reason; nothing is written and nothing lost.
TEST_F(DeskGuard, CarelessRequestsGetTheReasonAndChangeNothing) {
  picture(trip / "lake.jpg", "green");
  // A name that carries a terminal escape sequence, here on a link that the scan skips and logs.
  fs::create_symlink("/etc/hostname", trip / "red\x1b[31m.jpg");
  open();
  ASSERT_EQ(put_state(R"({"board":[],"notes":[{"text":"kept"}]})").status, 200);
  const long rev = state_rev();

  struct Case {
    std::string method, target, body;
    HeaderList headers;
    std::string says;  // a piece of the reason
  };
  const std::vector<Case> cases = {
      {"PUT", "/api/state", "", {}, "empty body"},
      {"PUT", "/api/state", "   ", {}, "empty body"},
      {"PUT", "/api/state", "{}", {{"X-Base-Rev", "abc"}}, "X-Base-Rev is not an integer"},
      {"POST", "/api/render_builtin", "{\"items\":[", {}, "not JSON"},
      {"POST", "/api/claude/send", "{text", {}, "not JSON"},
      {"POST", "/api/export", "nope", {}, "not JSON"},
      {"POST", "/api/analysis/config", "{\"vision\":", {}, "not JSON"},
      {"POST", "/api/export/timeline", "[1,", {}, "not JSON"},
  };
  for (const Case& c : cases) {
    HeaderList headers = c.headers;
    headers.emplace_back("Content-Type", "application/json");
    auto r = http_request(port, c.method, c.target, headers, c.body);
    EXPECT_EQ(r.status, 400) << c.target << " " << r.body;
    const Json answer = Json::parse(r.body);
    EXPECT_NE(answer.value("error", "").find(c.says), std::string::npos) << c.target << " " << r.body;
  }
  EXPECT_EQ(state_rev(), rev);
  EXPECT_EQ(Json::parse(http_request(port, "GET", "/api/state").body)["notes"][0]["text"], "kept");

  // An upload that is not sound is refused and not kept.
  auto upload = http_request(port, "POST", "/api/audio/upload?name=song.mp3", {}, std::string(4096, 'x'));
  EXPECT_EQ(upload.status, 400) << upload.body;
  std::error_code ec;
  size_t kept = 0;
  for (fs::directory_iterator it(trip / "_montra" / "audio", ec), end; !ec && it != end; it.increment(ec)) ++kept;
  EXPECT_EQ(kept, 0u);

  // A photo swapped for a link out of the folder after the scan is not served through it.
  const std::string key = item("lake.jpg")["key"];
  fs::remove(trip / "lake.jpg");
  fs::create_symlink("/etc/passwd", trip / "lake.jpg");
  auto swapped = http_request(port, "GET", "/orig/" + key);
  EXPECT_EQ(swapped.status, 404);
  EXPECT_EQ(swapped.body.find("root:"), std::string::npos);

  // The log shows the escape as text; the terminal never gets it.
  EXPECT_TRUE(desk->wait_line("red\\x1b[31m.jpg")) << desk->output();
  EXPECT_EQ(desk->output().find('\x1b'), std::string::npos);
}

TEST_F(DeskGuard, HalfSentRequestsCannotLockThePageOut) {
  // Under a small descriptor limit, as on a desktop where programs start with 1,024 and the desk
  // cannot raise it.
  desk = std::make_unique<DeskProcess>(DeskProcess::Options{
      .args = {trip.string(), "--port", std::to_string(random_base_port()), "--no-browser"},
      .home = home,
      .env = {},
      .path_env = std::nullopt,
      .prefix = {"prlimit", "--nofile=200:200", "--"}});
  ASSERT_EQ(desk->wait_opened()["ready"], true) << desk->output();
  port = desk->port();

  std::vector<std::unique_ptr<HttpClient>> slow;
  for (int i = 0; i < 400; ++i) {
    slow.push_back(std::make_unique<HttpClient>(port));
    slow.back()->send_raw("GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Slow: ");
  }
  EXPECT_TRUE(alive()) << desk->output();
  EXPECT_EQ(http_request(port, "GET", "/api/library").status, 200);
}

TEST_F(DeskGuard, ABaseKeptAcrossARestartIsNotCurrent) {
  open();
  auto saved = put_state(R"({"board":[],"notes":[{"text":"first run"}]})",
                         {{"X-Base-Rev", std::to_string(state_rev())}, {"X-Client", "B"}});
  ASSERT_EQ(saved.status, 200);
  const long old_base = Json::parse(saved.body)["rev"];

  desk->interrupt();
  desk->finish();
  open();
  const long fresh = state_rev();
  EXPECT_GT(fresh, old_base);
  // Another window saves once; the window that slept through the restart must not overwrite it.
  ASSERT_EQ(put_state(R"({"board":[],"notes":[{"text":"second run"}]})",
                      {{"X-Base-Rev", std::to_string(fresh)}, {"X-Client", "A"}})
                .status,
            200);
  auto stale = put_state(R"({"board":[],"notes":[]})", {{"X-Base-Rev", std::to_string(old_base)}, {"X-Client", "B"}});
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(Json::parse(stale.body)["conflict"], true);
  EXPECT_NE(read_file(trip / "_montra" / "state.json")->find("second run"), std::string::npos);
}

TEST_F(DeskGuard, DocumentsTheToolsCannotReadAreRefused) {
  open();
  Json doc{{"board", Json::array()}, {"notes", Json::array()}};
  for (int i = 0; i < 200; ++i) doc["notes"].push_back({{"text", "note " + std::to_string(i)}});
  ASSERT_EQ(put_state(dump_compact(doc)).status, 200);
  const std::string before = *read_file(trip / "_montra" / "state.json");

  // An empty body is no document at all: it is refused before the guard against empty projects.
  auto r = put_state("");
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(Json::parse(r.body)["error"].get<std::string>().find("empty body"), std::string::npos) << r.body;
  // A document with nothing in it over two hundred notes is the guard's case.
  r = put_state("{}");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(Json::parse(r.body)["guard"], true);
  for (const char* bad : {"[]", "42", R"({"board":{}})", R"({"clips":[]})", R"({"notes":"x"})"}) {
    r = put_state(bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_NE(Json::parse(r.body)["error"].get<std::string>().find("not saved"), std::string::npos) << bad;
  }
  EXPECT_EQ(*read_file(trip / "_montra" / "state.json"), before);
  EXPECT_NE(result_text(tool("list_notes")).find("note 199"), std::string::npos);
}

TEST_F(DeskGuard, FileNamesFfmpegOrJsonWouldMisreadStayTheirOwn) {
  // "%03d" is an image-sequence pattern to ffmpeg: the second photo used to get the first one's picture.
  picture(trip / "img001.jpg", "red");
  picture(trip / "img%03d.jpg", "blue");
  // A name that is not UTF-8 (Latin-1 "café").
  fs::copy_file(fixture_footage() / "plain.mp4", trip / "caf\xE9.mp4");
  open();

  EXPECT_NE(thumb(item("img%03d.jpg")["key"]), thumb(item("img001.jpg")["key"]));

  std::string id;
  for (auto& i : library())
    if (i["name"].get<std::string>().starts_with("caf")) id = i["id"];
  ASSERT_FALSE(id.empty());
  Json clip = tool("get_clip", {{"clip", id}});
  EXPECT_NE(clip.value("isError", false), true) << clip.dump();
  Json marked = tool("mark_clips", {{"clips", {id}}, {"status", "must"}});
  EXPECT_NE(marked.value("isError", false), true) << marked.dump();
  EXPECT_EQ(http_request(port, "GET", "/orig/" + item(std::string(id))["key"].get<std::string>()).status, 200);

  // A position far past the end is the clip's last frame; its label used to overflow.
  Json frames = tool("view_frames", {{"clip", id}, {"times", {1e308, -5}}});
  EXPECT_NE(frames.value("isError", false), true) << frames.dump();
  EXPECT_TRUE(alive());
}

TEST_F(DeskGuard, RunsLeftByADeskKilledOutrightAreEnded) {
  // A desk killed with SIGKILL cannot end its ffmpeg runs (each leads its own process group); the next
  // desk on the folder must, or both would write the same partial files.
  ProcessOptions o;
  o.argv = {"sleep", "600"};
  o.env_set["MONTRA_FFMPEG_FOR"] = (trip / "_montra").string();
  Process left = Process::start(o);
  ASSERT_TRUE(left.started());
  ProcessOptions other = o;
  other.env_set["MONTRA_FFMPEG_FOR"] = (tmp / "another" / "_montra").string();
  Process unrelated = Process::start(other);
  open();
  EXPECT_TRUE(desk->wait_line("Ending an ffmpeg run left by an earlier desk")) << desk->output();
  ProcessResult r = left.wait();
  EXPECT_EQ(r.end, ProcessResult::End::Signaled);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_TRUE(process_alive(unrelated.pid()));
  unrelated.kill();
}

TEST_F(DeskGuard, LevellingRefusesAnAbsurdBoard) {
  fs::copy_file(fixture_footage() / "plain.mp4", trip / "walk.mp4");
  open();
  Json doc{{"board", Json::array()}};
  for (int i = 0; i < 20000; ++i)
    doc["board"].push_back({{"uid", "c" + std::to_string(i)}, {"type", "clip"}, {"clip", "walk.mp4"}});
  ASSERT_EQ(put_state(dump_compact(doc)).status, 200);
  Json r = tool("level_audio");
  EXPECT_EQ(r["isError"], true);
  EXPECT_NE(result_text(r).find("too many pieces"), std::string::npos) << result_text(r);
}

}  // namespace
}  // namespace montra::test
