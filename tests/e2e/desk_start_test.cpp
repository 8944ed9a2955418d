// The desk server started as a user starts it: folder resolution, the first start, exits with a
// message, the port search, the ownership mark, the service folder migration, the loading answers and the request guards.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "core/fs.h"
#include "core/json.h"
#include "core/process.h"
#include "core/regex.h"
#include "e2e/desk_process.h"

namespace montra::test {
namespace {

// Runs the real server as a child process on throwaway folders and checks what it leaves behind:
// exit codes, log lines, HTTP answers and files on disk. The fixture gives a test its own home and
// footage folder, its helpers build the command line, and DeskProcess reports the port, the pid
// and the output. The server answers HTTP while a project is still loading, so tests wait for the
// opened ping before they look at project files or routes. That ping also comes back when opening
// was refused, with ready false and an error. Tests that need a special environment change the
// options before the process starts.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The file must exist, because the result of read_file is dereferenced at once; call it after the
// server is known to have written the file.
Json read_json(const fs::path& p) { return Json::parse(*read_file(p)); }

// A tiny real clip made once per test run; footage folders hard-link it.
const fs::path& sample_clip() {
  // Declared before the clip, whose initializer writes into this folder. Both are static, so
  // ffmpeg runs on the first call and later calls get the same path.
  static TempDir dir;
  static fs::path clip = [] {
    fs::path out = dir.path() / "clip.mp4";
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x36:rate=10", "-t", "0.5", "-pix_fmt", "yuv420p",
            out.string()});
    return out;
  }();
  return clip;
}

// Lists everything below the folder as relative paths. The set makes two listings comparable
// whatever order the disk returns them in.
std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) out.insert(e.path().lexically_relative(dir).string());
  return out;
}

class DeskStart : public ::testing::Test {
 protected:
  // Must stay the first member: home and trip are built from it by their own initializers, which
  // run in declaration order.
  TempDir tmp;
  fs::path home = tmp / "home";
  fs::path trip = tmp / "trip";
  void SetUp() override {
    fs::create_directories(home);
    fs::create_directories(trip);
  }
  // Adds the flag that keeps a browser from opening during tests. The options are returned by
  // value, so a test can still change env or path_env before starting the process.
  DeskProcess::Options opts(std::vector<std::string> args) {
    args.push_back("--no-browser");
    return {.args = std::move(args), .home = home, .env = {}, .path_env = std::nullopt};
  }
  // The default port is drawn again at each call, so two servers in one test normally search from
  // different ports.
  std::vector<std::string> at(const fs::path& folder, int port = random_base_port()) {
    return {folder.string(), "--port", std::to_string(port)};
  }
};

TEST_F(DeskStart, RefusesToStartWithAClearMessage) {
  fs::path no_tools = tmp / "empty-bin";
  fs::create_directories(no_tools);
  fs::path only_ffmpeg = tmp / "ffmpeg-only";
  fs::create_directories(only_ffmpeg);
  // A PATH with ffmpeg alone gets past the first tool check and reaches the one for ffprobe.
  fs::create_symlink(*find_executable("ffmpeg"), only_ffmpeg / "ffmpeg");
  std::string sys_path = std::getenv("PATH");
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> path;
    std::string message;
    // When false, the message must be followed directly by a line break, so extra words after it
    // fail the test; when true, any continuation is accepted.
    bool prefix;
  } cases[] = {
      {{trip.string()},
       no_tools.string(),
       "ffmpeg not found. Install ffmpeg (Ubuntu: sudo apt install ffmpeg, macOS: brew install ffmpeg)",
       false},
      {{trip.string()},
       only_ffmpeg.string(),
       "ffprobe not found. Install ffmpeg (Ubuntu: sudo apt install ffmpeg, macOS: brew install ffmpeg)",
       false},
      {{(tmp / "nowhere").string()}, std::nullopt, "No such folder: " + (tmp / "nowhere").string(), false},
  };
  for (auto& c : cases) {
    auto o = opts(c.args);
    // An empty optional stands for no replacement PATH, so the missing folder is the only thing
    // wrong in that case.
    o.path_env = c.path;
    DeskProcess p(o);
    auto r = p.finish();
    // A crash or a kill would also end the process, so the way it ended is checked apart from the
    // code.
    EXPECT_EQ(r.end, ProcessResult::End::Exited) << c.message;
    EXPECT_EQ(r.exit_code, 1) << c.message;
    auto out = p.output();
    if (c.prefix)
      EXPECT_NE(out.find("stderr: " + c.message), std::string::npos) << out;
    else
      EXPECT_NE(out.find("stderr: " + c.message + "\n"), std::string::npos) << out;
  }
}

