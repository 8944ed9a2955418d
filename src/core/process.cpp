#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

extern char** environ;

namespace montra {

namespace {

using Clock = std::chrono::steady_clock;
using End = ProcessResult::End;
using Out = ProcessOptions::Out;

constexpr auto TIMEOUT_GRACE = std::chrono::seconds(2);
// After the group got SIGKILL and the child is gone, output pipes still held by a process that left the
// group (a daemon that called setsid) would keep us waiting forever; give them this long, then stop.
constexpr auto LINGER = std::chrono::seconds(1);
// Without pidfds the end of a child can only be noticed by asking again.
constexpr int EXIT_POLL_MS = 20;
constexpr const char* DEFAULT_PATH = "/bin:/usr/bin";

std::string errno_text(int e) {
  char buf[256];
  return strerror_r(e, buf, sizeof buf);  // the GNU variant returns the text
}

// The same words as the OSError a failed start gives in Python, which callers pass on to users.
std::string start_failure(int e, const std::string& what) {
  return "[Errno " + std::to_string(e) + "] " + errno_text(e) + ": '" + what + "'";
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void set_nonblocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// A descriptor that becomes readable when the child ends (glibc 2.36 declares pidfd_open without C
// linkage for C++, so the system call is made directly). Always close-on-exec; -1 on old kernels.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void poke(int efd) {
  if (efd >= 0) ::eventfd_write(efd, 1);
}

int ms_until(Clock::time_point t) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  if (left < 0) return 0;
  if (left > 1000 * 3600) return 1000 * 3600;
  return static_cast<int>(left);
}

// Every child we started and have not collected yet. `owned` children are collected by their Process
// (their exit status belongs in its result); `detached` ones by process_alive / reap_finished_children.
// Spawning and registering happen under the one lock, so that a child that ends at once can never be
// collected by reap_finished_children before its owner knows its pid.
struct Children {
  std::mutex mu;
  std::set<pid_t> owned;
  std::set<pid_t> detached;
};
Children& children() {
  static auto* c = new Children;  // never destroyed: threads may still end children during exit
  return *c;
}

struct LineSplitter {
  std::string partial;
  template <class F>
  void feed(std::string_view data, F&& emit) {
    size_t start = 0;
    for (;;) {
      auto nl = data.find('\n', start);
      if (nl == std::string_view::npos) break;
      if (partial.empty()) {
        emit(std::string(data.substr(start, nl - start)));
      } else {
        partial.append(data.substr(start, nl - start));
        emit(partial);
        partial.clear();
      }
      start = nl + 1;
    }
    partial.append(data.substr(start));
  }
  template <class F>
  void finish(F&& emit) {
    if (!partial.empty()) emit(partial);
    partial.clear();
  }
};

template <class F>
void call_quietly(const F& f, const std::string& line) {
  // A line callback runs on a helper thread; nothing it throws may end the program there.
  try {
    f(line);
  } catch (...) {
  }
}

std::vector<std::string> child_environment(const ProcessOptions& o) {
  std::vector<std::string> env;
  if (o.env) {
    env = *o.env;
  } else {
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  }
  auto drop = [&env](const std::string& name) {
    std::erase_if(env, [&](const std::string& kv) { return kv.compare(0, kv.find('='), name) == 0; });
  };
  for (const auto& [name, value] : o.env_set) {
    drop(name);
    env.push_back(name + "=" + value);
  }
  for (const auto& name : o.env_unset) drop(name);
  return env;
}

std::string search_path_of(const std::vector<std::string>& env) {
  for (const auto& kv : env)
    if (kv.starts_with("PATH=")) return kv.substr(5);
  return DEFAULT_PATH;
}

bool is_executable_file(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// The child's ends of its standard streams; -1 where no pipe is used.
struct ChildEnds {
  int in = -1;
  int out = -1;
  int err = -1;
};

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&fa_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&fa_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t fa_;
  posix_spawnattr_t attr_;
};

// Starts the child and registers it (owned or detached). Returns -1 with `error` on failure.
pid_t spawn_child(const ProcessOptions& o, const ChildEnds& ends, bool detached, std::string& error) {
  if (o.argv.empty() || o.argv[0].empty()) {
    error = "empty command";
    return -1;
  }
  std::vector<std::string> env = child_environment(o);
  std::string exe = o.argv[0];
  if (exe.find('/') == std::string::npos) {
    // Looked up on the PATH the child will have, as Python's subprocess does.
    auto found = find_executable(exe, search_path_of(env));
    if (!found) {
      error = start_failure(ENOENT, exe);
      return -1;
    }
    exe = found->string();
  }
  if (o.cwd) {
    struct stat st {};
    if (::stat(o.cwd->c_str(), &st) != 0) {
      error = start_failure(errno, o.cwd->string());
      return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
      error = start_failure(ENOTDIR, o.cwd->string());
      return -1;
    }
  }

  SpawnSetup s;
  auto* fa = &s.fa_;
  if (ends.in >= 0)
    posix_spawn_file_actions_adddup2(fa, ends.in, 0);
  else
    posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0);
  if (o.output_file) {
    posix_spawn_file_actions_addopen(fa, 1, o.output_file->c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(fa, 1, 2);
  } else {
    auto route = [fa](int target, int pipe_end, Out mode) {
      if (pipe_end >= 0)
        posix_spawn_file_actions_adddup2(fa, pipe_end, target);
      else if (mode != Out::Inherit)
        posix_spawn_file_actions_addopen(fa, target, "/dev/null", O_WRONLY, 0);
    };
    route(1, ends.out, o.stdout_mode);
    route(2, ends.err, o.stderr_mode);
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Our own descriptors are all close-on-exec; this also covers ones that libraries opened without it.
  posix_spawn_file_actions_addclosefrom_np(fa, 3);
#endif
  if (o.cwd) posix_spawn_file_actions_addchdir_np(fa, o.cwd->c_str());

  auto* attr = &s.attr_;
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(attr, &all);  // ignored signals (SIGPIPE above all) are inherited by exec
  posix_spawnattr_setsigmask(attr, &none);
  if (detached) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (o.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(attr, 0);
  }
  posix_spawnattr_setflags(attr, flags);

  std::vector<char*> argv, envp;
  for (const auto& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  auto& reg = children();
  std::lock_guard lock(reg.mu);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, exe.c_str(), fa, attr, argv.data(), envp.data());
  if (rc != 0) {
    error = start_failure(rc, o.argv[0]);
    return -1;
  }
  (detached ? reg.detached : reg.owned).insert(pid);
  return pid;
}

// Feeds the child's stdin from its own thread. SIGPIPE is blocked on this thread only, so a child that
// exits without reading gives EPIPE here instead of ending the whole program.
void feed_stdin(int fd, std::string data, int abandon_fd) {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p[2] = {{fd, POLLOUT, 0}, {abandon_fd, POLLIN, 0}};
      if (::poll(p, 2, -1) > 0 && (p[1].revents & POLLIN)) break;
      continue;
    }
    break;  // EPIPE: the reader is gone
  }
  ::close(fd);
  // Take back a SIGPIPE raised for this thread so that it is never delivered.
  timespec zero{};
  while (::sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
  }
}

}  // namespace

