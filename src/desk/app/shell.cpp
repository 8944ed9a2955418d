#include "desk/app/shell.h"

#include <fcntl.h>
#include <signal.h>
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

// Only the standard streams cross into the new image: everything else (the listening socket, open
// connections, pipes to children) would stay open there unowned, and the port could not be bound again.
void close_on_exec_all() {
  std::error_code ec;
  std::vector<int> fds;
  for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    char* stop = nullptr;
    const long fd = std::strtol(name.c_str(), &stop, 10);
    if (stop && *stop == '\0' && fd > 2) fds.push_back(static_cast<int>(fd));
  }
  for (int fd : fds) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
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

int app_main(int argc, char** argv) {
  setup_env();
  std::vector<std::string> args = user_args(argc, argv);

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

  std::vector<std::string> server_args{argv[0]};
  if (serve_only) {
    server_args.insert(server_args.end(), args.begin(), args.end());
    server_args.push_back("--no-browser");
    return serve_alone(std::move(server_args));
  }

  setup_log();
  if (!names_folder(args)) {
    bool recent_exists = false;
    for (const Json& e : load_recent()) {
      std::error_code ec;
      const std::string root = text_of(get_or_null(e, "root"));
      if (!root.empty() && fs::is_directory(root, ec)) recent_exists = true;
    }
    if (!recent_exists) {
      try {
        server_args.push_back(default_folder(home_dir()).string());
      } catch (const std::exception& e) {
        log("Could not make the default folder:", e.what());
      }
    }
  }
  server_args.insert(server_args.end(), args.begin(), args.end());
  server_args.push_back("--no-browser");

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
  auto argv = c_argv(args);
  auto envp = c_argv(env);
  close_on_exec_all();
  ::execve(argv[0], argv.data(), envp.data());
  log("Could not restart:", std::string(std::strerror(errno)));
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