TEST_F(DeskStart, TakesTheNextPortAndWritesItEverywhere) {
  int base = random_base_port();
  // Holds the base port for the whole test, so the server has to move on to the next one.
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port and address go into the structure in network byte order.
  a.sin_port = htons(static_cast<uint16_t>(base));
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);

  DeskProcess p(opts(at(trip, base)));
  // With base 20000 taken, for example, the server must report 20001, and the log line and the
  // mark below must carry that same number.
  EXPECT_EQ(p.port(), base + 1);
  EXPECT_TRUE(p.wait_line("http://127.0.0.1:" + std::to_string(base + 1) +
                          "/   (Ctrl+C — quit) · project: " + trip.string()));
  auto ping = p.wait_opened();
  EXPECT_EQ(ping["ready"], true) << p.output();
  auto mark = read_json(trip / "_montra" / "server.json");
  EXPECT_EQ(mark["port"], base + 1);
  EXPECT_EQ(mark["pid"], p.pid());
  // Besides port and pid the mark holds exactly one more field.
  EXPECT_EQ(mark.size(), 3u);
  ::close(blocker);
}

TEST_F(DeskStart, AProjectFileOpensItsFolderAndRecentListRemembersIt) {
  write(trip / "_montra" / "state.json", R"({"settings": {"title": "Альпы"}})");
  {
    // The inner block ends this server before its recent list is read and rewritten below.
    DeskProcess p(opts(at(trip / "_montra" / "state.json")));
    auto ping = p.wait_opened();
    // The argument was a file two levels down, yet the root is the footage folder itself.
    EXPECT_EQ(ping["root"], trip.string());
    EXPECT_EQ(ping["title"], "Альпы");
    // The folder holds no footage, so nothing is done out of nothing to do.
    EXPECT_EQ(ping["scan"], Json::array({0, 0}));
    // The recent list is written just after the project reports ready; its last log line follows it.
    EXPECT_TRUE(p.wait_line("Montra 1.5: ")) << p.output();
  }
  auto recent = read_json(home / ".config" / "editbay" / "recent.json");
  ASSERT_TRUE(recent.is_array());
  EXPECT_EQ(recent[0]["root"], trip.string());

  // Without a folder argument the newest recent project that still exists opens.
  fs::path gone = tmp / "gone";
  // The folder that does not exist is put first, so a start that blindly took the first entry
  // would fail here.
  Json list = Json::array({Json{{"root", gone.string()}, {"last", "2024-01-01 10:00"}}, recent[0]});
  write(home / ".config" / "editbay" / "recent.json", list.dump());
  DeskProcess again(opts({"--port", std::to_string(random_base_port())}));
  EXPECT_EQ(again.wait_opened()["root"], trip.string());
}