struct Process::State {
  pid_t pid = -1;
  bool group = true;
  int pidfd = -1;       // becomes readable when the child ends; -1 on kernels without pidfds
  int out_fd = -1;      // our end of the child's stdout
  int err_fd = -1;      // our end of the child's stderr when it is read inline (run_process)
  int wake_fd = -1;     // eventfd: another thread changed something the owner waits on
  int abandon_fd = -1;  // eventfd, set once: helper threads stop waiting on their pipes
  bool collect_out = true;
  bool collect_err = true;
  std::function<void(const std::string&)> on_out_line;
  std::function<void(const std::string&)> on_err_line;

  // Time limits; touched by the owner thread only.
  std::optional<Clock::time_point> deadline;
  std::optional<Clock::time_point> kill_at;
  std::optional<Clock::time_point> linger_until;

  std::atomic<int> ended_by{0};  // 0, or the End we caused (TimedOut, Killed)
  std::atomic<bool> hard_killed{false};
  std::atomic<bool> exited{false};  // the child has ended (it may not be collected yet)
  std::atomic<bool> abandoned{false};

  // Signals are sent under this lock and only while the child is not collected, so that a signal can
  // never reach an unrelated process that got the same pid later.
  std::mutex sig_mu;
  std::atomic<bool> reaped{false};
  int status = 0;
  bool status_known = false;

