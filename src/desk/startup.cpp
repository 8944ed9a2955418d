#include "desk/startup.h"

#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <thread>

#include "core/clock.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/process.h"
#include "desk/handler.h"
#include "desk/http_server.h"
#include "desk/project.h"
#include "desk/request.h"
#include "desk/server_state.h"
#include "library/jobs.h"
#include "studio/studio.h"

namespace montra {

namespace {

// Every connection, file being sent and ffmpeg pipe takes a descriptor. Desktop sessions start
// programs with a soft limit of 1,024 and a far higher hard one; the server's connection cap is a share
// of whatever limit it finds, so take what the system allows (within reason) before it is measured.
void raise_descriptor_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  const rlim_t want = rl.rlim_max == RLIM_INFINITY ? rlim_t{65536} : std::min<rlim_t>(rl.rlim_max, 65536);
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < want) {
    rl.rlim_cur = want;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

[[noreturn]] void exit_with(const std::string& message) { throw DeskExit(message); }

std::string stamp_time(double t) {
  std::time_t s = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%d.%m %H:%M", &tm);
  return buf;
}

// The project folder from the command line, else the newest recent project that still exists.
fs::path choose_root(const DeskArgs& args) {
  if (args.folder) return resolve_project(*args.folder);
  for (auto& e : load_recent()) {
    fs::path root = text_of(get_or_null(e, "root"));
    std::error_code ec;
    if (!root.empty() && fs::is_directory(root, ec)) return root;
  }
  exit_with("Give the footage folder: montra ~/Videos/my-trip");
}

void open_browser(const std::string& url) {
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  ProcessOptions o;
  o.argv = {"xdg-open", url};
  o.stdout_mode = ProcessOptions::Out::Discard;
  o.stderr_mode = ProcessOptions::Out::Discard;
  if (find_executable("xdg-open")) spawn_detached(o);
}

}  // namespace

int desk_main(int argc, char** argv, const DeskHooks& hooks) {
  // Interrupts are taken by one thread with sigwait; every other thread (and, through the spawn
  // attributes, no child) sees them blocked.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A client that disconnects mid-answer must not kill the server.
  signal(SIGPIPE, SIG_IGN);

  reap_finished_children();

  // Saving a large project builds and frees a tree of some hundred thousand small values; without
  // these, glibc hands the memory back after every request and the next one pays for page faults.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_TOP_PAD, 64 << 20);
  mallopt(M_MMAP_THRESHOLD, 64 << 20);

  // The state outlives every detached connection thread, so once serving it is never destroyed; until
  // then a start that gives up takes it along.
  auto state_owner = std::make_unique<ServerState>();
  ServerState* state = state_owner.get();
  state->args = parse_desk_args(argc, argv);

  for (const char* tool : {"ffmpeg", "ffprobe"}) {
    if (!find_executable(tool))
      exit_with(std::string(tool) +
                " not found. Install ffmpeg (Ubuntu: sudo apt install ffmpeg, macOS: brew install ffmpeg)");
  }

  fs::path root = choose_root(state->args);
  std::error_code ec;
  if (!fs::is_directory(root, ec)) exit_with("No such folder: " + root.string());

  raise_descriptor_limit();
  auto handler_owner = std::make_unique<Handler>(*state);
  Handler* handler = handler_owner.get();
  auto server_owner = std::make_unique<HttpServer>([handler](Request& r) { handler->serve(r); });
  HttpServer* server = server_owner.get();
  int bound = 0;
  for (int i = 0; i < 20 && !bound; ++i) {
    int port = state->args.port + i;
    if (port > 0 && port < 65536 && server->bind(port)) bound = port;
  }
  if (!bound) exit_with("Could not bind a port");

  state->port = bound;
  state->root = root.string();
  state->tz = state->args.tz;
  state->boot = now_seconds();
  state->code = code_stamp();
  if (hooks.restart) {
    state->restart = [state, restart = hooks.restart](const fs::path& to) { restart(*state, to); };
  }
  // A restart, or another project, would cut off an assistant's run.
  state->assistant_busy = [state] {
    return state->ready.load(std::memory_order_acquire) && state->studio && state->studio->run();
  };
  state_owner.release();
  handler_owner.release();
  server_owner.release();

  const Json& code = state->code;
  std::string rev = text_or(get_or_null(code, "rev"), "?");
  if (code["dirty"].is_boolean() && code["dirty"].get<bool>()) rev += "+";
  double mtime = number_or(get_or_null(code, "mtime"), 0);
  log("Montra 1.5 · code " + rev + " of " + stamp_time(mtime) + " (" + program_dir().string() + ")");
  std::string url = "http://127.0.0.1:" + std::to_string(bound) + "/";
  log(url + "   (Ctrl+C — quit) · project: " + state->root);
  if (hooks.started) hooks.started(*state);

  std::thread([state] { load_project(*state); }).detach();
  if (!state->args.no_browser) std::thread(open_browser, url).detach();

  std::thread([server] { server->serve(); }).detach();

  int sig = 0;
  sigwait(&stop_signals, &sig);
  log("Bye!");
  std::fflush(stdout);
  if (hooks.quit) hooks.quit(*state);
  // ffmpeg runs in process groups of their own, so the terminal's interrupt does not reach them.
  if (auto jobs = state->jobs.load()) jobs->terminate_running();
  // Connection and worker threads are detached and may be mid-request: leave without running
  // destructors under them.
  std::_Exit(0);
}

}  // namespace montra
