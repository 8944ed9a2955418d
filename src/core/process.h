#pragma once
// Child processes over posix_spawn: argument vectors only (never a shell), close-on-exec pipes, no
// inherited descriptors beyond 0–2, SIGPIPE and the signal mask back to defaults in the child, the
// child in its own process group so that ending it ends everything it started.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace montra {

struct ProcessOptions {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH when it has no "/"
  std::optional<std::filesystem::path> cwd;
  // Environment: nothing = inherit this process's; `env_set` then adds or replaces single variables and
  // `env_unset` removes some (applied to whichever base is used).
  std::optional<std::vector<std::string>> env;  // full "NAME=value" list
  std::map<std::string, std::string> env_set;
  std::vector<std::string> env_unset;
  // Standard input: nothing = /dev/null (closed for reading); a text is fed to the child then closed.
  std::optional<std::string> stdin_data;
  enum class Out { Capture, Discard, Inherit };
  Out stdout_mode = Out::Capture;
  Out stderr_mode = Out::Capture;
  // When set, stdout and stderr are both appended to this file (created 0644 when missing) instead;
  // the usual form for detached servers that keep their own log.
  std::optional<std::filesystem::path> output_file;
  // Called for each stderr line (without the newline) from the drain thread, when set. Lines are still
  // collected into the result unless stderr is discarded.
  std::function<void(const std::string&)> on_stderr_line;
  // Called for each stdout line (without the newline) as it arrives, when set (run_process only).
  std::function<void(const std::string&)> on_stdout_line;
  // 0 = no limit. At the deadline the whole process group gets SIGTERM, then SIGKILL 2 s later. The
  // limit is watched while the owner waits in run_process, read_line, read_all or wait.
  std::chrono::milliseconds timeout{0};
  bool new_process_group = true;
};

struct ProcessResult {
  enum class End {
    Exited,         // ended on its own; see exit_code
    Signaled,       // killed by a signal we did not send; see signal (exit_code is -signal)
    FailedToStart,  // could not be started; see error
    TimedOut,       // ended by us at the deadline
    Killed,         // ended by us on request (terminate/kill)
  };
  End end = End::FailedToStart;
  int exit_code = -1;
  int signal = 0;
  std::string out;    // captured stdout
  std::string err;    // captured stderr
  std::string error;  // why it failed to start
  bool ok() const { return end == End::Exited && exit_code == 0; }
};

// Runs to completion and returns everything. Never throws for child failures. Any thread; stderr and
// stdout are read by the calling thread in one poll loop, so the line callbacks run on it.
ProcessResult run_process(const ProcessOptions& options);

// A running child. Move-only; the destructor ends (SIGKILL to the group) and reaps a child still running.
// One owner thread reads and waits; terminate() and kill() may also be called from any other thread
// while the owner reads or waits (for example to cancel a render), but not concurrently with the
// destructor or a move.
class Process {
 public:
  Process() = default;
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts the child; on failure the returned handle is not `running()` and `start_error()` says why.
  // With Capture, stdout is read by the caller (read_line / read_all); stderr is drained on its own
  // thread into the result (and `on_stderr_line`).
  static Process start(const ProcessOptions& options);

  bool started() const { return pid_ > 0; }
  const std::string& start_error() const { return start_error_; }
  pid_t pid() const { return pid_; }

  // Next stdout line without its "\n" (a trailing "\r" is kept); false at end of output.
  bool read_line(std::string& line);
  // The rest of stdout.
  std::string read_all();

  // Waits for the end (honouring the timeout given at start) and returns the result with the
  // collected stderr (stdout only for what was not read already). Later calls return the same result.
  ProcessResult wait();
  // Ends the whole process group: SIGTERM, then SIGKILL after `grace`; returns once the child has
  // ended (it is reaped by wait() or the destructor). The result says Killed. Nothing happens when
  // the child has already ended on its own.
  void terminate(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));
  // The same with SIGKILL at once.
  void kill();

 private:
  struct State;
  pid_t pid_ = -1;
  std::string start_error_;
  State* state_ = nullptr;
  void release();
  static Process start_impl(const ProcessOptions& options, bool inline_stderr);
  friend ProcessResult run_process(const ProcessOptions& options);
};

// Starts a process that outlives us (own session, no pipes, nobody waits for it). Returns its pid or -1.
// Its stdin is /dev/null; Capture counts as Discard (use `output_file` to keep its output). Until this
// process exits, the child's end is collected by process_alive / reap_finished_children. Any thread.
pid_t spawn_detached(const ProcessOptions& options, std::string* error = nullptr);

// The full path of an executable found on PATH (or the name itself when it has a "/" and is executable).
// Empty PATH entries are skipped rather than meaning the current folder.
std::optional<std::filesystem::path> find_executable(const std::string& name);
// The same on the given search path (":"-separated), for example the one a child will get.
std::optional<std::filesystem::path> find_executable(const std::string& name, std::string_view search_path);

// True when a process with this id exists (signal 0 succeeds) and has not already ended as a zombie
// waiting to be collected (a finished child of ours is collected here); any failure counts as not alive.
// Any thread.
bool process_alive(pid_t pid);

// The processes of this user whose environment holds the entry `name=value` (read from /proc; a process
// that cannot be read is left out). Any thread.
std::vector<pid_t> processes_with_env(const std::string& name, const std::string& value);

// Collects the exit status of every child that has already ended, without waiting: detached children
// and children of a former program image (after an in-place exec). Children owned by a Process handle
// are left to it, so that its result keeps the real exit status. Any thread.
void reap_finished_children();

}  // namespace montra