  std::string out;  // stdout read but not yet handed out
  size_t out_pos = 0;
  size_t out_scan = 0;  // no "\n" in out[out_pos, out_scan)
  LineSplitter out_lines;

  std::mutex err_mu;
  std::string err;
  LineSplitter err_lines;
  std::atomic<bool> err_done{true};

  std::thread in_thread;
  std::thread err_thread;
  std::optional<ProcessResult> result;

  ~State() {
    close_fd(pidfd);
    close_fd(out_fd);
    close_fd(err_fd);
    close_fd(wake_fd);
    close_fd(abandon_fd);
  }

  void send(int sig) {
    std::lock_guard lock(sig_mu);
    if (reaped) return;
    if (group && ::kill(-pid, sig) == 0) return;
    ::kill(pid, sig);  // the group is gone or the child left it
  }

  bool check_exited() {
    if (exited) return true;
    if (reaped) return true;
    siginfo_t si{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0) {
      if (si.si_pid == pid) exited = true;
    } else if (errno == ECHILD) {
      exited = true;  // collected behind our back; nothing left to wait for
    }
    return exited;
  }

  // Waits up to `limit` (forever when nothing) for the child to end, without collecting it.
  bool wait_exited(std::optional<std::chrono::milliseconds> limit) {
    auto until = limit ? std::optional(Clock::now() + *limit) : std::nullopt;
    while (!check_exited()) {
      int t = until ? ms_until(*until) : -1;
      if (until && t == 0) return check_exited();
      if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        ::poll(&p, 1, t);
      } else {
        ::poll(nullptr, 0, t < 0 ? EXIT_POLL_MS : std::min(t, EXIT_POLL_MS));
      }
    }
    return true;
  }

  void kill_group_hard() {
    send(SIGKILL);
    hard_killed = true;
  }

  void abandon() {
    if (abandoned) return;
    abandoned = true;
    drain_now();
    close_fd(out_fd);
    if (err_fd >= 0) finish_err_inline();
    poke(abandon_fd);
  }

  // Takes what is already in the pipes; bounded, since a process that escaped the group may write on.
  void drain_now() {
    for (int i = 0; i < 64 && out_fd >= 0 && read_out(); ++i) {
    }
    for (int i = 0; i < 64 && err_fd >= 0 && read_err_inline(); ++i) {
    }
  }

  // Reads what is there; false when nothing more is there now or at the end.
  bool read_out() {
    char buf[65536];
    ssize_t n = ::read(out_fd, buf, sizeof buf);
    if (n > 0) {
      std::string_view data(buf, static_cast<size_t>(n));
      if (collect_out) out.append(data);
      if (on_out_line) out_lines.feed(data, [&](const std::string& l) { on_out_line(l); });
      return true;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return false;
    close_fd(out_fd);
    if (on_out_line) out_lines.finish([&](const std::string& l) { on_out_line(l); });
    return false;
  }

  void take_err(std::string_view data) {
    if (collect_err) {
      std::lock_guard lock(err_mu);
      err.append(data);
    }
    if (on_err_line) err_lines.feed(data, [&](const std::string& l) { call_quietly(on_err_line, l); });
  }

  void finish_err_inline() {
    close_fd(err_fd);
    if (on_err_line) err_lines.finish([&](const std::string& l) { call_quietly(on_err_line, l); });
  }

  bool read_err_inline() {
    char buf[65536];
    ssize_t n = ::read(err_fd, buf, sizeof buf);
    if (n > 0) {
      take_err(std::string_view(buf, static_cast<size_t>(n)));
      return true;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return false;
    finish_err_inline();
    return false;
  }

  // The stderr drain thread of a Process: a child that fills stderr must never block on it.
  void drain_err(int fd) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        take_err(std::string_view(buf, static_cast<size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        pollfd p[2] = {{fd, POLLIN, 0}, {abandon_fd, POLLIN, 0}};
        if (::poll(p, 2, -1) > 0 && (p[1].revents & POLLIN)) break;  // the owner gave up on this pipe
        continue;
      }
      break;
    }
    ::close(fd);
    if (on_err_line) err_lines.finish([&](const std::string& l) { call_quietly(on_err_line, l); });
    err_done = true;
    poke(wake_fd);
  }

  void enforce_limits() {
    auto now = Clock::now();
    if (deadline && ended_by == 0 && now >= *deadline) {
      int none = 0;
      if (ended_by.compare_exchange_strong(none, static_cast<int>(End::TimedOut))) {
        send(SIGTERM);
        kill_at = now + TIMEOUT_GRACE;
      }
    }
    if (kill_at && !hard_killed && now >= *kill_at) kill_group_hard();
  }

  // One round of waiting on output, the child's end and the time limits.
  void step(bool watch_exit) {
    enforce_limits();
    bool watch = watch_exit || ended_by != 0;
    if (watch && !exited && check_exited()) return;  // the caller decides what is left to wait for
    if (ended_by != 0 && exited) {
      // Whatever is left of the group goes with the child: no stragglers keep our pipes open.
      if (!hard_killed) kill_group_hard();
      if (!linger_until) linger_until = Clock::now() + LINGER;
      if (Clock::now() >= *linger_until) {
        abandon();
        return;
      }
    }
    std::optional<Clock::time_point> next;
    auto consider = [&next](const std::optional<Clock::time_point>& t) {
      if (t && (!next || *t < *next)) next = t;
    };
    if (ended_by == 0) consider(deadline);
    if (!hard_killed) consider(kill_at);
    consider(linger_until);
    int timeout = next ? ms_until(*next) : -1;
    bool poll_pid = watch && !exited;
    if (poll_pid && pidfd < 0) timeout = timeout < 0 ? EXIT_POLL_MS : std::min(timeout, EXIT_POLL_MS);

    pollfd fds[4];
    nfds_t n = 0;
    int i_out = -1, i_err = -1, i_wake = -1;
    if (out_fd >= 0) {
      i_out = static_cast<int>(n);
      fds[n++] = {out_fd, POLLIN, 0};
    }
    if (err_fd >= 0) {
      i_err = static_cast<int>(n);
      fds[n++] = {err_fd, POLLIN, 0};
    }
    i_wake = static_cast<int>(n);
    fds[n++] = {wake_fd, POLLIN, 0};
    if (poll_pid && pidfd >= 0) fds[n++] = {pidfd, POLLIN, 0};
    int r = ::poll(fds, n, timeout);
    if (r <= 0) return;
    if (i_out >= 0 && fds[i_out].revents) read_out();
    if (i_err >= 0 && fds[i_err].revents) read_err_inline();
    if (fds[i_wake].revents) {
      eventfd_t v;
      ::eventfd_read(wake_fd, &v);
    }
  }

  bool err_finished() const { return err_fd < 0 && err_done; }

  void reap() {
    if (reaped) return;
    std::lock_guard lock(sig_mu);
    auto& reg = children();
    std::lock_guard reg_lock(reg.mu);
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &st, 0);
    } while (r < 0 && errno == EINTR);
    if (r == pid) {
      status = st;
      status_known = true;
    }
    reg.owned.erase(pid);
    reaped = true;
  }

  // After the child's end: collect it, stop the helpers and put the result together.
  ProcessResult finish() {
    if (ended_by != 0 && !hard_killed) kill_group_hard();
    reap();
    abandon();  // nothing needs the rest of stdin, and pipes held by escaped processes are not waited on
    if (in_thread.joinable()) in_thread.join();
    if (err_thread.joinable()) err_thread.join();
    ProcessResult r;
    r.end = End::Exited;
    if (status_known && WIFEXITED(status)) {
      r.exit_code = WEXITSTATUS(status);
    } else if (status_known && WIFSIGNALED(status)) {
      r.signal = WTERMSIG(status);
      r.exit_code = -r.signal;
      r.end = End::Signaled;
    }
    if (ended_by != 0) r.end = static_cast<End>(ended_by.load());
    r.out = out.substr(out_pos);
    out.clear();
    out_pos = out_scan = 0;
    {
      std::lock_guard lock(err_mu);
      r.err = std::move(err);
      err.clear();
    }
    // pidfd stays open until the destructor: terminate() and kill() may be polling it from another
    // thread right now, and a closed number can be reused at once by any descriptor opened elsewhere.
    result = r;
    return r;
  }
};