TEST_F(DeskStart, ASecondServerOnTheSameFolderStaysOut) {
  DeskProcess first(opts(at(trip)));
  ASSERT_EQ(first.wait_opened()["ready"], true) << first.output();
  // The mark's bytes and the file listing are taken while the first server runs, to prove later
  // that the second one wrote nothing.
  auto mark_before = *read_file(trip / "_montra" / "server.json");
  auto files_before = entries(trip / "_montra");

  DeskProcess second(opts(at(trip)));
  // The refused server does not exit: it keeps answering and gives the reason in its ping.
  auto ping = second.wait_opened();
  EXPECT_EQ(ping["ready"], false);
  EXPECT_EQ(ping["error"], "This project is already open in another Montra window: http://127.0.0.1:" +
                               std::to_string(first.port()) +
                               "/ — work there or open another folder here (Ctrl+O).");
  EXPECT_TRUE(second.wait_line("The project is already open on port " + std::to_string(first.port()) +
                               " — not opening it here"));
  EXPECT_EQ(*read_file(trip / "_montra" / "server.json"), mark_before);
  EXPECT_EQ(entries(trip / "_montra"), files_before);
  // Project routes stay closed on the refused server.
  auto r = http_request(second.port(), "GET", "/font/x.ttf");
  // On an open project this unknown font gives 404, so 503 shows that the route itself is closed.
  EXPECT_EQ(r.status, 503);
  auto mcp = http_request(second.port(), "POST", "/mcp", {{"Content-Type", "application/json"}},
                          R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  EXPECT_EQ(mcp.status, 503);
}

TEST_F(DeskStart, StaleMarksAreTakenOver) {
  // A pid that surely ended: start and reap a child, then use its id.
  ProcessOptions t;
  t.argv = {"true"};
  auto child = Process::start(t);
  pid_t dead_pid = child.pid();
  child.wait();
  // The second case names the test's own process: it is alive but is no desk server on port 1, so
  // a live pid alone must not keep the folder locked.
  struct Case {
    std::string what;
    Json mark;
  } cases[] = {
      {"a dead process", Json{{"port", 1}, {"pid", dead_pid}, {"boot", 1.0}}},
      {"a live process that serves nothing", Json{{"port", 1}, {"pid", ::getpid()}, {"boot", 1.0}}},
      {"no pid", Json{{"port", 1}, {"boot", 1.0}}},
      {"damaged", "{not json"},
  };
  for (auto& c : cases) {
    // The damaged mark is held as a JSON string and written raw; dump would put quotes around it
    // and turn it into valid JSON.
    write(trip / "_montra" / "server.json", c.mark.is_string() ? c.mark.get<std::string>() : c.mark.dump());
    DeskProcess p(opts(at(trip)));
    EXPECT_EQ(p.wait_opened()["ready"], true) << c.what << "\n" << p.output();
    // The new server's own pid in the mark shows that it took the folder over, not merely that it
    // opened it.
    EXPECT_EQ(read_json(trip / "_montra" / "server.json")["pid"], p.pid()) << c.what;
  }
}

TEST_F(DeskStart, MigratesAnOldServiceFolder) {
  write(trip / "_editbay" / "state.json", R"({"settings": {"title": "Old"}})");
  fs::path projects = home / ".claude" / "projects";
  // Turns a path into a folder name by replacing each byte that is not a letter or digit with a
  // dash: /trip/_editbay/studio becomes -trip--editbay-studio. The cast is needed because isalnum
  // is undefined for negative char values.
  auto key = [](std::string s) {
    for (auto& ch : s)
      if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '-';
    return s;
  };
  write(projects / key((trip / "_editbay" / "studio").string()) / "talk.jsonl", "{}\n");

  DeskProcess p(opts(at(trip)));
  auto ping = p.wait_opened();
  EXPECT_EQ(ping["ready"], true) << p.output();
  EXPECT_EQ(ping["title"], "Old");
  // symlink_status does not follow links, so this proves that _montra is the real folder and the
  // old name is the link.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(trip / "_montra")));
  EXPECT_TRUE(fs::is_symlink(trip / "_editbay"));
  // The link target is relative, so it still resolves if the whole footage folder is moved.
  EXPECT_EQ(fs::read_symlink(trip / "_editbay"), "_montra");
  EXPECT_TRUE(fs::exists(trip / "_montra" / "state.json"));
  // The folder name is derived from the path, so moving the service folder changes it, and the
  // talk has to move to the new name as well.
  EXPECT_TRUE(fs::exists(projects / key((trip / "_montra" / "studio").string()) / "talk.jsonl"));
  EXPECT_TRUE(p.wait_line("Service folder moved: " + (trip / "_editbay").string() + " → " +
                          (trip / "_montra").string()));
}

TEST_F(DeskStart, ServesThePageFileWithByteRanges) {
  fs::path data = tmp / "data";
  std::string page(1000, 'x');
  // Cycling letters make a wrong offset visible: byte 500 is g (500 % 26 = 6) and byte 900 is q
  // (900 % 26 = 16).
  for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<char>('a' + i % 26);
  write(data / "ui.html", page);
  auto o = opts(at(trip));
  o.env["MONTRA_DATA_DIR"] = data.string();
  DeskProcess p(o);
  p.wait_opened();
  // from and len give the expected slice of the page. A suffix of 100 starts at 1000 - 100 = 900,
  // an end of 5000 is cut to 999, and of two ranges only the first is served. A start at 1000 is
  // one past the last byte, so it gives 416, as does a reversed range.
  struct Case {
    std::string range;
    int status;
    std::string content_range;
    size_t from, len;
  } cases[] = {
      {"bytes=0-", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=-100", 206, "bytes 900-999/1000", 900, 100},
      {"bytes=500-5000", 206, "bytes 500-999/1000", 500, 500},
      {"bytes=0-99,200-299", 206, "bytes 0-99/1000", 0, 100},
      {"bytes=1000-", 416, "bytes */1000", 0, 0},
      {"bytes=500-100", 416, "bytes */1000", 0, 0},
      {"", 200, "", 0, 1000},
  };
  HttpClient c(p.port());
  for (auto& k : cases) {
    HeaderList h;
    // The empty case sends no Range header at all and must get the whole page with 200.
    if (!k.range.empty()) h.push_back({"Range", k.range});
    auto r = c.request("GET", "/", h);
    EXPECT_EQ(r.status, k.status) << k.range;
    EXPECT_EQ(r.header("Content-Range").value_or(""), k.content_range) << k.range;
    // For the 416 cases the slice has length zero, so the body must be empty.
    EXPECT_EQ(r.body, page.substr(k.from, k.len)) << k.range;
    EXPECT_EQ(r.header("Content-Length"), std::to_string(k.len)) << k.range;
    // HEAD must repeat the status and length of GET, ranges included.
    auto head = c.request("HEAD", "/", h);
    EXPECT_EQ(head.status, k.status) << "HEAD " << k.range;
    EXPECT_EQ(head.header("Content-Length"), r.header("Content-Length")) << "HEAD " << k.range;
  }
  EXPECT_EQ(c.request("GET", "/index.html").header("Content-Type"), "text/html; charset=utf-8");

  // The page is read from disk on every request; an empty one has nothing to give a range of.
  write(data / "ui.html", "");
  EXPECT_EQ(c.request("GET", "/", {{"Range", "bytes=0-"}}).status, 416);
  auto whole = c.request("GET", "/");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("Content-Length"), "0");
}

TEST_F(DeskStart, AnswersLoadingWithGrowingScanProgress) {
  const int count = 150;
  for (int i = 0; i < count; ++i) {
    // Fifty clips go into each folder, so clip 149 lands in day2 and the scan has to descend into
    // subfolders.
    fs::path dst = trip / ("day" + std::to_string(i / 50)) / ("clip" + std::to_string(i) + ".mp4");
    fs::create_directories(dst.parent_path());
    // Hard links give many real clips for the cost of one; they need both folders on the same file
    // system.
    fs::create_hard_link(sample_clip(), dst);
  }
  DeskProcess p(opts(at(trip)));
  std::vector<int> seen;
  HttpClient c(p.port());
  // Polls a project route until it stops answering 503. Once the project is open the same request
  // gives 404, because there is no such font, and that ends the loop.
  for (;;) {
    auto r = c.request("GET", "/font/x.ttf");
    if (r.status != 503) {
      EXPECT_EQ(r.status, 404);
      break;
    }
    auto j = Json::parse(r.body);
    EXPECT_EQ(j["loading"], true);
    EXPECT_EQ(j["ready"], false);
    auto done = j["scan"][0].get<int>(), total = j["scan"][1].get<int>();
    // The total stays zero until the files have been counted; those answers say nothing about
    // progress and are not recorded.
    if (total) {
      EXPECT_EQ(total, count);
      if (!seen.empty()) {
        EXPECT_GE(done, seen.back());
      }
      seen.push_back(done);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Repeated answers collapse in the set: 0, 0, 40, 40, 90 counts as three steps.
  std::set<int> distinct(seen.begin(), seen.end());
  EXPECT_GE(distinct.size(), 3u) << "the scan progress should be seen growing";
  auto ping = Json::parse(c.request("GET", "/api/ping").body);
  EXPECT_EQ(ping["ready"], true);
  EXPECT_EQ(ping["scan"], Json::array({count, count}));
  EXPECT_TRUE(p.wait_line("Found " + std::to_string(count) + " files — reading metadata…"));
}

TEST_F(DeskStart, RefusesForeignHostsAndOrigins) {
  DeskProcess p(opts(at(trip)));
  p.wait_opened();
  std::string port = std::to_string(p.port());
  struct Case {
    std::string method;
    HeaderList headers;
    int status;
    std::string error;
  } cases[] = {
      {"GET", {{"Host", "evil.example:" + port}}, 403, "forbidden host"},
      {"GET", {{"Host", "127.0.0.1:1"}}, 403, "forbidden host"},
      {"GET", {{"Host", "localhost:" + port}}, 200, ""},
      {"POST", {{"Origin", "https://evil.example"}}, 403, "forbidden origin"},
      {"PUT", {{"Origin", "http://127.0.0.1.evil.example"}}, 403, "forbidden origin"},
      {"POST", {{"Origin", "http://localhost:3000"}}, 403, "forbidden origin"},
  };
  for (auto& k : cases) {
    // GET cases ask for the ping, which answers 200 once the host is accepted; the writing cases
    // expect their refusal on a path unrelated to any project data.
    auto r = http_request(p.port(), k.method, k.method == "GET" ? "/api/ping" : "/api/nothing", k.headers);
    EXPECT_EQ(r.status, k.status) << k.method << " " << k.headers[0].second;
    if (!k.error.empty()) {
      EXPECT_EQ(Json::parse(r.body)["error"], k.error);
    }
  }
}

// The server alone started for the first time from a desktop that gives it no terminal: an empty project
// in the videos folder (made when missing), and the log in editbay.log, where the address is read from.
TEST_F(DeskStart, AFirstStartOpensTheDefaultFolderAndLogsToTheFile) {
  // With a Videos folder in the home the project goes inside it; without one it goes straight into
  // the home.
  struct Case {
    std::string name;
    bool videos;
    fs::path opened;
  } cases[] = {
      {"with-videos", true, tmp / "with-videos" / "Videos" / "Montra"},
      {"bare", false, tmp / "bare" / "Montra"},
  };
  for (const auto& c : cases) {
    const fs::path h = tmp / c.name;
    fs::create_directories(h);
    if (c.videos) fs::create_directories(h / "Videos");
    ProcessOptions po;
    po.argv = {MONTRA_EXE, "--port=" + std::to_string(random_base_port())};
    // Every settings location points into the case's own home, so the real user's files are
    // neither read nor changed.
    po.env_set = {{"HOME", h.string()},
                  {"XDG_CONFIG_HOME", (h / ".config").string()},
                  {"XDG_DATA_HOME", (h / ".local/share").string()},
                  {"CLAUDE_CONFIG_DIR", (h / ".claude").string()},
                  {"EDITBAY_SERVE_ONLY", "1"}};
    // With both outputs discarded, the log file is the only place to learn the port from.
    po.stdout_mode = ProcessOptions::Out::Discard;
    po.stderr_mode = ProcessOptions::Out::Discard;
    Process proc = Process::start(po);
    ASSERT_TRUE(proc.started()) << proc.start_error();

    const fs::path log_file = h / ".config" / "editbay" / "editbay.log";
    int port = 0;
    Json ping;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
         std::chrono::steady_clock::now() < until;) {
      // The log may not exist yet or may lack the address, so it is read again each round until a
      // port is found.
      if (!port)
        if (auto text = read_file(log_file))
          if (auto m = Regex(R"(http://127\.0\.0\.1:(\d+)/)").search(*text)) port = std::stoi(m->str(1));
      if (port) {
        ping = Json::parse(http_request(port, "GET", "/api/ping").body);
        // Stops on success or on a reported error, so a failed opening does not use up the whole
        // two minutes.
        if (ping["ready"] == true || !ping["error"].is_null()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(proc.pid(), SIGINT);
    // The process is interrupted and reaped before the assertions, so a failing one does not leave
    // the server running.
    auto r = proc.wait();
    const std::string log = read_file(log_file).value_or("");
    ASSERT_NE(port, 0) << c.name << ": no address in editbay.log:\n" << log;
    EXPECT_EQ(ping["ready"], true) << ping.dump();
    EXPECT_EQ(ping["root"], c.opened.string()) << c.name;
    EXPECT_TRUE(fs::is_directory(c.opened)) << c.name;
    EXPECT_EQ(r.end, ProcessResult::End::Exited) << c.name;
    EXPECT_NE(log.find("] Bye!"), std::string::npos) << log;
  }
}

// Asking for the version answers on the output and touches nothing in the home folder.
TEST_F(DeskStart, TellsItsVersionWithoutSettingUp) {
  ProcessOptions po;
  po.argv = {MONTRA_EXE, "--version"};
  po.env_set = {{"HOME", home.string()}, {"XDG_CONFIG_HOME", (home / ".config").string()},
                {"EDITBAY_SERVE_ONLY", "1"}};
  auto r = run_process(po);
  EXPECT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(r.out, "montra " MONTRA_VERSION "\n");
  // The home was created empty by the fixture, so even a new settings folder would fail this
  // check.
  EXPECT_TRUE(fs::is_empty(home));
}

TEST_F(DeskStart, SaysByeOnInterrupt) {
  DeskProcess p(opts(at(trip)));
  p.wait_opened();
  p.interrupt();
  auto r = p.finish();
  EXPECT_EQ(r.end, ProcessResult::End::Exited);
  EXPECT_EQ(r.exit_code, 0);
  // The output is read after the process has ended, so its last line is included.
  EXPECT_NE(p.output().find("] Bye!"), std::string::npos);
}

}  // namespace
}  // namespace montra::test
