// The desk belongs to the account that runs it: another account of the same machine reaches 127.0.0.1
// too, and must get nothing from it and start nothing through it. Nothing that comes with a footage
// folder runs either. Acting as another account needs root; elsewhere these tests are skipped.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "core/json.h"
#include "core/process.h"
#include "e2e/desk_process.h"
#include "fixtures/file_server.h"

namespace montra::test {
namespace {

constexpr uid_t NOBODY = 65534;

struct Answer {
  int status = 0;
  std::string body;
};

// One request through curl, run as `uid` (root may be anybody) or as ourselves.
Answer curl_as(std::optional<uid_t> uid, int port, const std::string& method, const std::string& target,
               const std::string& body) {
  ProcessOptions o;
  if (uid)
    o.argv = {"setpriv", "--reuid=" + std::to_string(*uid), "--regid=" + std::to_string(*uid),
              "--clear-groups", "--"};
  for (const std::string& a : {std::string("curl"), std::string("-sS"), std::string("-X"), method,
                               std::string("-w"), std::string("\n%{http_code}"),
                               "http://127.0.0.1:" + std::to_string(port) + target})
    o.argv.push_back(a);
  if (method != "GET") {
    for (const char* a : {"-H", "Content-Type: application/json", "--data-binary", "@-"}) o.argv.push_back(a);
    o.stdin_data = body;
  }
  o.timeout = std::chrono::seconds(60);
  const ProcessResult r = run_process(o);
  const auto nl = r.out.rfind('\n');
  if (!r.ok() || nl == std::string::npos) throw std::runtime_error("curl failed: " + r.out + r.err);
  return {std::stoi(r.out.substr(nl + 1)), r.out.substr(0, nl)};
}

// A listener that only counts: anything sent its way is a leak.
class Listener {
 public:
  Listener() { std::tie(fd_, port_) = listen_loopback(); }
  ~Listener() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  int port() const { return port_; }
  // Whether a connection is waiting to be taken (completed from the backlog, whoever made it).
  bool reached() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A program that leaves a mark when anything runs it.
void marking_program(const fs::path& program, const fs::path& mark) {
  fs::create_directories(program.parent_path());
  std::ofstream(program) << "#!/bin/sh\necho ran >> '" << mark.string() << "'\nexit 1\n";
  fs::permissions(program, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
}

class DeskAccount : public DeskTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another account needs root";
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x90:rate=25", "-t", "1", "-pix_fmt", "yuv420p",
            (trip / "clip.mp4").string()});
    ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440", "-t", "1", (trip / "tune.mp3").string()});
  }
  std::string key_of(const std::string& name) {
    const Json lib = Json::parse(http_request(port, "GET", "/api/library").body);
    for (const Json& i : lib["items"])
      if (i["name"] == name) return i["key"].get<std::string>();
    throw std::runtime_error("no item " + name);
  }
};