Process Process::start_impl(const ProcessOptions& options, bool inline_stderr) {
  Process p;
  bool stdout_pipe = !options.output_file &&
                     (options.stdout_mode == Out::Capture ||
                      (inline_stderr && options.stdout_mode == Out::Discard && options.on_stdout_line));
  bool stderr_pipe =
      !options.output_file && (options.stderr_mode == Out::Capture ||
                               (options.stderr_mode == Out::Discard && options.on_stderr_line));
  bool stdin_pipe = options.stdin_data.has_value();

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto close_all = [&] {
    for (int* fd : {&in[0], &in[1], &out[0], &out[1], &err[0], &err[1]}) close_fd(*fd);
  };
  if ((stdin_pipe && ::pipe2(in, O_CLOEXEC) != 0) || (stdout_pipe && ::pipe2(out, O_CLOEXEC) != 0) ||
      (stderr_pipe && ::pipe2(err, O_CLOEXEC) != 0)) {
    p.start_error_ = start_failure(errno, options.argv.empty() ? std::string() : options.argv[0]);
    close_all();
    return p;
  }
  auto state = std::make_unique<State>();
  state->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  state->abandon_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->wake_fd < 0 || state->abandon_fd < 0) {
    p.start_error_ = start_failure(errno, options.argv.empty() ? std::string() : options.argv[0]);
    close_all();
    return p;
  }

  std::string error;
  pid_t pid = spawn_child(options, ChildEnds{in[0], out[1], err[1]}, false, error);
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  if (pid < 0) {
    p.start_error_ = error;
    close_all();
    return p;
  }

  State& s = *state;
  s.pid = pid;
  s.group = options.new_process_group;
  s.pidfd = open_pidfd(pid);
  if (options.timeout.count() > 0) s.deadline = Clock::now() + options.timeout;
  s.collect_out = !inline_stderr || options.stdout_mode == Out::Capture;
  s.collect_err = options.stderr_mode == Out::Capture;
  if (inline_stderr) s.on_out_line = options.on_stdout_line;
  s.on_err_line = options.on_stderr_line;
  if (out[0] >= 0) {
    set_nonblocking(out[0]);
    s.out_fd = std::exchange(out[0], -1);
  }
  p.pid_ = pid;
  p.state_ = state.release();  // from here on the destructor ends and collects the child

  if (in[1] >= 0) {
    set_nonblocking(in[1]);
    int fd = std::exchange(in[1], -1);
    try {
      s.in_thread = std::thread(feed_stdin, fd, *options.stdin_data, s.abandon_fd);
    } catch (...) {
      ::close(fd);
      throw;
    }
  }
  if (err[0] >= 0) {
    set_nonblocking(err[0]);
    if (inline_stderr) {
      s.err_fd = std::exchange(err[0], -1);
    } else {
      int fd = std::exchange(err[0], -1);
      s.err_done = false;
      try {
        s.err_thread = std::thread([&s, fd] { s.drain_err(fd); });
      } catch (...) {
        ::close(fd);
        s.err_done = true;
        throw;
      }
    }
  }
  return p;
}

