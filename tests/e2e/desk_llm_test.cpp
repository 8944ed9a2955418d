// The model page's routes on the real desk in the simulation mode: nothing is fetched, the stand-in
// plays llama-server. Download, readiness, the hand-over to the shot descriptions, stop, a desk restart
// that finds the running server, and delete.

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/fs.h"
#include "core/json.h"
#include "core/process.h"
#include "core/text.h"
#include "e2e/desk_process.h"
#include "fixtures/file_server.h"

namespace montra::test {
namespace {

// Drives a real desk process over HTTP through the whole life of a simulated model, from download
// to deletion. The desk starts the model server as a process of its own, and the two share only
// the home directory, with its llm.json state file, and the fixed model port. Both stay the same
// across start_desk calls, which is how a second desk can find the server the first one left
// running. Requests go to the port of the latest desk, so start_desk must come before post, get or
// wait_llm.
class DeskLlm : public DeskTest {
 protected:
  int llm_port = [] {
    // Binding a listener yields a port that is free now; closing it at once lets the model server
    // bind the same number later.
    const auto [fd, port] = listen_loopback();
    ::close(fd);
    return port;
  }();

  void start_desk() {
    // The old desk object is destroyed before its successor is created, so two desks never share
    // the home directory.
    desk.reset();
    std::vector<std::string> args = {trip.string(), "--port", std::to_string(random_base_port()),
                                     "--no-browser", "--no-proxy"};
    desk = std::make_unique<DeskProcess>(DeskProcess::Options{
        .args = args,
        .home = home,
        .env = {{"MONTRA_LLM_SIMULATE", "1"}, {"MONTRA_LLM_PORT", std::to_string(llm_port)}},
        .path_env = std::nullopt});
    ASSERT_EQ(desk->wait_opened()["ready"], true) << desk->output();
    // Each start draws a new random base port, so the port is read again after the desk reports
    // ready.
    port = desk->port();
  }
  void TearDown() override {
    // Never leave a model server behind, whatever failed.
    const Json st = try_read_json_file(home / ".local/share/montra/llm/llm.json").value_or(Json::object());
    if (st.contains("pid") && st["pid"].is_number_integer()) {
      const int pid = st["pid"].get<int>();
      // The negative pid signals the server's whole process group. The pid > 0 check matters: with
      // 0 the signal would go to the test's own group.
      if (pid > 0 && process_alive(pid)) ::kill(-pid, SIGTERM);
    }
  }
  HttpResponse post(const std::string& target, const std::string& body = "{}") {
    return http_request(port, "POST", target, {{"Content-Type", "application/json"}}, body);
  }
  Json get(const std::string& target, int status = 200) {
    auto r = http_request(port, "GET", target);
    EXPECT_EQ(r.status, status) << target << " " << r.body;
    return Json::parse(r.body);
  }
  // Polls the model page's status until `done` holds; the last status.
  Json wait_llm(const std::function<bool(const Json&)>& done) {
    // Running out of time is not a failure here: the last status is returned, and callers must
    // check it themselves.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    Json st = get("/api/llm");
    while (!done(st) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      st = get("/api/llm");
    }
    return st;
  }
};

// An error also ends the wait, so a failed download shows at once instead of after the full
// timeout.
bool settled(const Json& st) {
  return st["task"].is_object() && (st["task"]["phase"] == "done" || st["task"]["phase"] == "error");
}

TEST_F(DeskLlm, ASimulatedModelIsDownloadedStartedUsedStoppedAndFoundAgain) {
  start_desk();
  const Json first = get("/api/llm");
  ASSERT_EQ(first["models"].size(), 4u);
  EXPECT_EQ(first["server"]["installed"], false);
  EXPECT_TRUE(first["running"].is_null());
  EXPECT_TRUE(first["frames"].is_number());
  EXPECT_EQ(first["port"], llm_port);
  EXPECT_EQ(get("/api/llm/xyz", 404), Json({{"error", "unknown"}}));
  EXPECT_EQ(post("/api/llm/xyz").status, 404);
  const HttpResponse refused = post("/api/llm/download", R"({"id":"nope"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Json::parse(refused.body),
            Json({{"error", "no such model"}, {"code", "llm_no_such_model"}, {"args", Json::object()}}));

  ASSERT_EQ(post("/api/llm/download", R"({"id":"qwen3-vl-2b"})").body, R"({"ok":true})");
  // The download request answers before the work is finished, so the outcome has to be polled.
  const Json done = wait_llm(settled);
  ASSERT_EQ(done["task"]["phase"], "done") << done.dump() << desk->output();
  EXPECT_EQ(done["server"], Json({{"installed", true}, {"build", "b0000"}, {"backend", "CPU"}}));
  EXPECT_EQ(done["models"][0]["downloaded"], true);
  EXPECT_EQ(done["active"], "qwen3-vl-2b");
  // A finished task does not yet mean an answering server, hence a second wait. While nothing
  // runs, "running" is null, so its type is tested first.
  const Json ready =
      wait_llm([](const Json& s) { return s["running"].is_object() && s["running"]["ready"] == true; });
  EXPECT_EQ(ready["running"]["url"], "http://127.0.0.1:" + std::to_string(llm_port) + "/v1");
  EXPECT_NE(text_of(get("/api/llm_log")["log"]).find("--alias qwen3-vl-2b"), std::string::npos);

  // The server's key is in no argument of its command line, which every account can read.
  const Json llm_state = read_json_file(home / ".local/share/montra/llm/llm.json");
  const std::string key = text_of(llm_state["api_key"]);
  ASSERT_GE(key.size(), 16u);
  const auto cmdline = read_file("/proc/" + std::to_string(llm_state["pid"].get<int>()) + "/cmdline");
  ASSERT_TRUE(cmdline);
  // Linux separates the arguments in /proc/<pid>/cmdline with NUL bytes.
  const std::vector<std::string> argv = split(*cmdline, '\0');
  EXPECT_NE(std::find(argv.begin(), argv.end(), "--api-key-file"), argv.end()) << *cmdline;
  // A substring search also catches a key embedded in a longer argument, such as --name=key.
  for (const std::string& arg : argv) EXPECT_EQ(arg.find(key), std::string::npos) << arg;

  // The shot descriptions were pointed at it; a dead endpoint set later is replaced, a working one kept.
  Json status = get("/api/analysis_status?refresh=1");
  EXPECT_EQ(status["engines"]["vision"]["ok"], true) << status.dump();
  EXPECT_EQ(status["engines"]["vision"]["model"], "qwen3-vl-2b");
  ASSERT_EQ(post("/api/analysis/config", R"({"vision":{"url":"http://127.0.0.1:1/v1","model":"x"}})").status,
            200);
  status = get("/api/analysis_status?refresh=1");
  EXPECT_EQ(status["engines"]["vision"]["url"], "http://127.0.0.1:" + std::to_string(llm_port) + "/v1");
  EXPECT_EQ(status["engines"]["vision"]["ok"], true) << status.dump();

  // The server outlives the desk; the next desk finds it and stops it.
  desk->interrupt();
  // Waits for the first desk to exit before the next one starts.
  desk->finish();
  start_desk();
  const Json found = get("/api/llm");
  ASSERT_TRUE(found["running"].is_object()) << found.dump();
  EXPECT_EQ(found["running"]["ready"], true);
  EXPECT_EQ(found["running"]["model"], "qwen3-vl-2b");
  EXPECT_EQ(post("/api/llm/stop").body, R"({"ok":true})");
  // Stopping is polled too; after a timeout the last status still holds a server and the check
  // fails.
  EXPECT_TRUE(wait_llm([](const Json& s) { return s["running"].is_null(); })["running"].is_null());
  // With no task in progress there is nothing to cancel, so the answer is false.
  EXPECT_EQ(post("/api/llm/cancel").body, R"({"ok":false})");

  EXPECT_EQ(post("/api/llm/delete", R"({"id":"qwen3-vl-2b"})").body, R"({"ok":true})");
  const Json gone = get("/api/llm");
  EXPECT_EQ(gone["models"][0]["downloaded"], false);
  EXPECT_TRUE(gone["active"].is_null());
}

}  // namespace
}  // namespace montra::test
