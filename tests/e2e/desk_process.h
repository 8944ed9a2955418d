#pragma once
// Runs the real montra binary for end-to-end tests: a temporary home (HOME and the XDG folders) so the
// user's real files are never touched, its output collected line by line, and the port it bound read
// from its start log.

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/process.h"
#include "core/regex.h"
#include "fixtures/footage.h"
#include "fixtures/http_client.h"
#include "fixtures/temp_dir.h"

namespace montra::test {

namespace fs = std::filesystem;

// A base port unlikely to collide with other tests running at the same time.
inline int random_base_port() {
  static std::mt19937 rng(std::random_device{}());
  return std::uniform_int_distribution<int>(20000, 59000)(rng);
}

class DeskProcess {
 public:
  struct Options {
    std::vector<std::string> args;  // after the executable
    fs::path home;                  // HOME; XDG folders below it
    std::map<std::string, std::string> env;
    std::optional<std::string> path_env;  // replaces PATH when given
    std::vector<std::string> prefix{};     // a launcher and its arguments before the executable (prlimit …)
  };

  explicit DeskProcess(Options o) {
    ProcessOptions po;
    po.argv = o.prefix;
    po.argv.push_back(MONTRA_EXE);
    po.argv.insert(po.argv.end(), o.args.begin(), o.args.end());
    po.env_set["HOME"] = o.home.string();
    po.env_set["XDG_CONFIG_HOME"] = (o.home / ".config").string();
    po.env_set["XDG_DATA_HOME"] = (o.home / ".local/share").string();
    po.env_set["CLAUDE_CONFIG_DIR"] = (o.home / ".claude").string();
    if (o.path_env) po.env_set["PATH"] = *o.path_env;
    for (auto& [k, v] : o.env) po.env_set[k] = v;
    po.on_stderr_line = [this](const std::string& line) { add_line("stderr: " + line); };
    proc_ = Process::start(po);
    if (!proc_.started()) throw std::runtime_error("montra did not start: " + proc_.start_error());
    reader_ = std::thread([this] {
      std::string line;
      while (proc_.read_line(line)) add_line(line);
      std::lock_guard l(m_);
      eof_ = true;
      cv_.notify_all();
    });
  }

  ~DeskProcess() {
    if (!finished_) {
      ::kill(proc_.pid(), SIGINT);
      finish(std::chrono::seconds(10));
    }
  }

  // Waits for a line containing `text`; the line, or nothing at the time limit or the end of output.
  std::optional<std::string> wait_line(const std::string& text,
                                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock l(m_);
    std::optional<std::string> found;
    cv_.wait_for(l, limit, [&] {
      for (auto& s : lines_)
        if (s.find(text) != std::string::npos) {
          found = s;
          return true;
        }
      return eof_;
    });
    return found;
  }

  // The bound port, read from the start log.
  int port() {
    if (port_) return port_;
    auto line = wait_line("http://127.0.0.1:");
    if (!line) throw std::runtime_error("no address in the start log:\n" + output());
    auto m = Regex(R"(http://127\.0\.0\.1:(\d+)/)").search(*line);
    port_ = std::stoi(m->str(1));
    return port_;
  }

  // Polls /api/ping until the project is ready or has a load error; the last ping answer.
  Json wait_opened(std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    auto until = std::chrono::steady_clock::now() + limit;
    Json last;
    while (std::chrono::steady_clock::now() < until) {
      auto r = http_request(port(), "GET", "/api/ping");
      last = Json::parse(r.body);
      if (last["ready"] == true || !last["error"].is_null()) return last;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("the project did not open in time:\n" + output());
  }

  // Waits for the process to end; its result.
  ProcessResult finish(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto until = std::chrono::steady_clock::now() + limit;
    {
      std::unique_lock l(m_);
      cv_.wait_until(l, until, [&] { return eof_; });
    }
    if (!eof_) proc_.kill();
    if (reader_.joinable()) reader_.join();
    finished_ = true;
    result_ = proc_.wait();
    return result_;
  }

  void interrupt() { ::kill(proc_.pid(), SIGINT); }
  pid_t pid() const { return proc_.pid(); }

  std::string output() {
    std::lock_guard l(m_);
    std::string all;
    for (auto& s : lines_) all += s + "\n";
    return all;
  }

 private:
  void add_line(const std::string& line) {
    std::lock_guard l(m_);
    lines_.push_back(line);
    cv_.notify_all();
  }

  Process proc_;
  std::thread reader_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool eof_ = false;
  bool finished_ = false;
  int port_ = 0;
  ProcessResult result_;
};

// A test with its own home and footage folder and a desk opened on it by `open()`.
class DeskTest : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path home = tmp / "home";
  fs::path trip = tmp / "trip";
  std::unique_ptr<DeskProcess> desk;
  int port = 0;
  std::map<std::string, std::string> env;  // added to the desk's environment by open()

  DeskTest() {
    fs::create_directories(home);
    fs::create_directories(trip);
  }

  // Starts montra on `trip` with these extra options and waits until the project is open.
  void open(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {trip.string(), "--port", std::to_string(random_base_port()),
                                     "--no-browser"};
    args.insert(args.end(), extra.begin(), extra.end());
    desk = std::make_unique<DeskProcess>(
        DeskProcess::Options{.args = args, .home = home, .env = env, .path_env = std::nullopt});
    auto ping = desk->wait_opened();
    if (ping["ready"] != true) throw std::runtime_error("the project did not open:\n" + desk->output());
    port = desk->port();
  }
};

}  // namespace montra::test