Process Process::start(const ProcessOptions& options) { return start_impl(options, false); }

Process::~Process() { release(); }

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      start_error_(std::move(other.start_error_)),
      state_(std::exchange(other.state_, nullptr)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    start_error_ = std::move(other.start_error_);
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}

void Process::release() {
  if (!state_) return;
  State& s = *state_;
  if (!s.reaped) {
    if (!s.check_exited()) {
      int none = 0;
      s.ended_by.compare_exchange_strong(none, static_cast<int>(End::Killed));
      s.kill_group_hard();
      s.wait_exited(std::nullopt);
    } else if (s.ended_by != 0) {
      s.kill_group_hard();
    }
    s.reap();
  }
  s.abandon();
  if (s.in_thread.joinable()) s.in_thread.join();
  if (s.err_thread.joinable()) s.err_thread.join();
  delete state_;
  state_ = nullptr;
}

bool Process::read_line(std::string& line) {
  if (!state_) return false;
  State& s = *state_;
  for (;;) {
    auto nl = s.out.find('\n', std::max(s.out_pos, s.out_scan));
    if (nl != std::string::npos) {
      line.assign(s.out, s.out_pos, nl - s.out_pos);
      s.out_pos = s.out_scan = nl + 1;
      if (s.out_pos >= 65536 && s.out_pos * 2 >= s.out.size()) {
        s.out.erase(0, s.out_pos);
        s.out_pos = s.out_scan = 0;
      }
      return true;
    }
    s.out_scan = s.out.size();
    if (s.out_fd < 0) {
      if (s.out_pos >= s.out.size()) return false;
      line.assign(s.out, s.out_pos);
      s.out.clear();
      s.out_pos = s.out_scan = 0;
      return true;
    }
    s.step(false);
  }
}

