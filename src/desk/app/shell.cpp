#include "desk/app/shell.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cxxabi.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "analysis/indexer.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
#include "desk/project.h"
#include "desk/recent.h"
#include "desk/server_state.h"
#include "desk/startup.h"
#include "library/jobs.h"
#include "render/builtin_render.h"
#include "studio/studio.h"

extern char** environ;

namespace montra {

namespace {

// What the window side learns from the server thread: the state once the port is bound, or the message
// the start gave up with.
struct StartOutcome {
  ServerState* state = nullptr;
  std::optional<std::string> failure;
};

std::mutex start_mu;
std::condition_variable start_cv;
StartOutcome start_outcome;

std::string type_name(const std::exception& e) {
  int status = 0;
  const char* mangled = typeid(e).name();
  char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = (status == 0 && d) ? d : mangled;
  std::free(d);
  const auto pos = name.rfind("::");
  return pos == std::string::npos ? name : name.substr(pos + 2);
}

bool env_is(const char* name, std::string_view value) {
  const char* v = std::getenv(name);
  return v && value == v;
}

bool has_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v && *v) return true;
  }
  return false;
}

std::vector<char*> c_argv(std::vector<std::string>& args) {
  std::vector<char*> out;
  for (auto& a : args) out.push_back(a.data());
  out.push_back(nullptr);
  return out;
}

// The environment of the restarted image: this one with the window's browser named in it.
std::vector<std::string> restart_environment() {
  std::vector<std::string> env;
  const pid_t browser = window_browser();
  for (char** e = environ; e && *e; ++e) {
    if (browser > 0 && starts_with(*e, "EDITBAY_BROWSER_PID=")) continue;
    env.emplace_back(*e);
  }
  if (browser > 0) env.push_back("EDITBAY_BROWSER_PID=" + std::to_string(browser));
  return env;
}

// Stops the work of the open project that must not outlive it: previews, the render, the analysis.
void stop_project_work(ServerState* state) {
  if (!state) return;
  if (auto jobs = state->jobs.load()) jobs->terminate_running();
  // The renderer and the indexer are complete only once the project is ready.
  if (!state->ready.load(std::memory_order_acquire)) return;
  if (state->builtin) state->builtin->stop();
  if (state->index) state->index->stop();
}

int serve_alone(std::vector<std::string> args) {
  auto argv = c_argv(args);
  try {
    DeskHooks hooks;
    hooks.restart = restart_self;
    return desk_main(static_cast<int>(args.size()), argv.data(), hooks);
  } catch (const DeskExit& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", e.what());
    std::fflush(stderr);
    std::_Exit(1);
  }
}

}  // namespace

std::vector<std::string> user_args(int argc, char** argv) {
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (!starts_with(a, "-psn_")) out.emplace_back(a);
  }
  return out;
}

bool names_folder(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (!a.empty() && a[0] != '-') return true;
  return false;
}

Output output_kind(int fd) {
  if (::isatty(fd)) return Output::Terminal;
  struct stat st {};
  // A parent that reads us through a socket pair (node's child pipes, a supervisor) reads like a pipe.
  if (::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) return Output::Pipe;
  return Output::Other;
}

bool logs_to_file(bool serve_only, Output out) {
  if (out == Output::Terminal) return false;
  return !serve_only || out != Output::Pipe;
}

bool asks_only(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "-h" || a == "--help" || a == "--version") return true;
  return false;
}

bool opens_default_folder(const std::vector<std::string>& args, const Json& recent) {
  if (names_folder(args)) return false;
  if (!recent.is_array()) return true;
  for (const Json& e : recent) {
    std::error_code ec;
    const std::string root = text_of(get_or_null(e, "root"));
    if (!root.empty() && fs::is_directory(root, ec)) return false;
  }
  return true;
}