TEST_F(DeskAccount, AnotherAccountIsRefusedBeforeAnyWork) {
  open();
  const fs::path mark = tmp / "ran";
  const fs::path program = tmp / "their" / "python";
  marking_program(program, mark);
  const fs::path secret = home / "secret.txt";
  std::ofstream(secret) << "the owner's own";
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path elsewhere = tmp / "elsewhere";
  fs::create_directories(elsewhere);
  Listener listener;
  const long rev = std::stol(http_request(port, "GET", "/api/state").header("X-State-Rev").value());
  const std::string key = key_of("clip.mp4");

  struct Case {
    std::string method, target, body;
    bool owner_too;  // also asked as the owner, who is served (not 403)
  };
  const std::vector<Case> cases = {
      {"GET", "/api/fs?path=/root", "", true},
      {"GET", "/api/library", "", true},
      {"GET", "/api/state", "", true},
      {"GET", "/orig/" + key, "", true},
      {"GET", "/thumb/" + key + ".jpg", "", true},
      {"GET", "/api/asset_info?p=tune.mp3", "", true},
      {"GET", "/api/analysis_status?refresh=1", "", true},
      {"POST", "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", true},
      {"POST", "/api/analysis/config", Json{{"whisper", {{"python", program.string()}}}}.dump(), true},
      {"POST", "/api/analysis/config", Json{{"vision", {{"url", listener.url()}}}}.dump(), false},
      {"POST", "/api/claude/send",
       R"({"text":"hi","perm":"full","model":"--dangerously-skip-permissions","allowed":["Bash"]})", false},
      {"POST", "/api/audio/import", Json{{"path", secret.string()}}.dump(), false},
      {"POST", "/api/projects/open", Json{{"path", elsewhere.string()}}.dump(), false},
      {"PUT", "/api/state", "{}", false},
  };
  for (const Case& c : cases) {
    const Answer other = curl_as(NOBODY, port, c.method, c.target, c.body);
    EXPECT_EQ(other.status, 403) << c.method << " " << c.target;
    EXPECT_EQ(other.body, R"({"error":"forbidden user"})") << c.method << " " << c.target;
    if (c.owner_too) {
      EXPECT_NE(curl_as(std::nullopt, port, c.method, c.target, c.body).status, 403) << c.target;
    }
  }
  // Asked again after the owner's own requests: what they started (a fresh check of the engines)
  // still runs nothing of theirs.
  curl_as(std::nullopt, port, "GET", "/api/analysis_status?refresh=1", "");

  EXPECT_FALSE(fs::exists(mark)) << "their program ran";
  EXPECT_FALSE(listener.reached()) << "a request went to their listener";
  std::error_code ec;
  for (fs::directory_iterator it(trip / "_montra" / "audio", ec), end; !ec && it != end; it.increment(ec))
    EXPECT_NE(read_file(it->path()).value_or(""), "the owner's own") << "their copy: " << it->path();
  EXPECT_EQ(std::stol(http_request(port, "GET", "/api/state").header("X-State-Rev").value()), rev);
  const Json ping = Json::parse(http_request(port, "GET", "/api/ping").body);
  EXPECT_EQ(ping["root"], trip.string());
  EXPECT_TRUE(desk->wait_line("Refused a request from another local account (uid 65534)"));
  // The owner's requests were never refused for being someone else's.
  EXPECT_EQ(curl_as(std::nullopt, port, "GET", "/api/ping", "").status, 200);
}

TEST_F(DeskAccount, ProgramsThatComeWithTheFootageNeverRun) {
  // A service folder copied from elsewhere, with an interpreter where an earlier version looked for one.
  const fs::path mark = tmp / "ran";
  marking_program(trip / "_montra" / "studio" / ".venv" / "bin" / "python", mark);
  open();
  const Answer status = curl_as(std::nullopt, port, "GET", "/api/analysis_status?refresh=1", "");
  ASSERT_EQ(status.status, 200) << status.body;
  const Json speech = Json::parse(status.body)["engines"]["speech"];
  EXPECT_EQ(speech["python"].dump().find("_montra"), std::string::npos) << speech.dump();
  EXPECT_FALSE(fs::exists(mark)) << "the footage's program ran";
  // Nor can a request name one.
  const Answer set = curl_as(std::nullopt, port, "POST", "/api/analysis/config",
                             Json{{"whisper", {{"python", (trip / "_montra/studio/.venv/bin/python").string()}}}}.dump());
  EXPECT_EQ(set.status, 400) << set.body;
  curl_as(std::nullopt, port, "GET", "/api/analysis_status?refresh=1", "");
  EXPECT_FALSE(fs::exists(mark)) << "the footage's program ran";
}

// The shot descriptions were set up on the local model, whose server has gone since; another program
// now listens on its port. Neither the key nor a frame goes there.
class DeskModelPort : public DeskTest {};

TEST_F(DeskModelPort, AProgramOnTheLocalModelsPortGetsNothing) {
  Listener listener;
  const std::string url = listener.url();
  fs::create_directories(home / ".config" / "editbay");
  std::ofstream(home / ".config" / "editbay" / "ml.json")
      << Json{{"vision", {{"url", url}, {"model", "qwen3-vl-2b"}, {"key", "our-secret"}}}}.dump();
  env["MONTRA_LLM_PORT"] = std::to_string(listener.port());
  open();
  const Json status = Json::parse(http_request(port, "GET", "/api/analysis_status?refresh=1", {{"X-Lang", "en"}}).body);
  const Json vision = status["engines"]["vision"];
  EXPECT_EQ(vision["ok"], false) << vision.dump();
  EXPECT_NE(vision.value("error", "").find("not running"), std::string::npos) << vision.dump();
  EXPECT_FALSE(listener.reached()) << "a request went to the program on the model's port";
}

}  // namespace
}  // namespace montra::test