std::string Process::read_all() {
  if (!state_) return {};
  State& s = *state_;
  while (s.out_fd >= 0) s.step(false);
  std::string rest = s.out.substr(s.out_pos);
  s.out.clear();
  s.out_pos = s.out_scan = 0;
  return rest;
}

ProcessResult Process::wait() {
  if (!state_) {
    ProcessResult r;
    r.end = End::FailedToStart;
    r.error = start_error_.empty() ? "not started" : start_error_;
    return r;
  }
  State& s = *state_;
  if (s.result) return *s.result;
  while (!(s.out_fd < 0 && s.err_finished() && s.exited)) {
    if (s.abandoned) {
      // Output pipes were given up on; only the child's end is left to wait for.
      s.wait_exited(std::nullopt);
      break;
    }
    s.step(true);
  }
  return s.finish();
}

void Process::terminate(std::chrono::milliseconds grace) {
  if (!state_) return;
  State& s = *state_;
  if (s.reaped || s.check_exited()) return;
  int none = 0;
  s.ended_by.compare_exchange_strong(none, static_cast<int>(End::Killed));
  s.send(SIGTERM);
  poke(s.wake_fd);
  if (!s.wait_exited(grace)) {
    s.kill_group_hard();
    s.wait_exited(std::nullopt);
  }
  s.kill_group_hard();
  poke(s.wake_fd);
}

void Process::kill() {
  if (!state_) return;
  State& s = *state_;
  if (s.reaped || s.check_exited()) return;
  int none = 0;
  s.ended_by.compare_exchange_strong(none, static_cast<int>(End::Killed));
  s.kill_group_hard();
  poke(s.wake_fd);
  s.wait_exited(std::nullopt);
  poke(s.wake_fd);
}