int app_main(int argc, char** argv) {
  std::vector<std::string> args = user_args(argc, argv);
  // A question about the program must not make folders or move its answer into the log file.
  if (asks_only(args)) {
    args.insert(args.begin(), argv[0]);
    return serve_alone(std::move(args));
  }
  setup_env();

  // The mode is settled on the first start and kept in the environment, which the restarted image
  // inherits: its command line always carries --no-browser, so that flag alone cannot tell.
  bool serve_only = env_is("EDITBAY_SERVE_ONLY", "1");
  if (!serve_only && !std::getenv("EDITBAY_SERVE_ONLY")) {
    for (const auto& a : args)
      if (a == "--no-browser") serve_only = true;
  }
  // Without a display there is no window to show; the server alone is still of use.
  if (!has_display()) serve_only = true;
  ::setenv("EDITBAY_SERVE_ONLY", serve_only ? "1" : "0", 1);

  if (logs_to_file(serve_only, output_kind(STDOUT_FILENO))) setup_log();

  std::vector<std::string> server_args{argv[0]};
  // The very first start opens an empty project in the user's videos folder.
  if (opens_default_folder(args, load_recent())) {
    try {
      server_args.push_back(default_folder(home_dir()).string());
    } catch (const std::exception& e) {
      log("Could not make the default folder:", e.what());
    }
  }
  server_args.insert(server_args.end(), args.begin(), args.end());
  server_args.push_back("--no-browser");
  if (serve_only) return serve_alone(std::move(server_args));

  // The window system is opened before the server starts, so the server's folder picker knows the
  // window's own dialog from its first request.
  const bool native = open_native_window_system();

  // The server thread takes the interrupts with sigwait; the window's thread must not.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::thread([server_args]() mutable {
    auto argv = c_argv(server_args);
    DeskHooks hooks;
    hooks.started = [](ServerState& s) {
      std::lock_guard l(start_mu);
      start_outcome.state = &s;
      start_cv.notify_all();
    };
    hooks.restart = restart_self;
    hooks.quit = [](ServerState& s) {
      // Ended from the terminal: the window goes with the program.
      if (const pid_t browser = window_browser(); browser > 0) ::kill(-browser, SIGTERM);
      shutdown(&s);
    };
    std::string failure;
    try {
      desk_main(static_cast<int>(server_args.size()), argv.data(), hooks);
      return;
    } catch (const DeskExit& e) {
      failure = e.what();
    } catch (const std::exception& e) {
      failure = type_name(e) + ": " + e.what();
    }
    std::lock_guard l(start_mu);
    start_outcome.failure = failure;
    start_cv.notify_all();
  }).detach();

  StartOutcome outcome;
  {
    std::unique_lock l(start_mu);
    start_cv.wait_for(l, std::chrono::seconds(15),
                      [] { return start_outcome.state != nullptr || start_outcome.failure.has_value(); });
    outcome = start_outcome;
  }
  const int port = outcome.state ? outcome.state->port : 0;
  const std::string failure = outcome.state ? "" : outcome.failure.value_or("сервер не запустился");
  if (native)
    native_window(port, failure);
  else
    browser_window(port, failure);
  shutdown(outcome.state);
}

void restart_self(ServerState& state, const fs::path& root) {
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  const bool same = !state.root.empty() && resolved(root) == resolved(state.root);
  if (same)
    log("Restarting…");
  else
    log("Opening project:", root.string());
  stop_project_work(&state);
  std::fflush(stdout);
  std::fflush(stderr);

  std::vector<std::string> args{executable_path().string()};
  for (auto& a : child_argv(state.args, state.port, state.root, root)) args.push_back(std::move(a));
  std::vector<std::string> env = restart_environment();
  log("Could not restart:", replace_image(std::move(args), std::move(env)));
}

void shutdown(ServerState* state) {
  stop_project_work(state);
  if (state && state->ready.load(std::memory_order_acquire) && state->studio) {
    try {
      state->studio->stop();
    } catch (...) {
      // Ending anyway.
    }
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // Other threads may be mid-request: leave without running destructors under them.
  std::_Exit(0);
}

}  // namespace montra

namespace montra {

std::vector<std::string> child_argv(const DeskArgs& args, int port, const fs::path& current,
                                    const fs::path& root) {
  const bool same = !current.empty() && resolved(root) == resolved(current);
  double tz = args.tz;
  if (!same) {
    // A project remembers the time zone its footage was shot in.
    if (auto state = try_read_json_file(work_dir(root) / "state.json"); state && state->is_object()) {
      if (auto t = loose_number(get_or_null(get_or_null(*state, "settings"), "tz"))) tz = *t;
    }
  }
  std::vector<std::string> out{root.string(),
                               "--port=" + std::to_string(port),
                               "--tz=" + fmt_g(tz),
                               "--jobs=" + std::to_string(args.jobs),
                               "--proxy-height=" + std::to_string(args.proxy_height),
                               "--no-browser"};
  if (same && args.work)
    out.push_back("--work=" + fs::absolute(expand_user(*args.work)).lexically_normal().string());
  for (const auto& pattern : args.exclude) out.push_back("--exclude=" + pattern);
  if (args.no_proxy) out.push_back("--no-proxy");
  if (args.claude)
    out.push_back("--claude=" + fs::absolute(expand_user(*args.claude)).lexically_normal().string());
  if (args.allow_api_key) out.push_back("--allow-api-key");
  return out;
}

}  // namespace montra