ProcessResult run_process(const ProcessOptions& options) {
  Process p = Process::start_impl(options, true);
  if (!p.started()) {
    ProcessResult r;
    r.end = End::FailedToStart;
    r.error = p.start_error_;
    return r;
  }
  return p.wait();
}

pid_t spawn_detached(const ProcessOptions& options, std::string* error) {
  std::string why;
  pid_t pid = spawn_child(options, ChildEnds{}, true, why);
  if (pid < 0 && error) *error = why;
  return pid;
}

std::optional<std::filesystem::path> find_executable(const std::string& name, std::string_view search_path) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (is_executable_file(name)) return std::filesystem::path(name);
    return std::nullopt;
  }
  size_t start = 0;
  while (start <= search_path.size()) {
    size_t end = search_path.find(':', start);
    if (end == std::string_view::npos) end = search_path.size();
    std::string_view dir = search_path.substr(start, end - start);
    if (!dir.empty()) {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
      if (is_executable_file(candidate)) return std::filesystem::path(candidate);
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_executable(const std::string& name) {
  const char* path = std::getenv("PATH");
  return find_executable(name, path ? std::string_view(path) : std::string_view(DEFAULT_PATH));
}

std::vector<pid_t> processes_with_env(const std::string& name, const std::string& value) {
  const std::string entry = name + "=" + value;
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string id = e.path().filename().string();
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;
    int fd = ::open((e.path() / "environ").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string env;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) env.append(buf, static_cast<size_t>(n));
    ::close(fd);
    for (size_t at = 0; at < env.size();) {
      size_t end = env.find('\0', at);
      if (end == std::string::npos) end = env.size();
      if (std::string_view(env).substr(at, end - at) == entry) {
        out.push_back(static_cast<pid_t>(std::stol(id)));
        break;
      }
      at = end + 1;
    }
  }
  return out;
}

namespace {
// True when /proc says the process has ended and only waits to be collected.
bool is_zombie(pid_t pid) {
  auto stat = "/proc/" + std::to_string(pid) + "/stat";
  int fd = ::open(stat.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  std::string_view text(buf, static_cast<size_t>(n));
  auto paren = text.rfind(')');  // the command name may itself hold blanks and parentheses
  return paren != std::string_view::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}
}  // namespace

bool process_alive(pid_t pid) {
  if (pid <= 0) return false;
  auto& reg = children();
  {
    std::lock_guard lock(reg.mu);
    if (!reg.owned.count(pid)) {
      int st = 0;
      pid_t r = ::waitpid(pid, &st, WNOHANG);
      if (r == pid) {
        reg.detached.erase(pid);
        return false;
      }
      if (r < 0 && errno == ECHILD) reg.detached.erase(pid);
    }
  }
  if (::kill(pid, 0) != 0) return false;
  return !is_zombie(pid);
}

void reap_finished_children() {
  auto& reg = children();
  std::lock_guard lock(reg.mu);
  for (auto it = reg.detached.begin(); it != reg.detached.end();) {
    int st = 0;
    pid_t r = ::waitpid(*it, &st, WNOHANG);
    if (r == *it || (r < 0 && errno == ECHILD))
      it = reg.detached.erase(it);
    else
      ++it;
  }
  // Children we do not know (inherited over an in-place exec): look without collecting, and stop at the
  // first one a Process owns, since waitid cannot look past it.
  for (;;) {
    siginfo_t si{};
    if (::waitid(P_ALL, 0, &si, WEXITED | WNOHANG | WNOWAIT) != 0 || si.si_pid == 0) break;
    if (reg.owned.count(si.si_pid)) break;
    int st = 0;
    if (::waitpid(si.si_pid, &st, WNOHANG) != si.si_pid) break;
  }
}

}  // namespace montra
