/*
 * Starts real child processes and checks how they end, what they print, and which environment,
 * folder, signals and descriptors they receive. fake() builds the options for a child that is this
 * same binary, a constructor notices MONTRA_FAKE_CHILD and hands over to act(), and the mode name
 * given by a test selects the branch there. Tests use run_process for a complete run,
 * Process::start for a handle that is read from and then waited for, and spawn_detached for a
 * child that lives in its own session. A new behaviour therefore needs both a branch in act() and
 * a test that names it.
 */
#include "core/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/temp_dir.h"

namespace fs = std::filesystem;
using montra::Process;
using montra::ProcessOptions;
using montra::ProcessResult;
using End = montra::ProcessResult::End;
using montra::test::TempDir;

// ---------------------------------------------------------------------------------------------------
// The test binary doubles as the child: started with MONTRA_FAKE_CHILD set, it acts out the behaviour
// named in argv[1] before any test runs and leaves with _exit.
namespace {

// write() may accept only part of the data when a pipe is nearly full, so the rest is offered
// again. A result of zero or less gives up silently, and the loss shows only as a mismatch in the
// parent's checks.
void put(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// The return value becomes the child's exit status: 99 means that a raised signal did not end it,
// 100 that the mode is unknown. Output has to go through put() and not through stdio, because
// _exit does not flush stdio buffers.
int act(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  auto arg = [&](int i) { return std::string(argc > i ? argv[i] : ""); };
  // This mode and the next read argv[2] directly, so a test must always pass the number; arg()
  // would give "" for an absent one.
  if (mode == "exit") return std::atoi(argv[2]);
  if (mode == "raise") {
    ::raise(std::atoi(argv[2]));
    return 99;
  }
  if (mode == "flood") {  // a lot of stderr before a little stdout
    std::string chunk(65536, 'e');
    // For the 5 MiB used by the test this makes 5242880 / 65536 = 80 full chunks; the min() below
    // handles a size that does not divide evenly.
    size_t left = std::stoul(arg(2));
    while (left > 0) {
      size_t n = std::min(left, chunk.size());
      put(2, std::string_view(chunk).substr(0, n));
      left -= n;
    }
    put(1, arg(3));
    return 0;
  }
  if (mode == "echo") {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(0, buf, sizeof buf)) > 0) put(1, std::string_view(buf, static_cast<size_t>(n)));
    return 0;
  }
  if (mode == "lines") {
    // Neither stream ends with a newline, so the readers must also deliver an unfinished last
    // line.
    put(1, "one\ntwo\r\nthree");
    put(2, "e1\ne2");
    return 0;
  }
  if (mode == "fds") {
    // Opening this folder adds a descriptor of its own to the listing; the loop leaves out
    // dirfd(d) so that only inherited ones are reported.
    DIR* d = ::opendir("/proc/self/fd");
    std::vector<int> fds;
    while (auto* e = ::readdir(d))
      if (e->d_name[0] != '.' && std::atoi(e->d_name) != ::dirfd(d)) fds.push_back(std::atoi(e->d_name));
    ::closedir(d);
    // readdir promises no order, and the parent compares the exact text.
    std::sort(fds.begin(), fds.end());
    std::string out;
    for (int fd : fds) out += std::to_string(fd) + " ";
    put(1, out);
    return 0;
  }
  if (mode == "signals") {
    struct sigaction sa {};
    ::sigaction(SIGPIPE, nullptr, &sa);
    // With a null new set, the call below only reads the current mask and changes nothing.
    sigset_t mask;
    ::sigprocmask(SIG_BLOCK, nullptr, &mask);
    bool blocked = false;
    // sigismember returns -1 for a number it rejects, so only 1 counts as blocked.
    for (int sig = 1; sig < NSIG; ++sig) blocked = blocked || sigismember(&mask, sig) == 1;
    put(1, std::string(sa.sa_handler == SIG_DFL ? "pipe=default" : "pipe=changed") +
               (blocked ? " mask=blocked" : " mask=empty"));
    return 0;
  }
  if (mode == "env") {
    for (int i = 2; i < argc; ++i) {
      const char* v = std::getenv(argv[i]);
      // A variable set to the empty string prints "NAME=", which stays distinct from "NAME unset".
      put(1, std::string(argv[i]) + (v ? "=" + std::string(v) : " unset") + "\n");
    }
    return 0;
  }
  if (mode == "cwd") {
    put(1, fs::current_path().string());
    return 0;
  }
  if (mode == "ids") {
    // The order is pid, process group, session; the tests read the numbers back by position.
    put(1,
        std::to_string(::getpid()) + " " + std::to_string(::getpgrp()) + " " + std::to_string(::getsid(0)));
    return 0;
  }
  if (mode == "sleep" || mode == "ignore-term") {
    // This must come before "ready" is printed: a parent that has read that line can then rely on
    // SIGTERM being ignored.
    if (mode == "ignore-term") ::signal(SIGTERM, SIG_IGN);
    put(1, "ready\n");
    ::sleep(30);
    return 0;
  }
  if (mode == "family") {  // a grandchild in the same group, both sleeping
    pid_t g = ::fork();
    if (g == 0) {
      ::sleep(30);
      ::_exit(0);
    }
    // Only the first child gets here, since the forked copy leaves through _exit. Both hold the
    // same stdout open, so a reader sees the end of the output only when both are gone.
    put(1, std::to_string(g) + "\n");
    ::sleep(30);
    return 0;
  }
  put(2, "unknown fake child mode " + mode);
  return 100;
}

// Constructors run before main, and glibc passes them argc, argv and the environment, so the mode
// reaches act() before gtest sees the command line. Other globals of the program may not be
// constructed yet, so act() must not depend on them.
__attribute__((constructor)) void fake_child_main(int argc, char** argv, char**) {
  if (std::getenv("MONTRA_FAKE_CHILD")) ::_exit(act(argc, argv));
}

// Resolved here in the parent, because the same /proc path read by another process names that
// process's program.
fs::path self() { return fs::read_symlink("/proc/self/exe"); }

// The program's path is argv[0], so args[0] arrives as argv[1], where act() looks for the mode.
// The marker goes into env_set, which leaves env free for a test to replace.
ProcessOptions fake(std::vector<std::string> args) {
  ProcessOptions o;
  o.argv = {self().string()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env_set["MONTRA_FAKE_CHILD"] = "1";
  return o;
}

// syscall() returns -1 and sets errno on failure, which await_end relies on.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Waits until the process has ended (without collecting it); false when it did not end in time.
bool await_end(pid_t pid) {
  int fd = open_pidfd(pid);
  // ESRCH means there is no such process any more, which counts as ended; any other failure counts
  // as not ended.
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  // A pidfd becomes readable when its process ends, and polling it does not collect the child, so
  // a zombie is still there for the caller to examine. A time-out gives 0 and an error -1, and
  // both read as false.
  bool ended = ::poll(&p, 1, 60000) == 1;
  ::close(fd);
  return ended;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------

TEST(Process, ReportsHowTheChildEnded) {
  struct Case {
    std::vector<std::string> args;
    End end;
    // A child ended by a signal has the negated number here: raising 15 gives exit_code -15 and
    // signal 15.
    int exit_code;
    int signal;
  } cases[] = {
      {{"exit", "0"}, End::Exited, 0, 0},
      {{"exit", "3"}, End::Exited, 3, 0},
      {{"exit", "255"}, End::Exited, 255, 0},
      {{"raise", "15"}, End::Signaled, -15, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    auto r = montra::run_process(fake(c.args));
    EXPECT_EQ(r.end, c.end);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_EQ(r.ok(), c.end == End::Exited && c.exit_code == 0);
  }
}

// The child writes 5 MiB to stderr before its few bytes of stdout. A parent that read only stdout
// would wait for it while the child waited for room in the stderr pipe.
TEST(Process, LargeStderrNeverBlocksReadingStdout) {
  const size_t big = 5 * 1024 * 1024;  // far beyond a pipe buffer
  auto o = fake({"flood", std::to_string(big), "small"});
  o.timeout = std::chrono::seconds(60);  // a deadlock shows as a time-out instead of a hang

  auto r = montra::run_process(o);
  EXPECT_EQ(r.end, End::Exited);
  EXPECT_EQ(r.out, "small");
  EXPECT_EQ(r.err.size(), big);

  // The handle has the same duty: read_all() waits for stdout, and meanwhile stderr has to be
  // drained and kept until wait() hands it out.
  auto p = Process::start(o);
  ASSERT_TRUE(p.started()) << p.start_error();
  EXPECT_EQ(p.read_all(), "small");
  auto w = p.wait();
  EXPECT_EQ(w.end, End::Exited);
  EXPECT_EQ(w.err.size(), big);
}

TEST(Process, FeedsStdin) {
  std::string big;
  // Numbered lines make the text differ everywhere, so a lost, repeated or swapped block cannot go
  // unnoticed.
  for (int i = 0; big.size() < 3 * 1024 * 1024; ++i) big += "line " + std::to_string(i) + "\n";
  struct Case {
    // With nullopt the child must still reach the end of its input, or echo would keep reading
    // until the time limit.
    std::optional<std::string> in;
  } cases[] = {{std::nullopt}, {""}, {"abc\nd"}, {big}};
  for (const auto& c : cases) {
    auto o = fake({"echo"});
    o.stdin_data = c.in;
    o.timeout = std::chrono::seconds(60);
    auto r = montra::run_process(o);
    EXPECT_EQ(r.end, End::Exited);
    // Compared inside EXPECT_TRUE so that a failure prints a byte count and not megabytes of text.
    EXPECT_TRUE(r.out == c.in.value_or("")) << "got " << r.out.size() << " bytes";
  }
}

TEST(Process, ChildThatNeverReadsStdinDoesNotEndUs) {
  auto o = fake({"exit", "3"});
  // 8 MiB cannot fit in the pipe, so the parent is still writing when the child exits. Such a
  // write raises SIGPIPE, whose default action would end the whole test program.
  o.stdin_data = std::string(8 * 1024 * 1024, 'x');
  auto r = montra::run_process(o);
  EXPECT_EQ(r.end, End::Exited);
  EXPECT_EQ(r.exit_code, 3);
}

TEST(Process, ReadsStdoutLineByLine) {
  auto p = Process::start(fake({"lines"}));
  ASSERT_TRUE(p.started());
  std::vector<std::string> lines;
  std::string line;
  while (p.read_line(line)) lines.push_back(line);
  // Only "\n" is taken off: the "\r" stays, and the last line arrives although nothing ends it.
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two\r", "three"}));
  auto r = p.wait();
  EXPECT_EQ(r.end, End::Exited);
  // Lines already handed out by read_line() are not repeated in the result of wait().
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "e1\ne2");

  auto part = Process::start(fake({"lines"}));
  ASSERT_TRUE(part.read_line(line));
  EXPECT_EQ(part.wait().out, "two\r\nthree");  // what was not read yet
}

TEST(Process, RunProcessHandsOutLinesAsTheyArrive) {
  std::vector<std::string> out_lines, err_lines;
  auto o = fake({"lines"});
  o.on_stdout_line = [&](const std::string& l) { out_lines.push_back(l); };
  o.on_stderr_line = [&](const std::string& l) { err_lines.push_back(l); };
  auto r = montra::run_process(o);
  EXPECT_EQ(out_lines, (std::vector<std::string>{"one", "two\r", "three"}));
  EXPECT_EQ(err_lines, (std::vector<std::string>{"e1", "e2"}));
  // The callbacks do not use up the output; the full text is still collected with its line ends.
  EXPECT_EQ(r.out, "one\ntwo\r\nthree");

  // Discard drops only the collected text. The callbacks must still see all three stdout lines and
  // both stderr lines.
  o.stdout_mode = o.stderr_mode = ProcessOptions::Out::Discard;
  out_lines.clear();
  err_lines.clear();
  r = montra::run_process(o);
  EXPECT_EQ(out_lines.size(), 3u);
  EXPECT_EQ(err_lines.size(), 2u);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST(Process, TimeLimitEndsChildAndGrandchild) {
  // Orphaned grandchildren come to us, so that we can see how they ended.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (bool handle : {false, true}) {
    SCOPED_TRACE(handle ? "Process" : "run_process");
    // A busy machine may start the child so slowly that the limit ends it before it has a grandchild;
    // such a run proves nothing about the grandchild, so it is repeated with a longer limit.
    pid_t grandchild = 0;
    // The limits tried are 300, 900, 2700, 8100 and 24300 ms; the next, 72900, is above the bound,
    // and the assertion after the loop then fails.
    for (int ms = 300; grandchild == 0 && ms <= 30000; ms *= 3) {
      auto o = fake({"family"});
      o.timeout = std::chrono::milliseconds(ms);
      ProcessResult r;
      if (handle) {
        auto p = Process::start(o);
        std::string line;
        if (p.read_line(line)) {
          r.out = line;
          EXPECT_FALSE(p.read_line(line));  // the time limit ends the output too
        }
        // wait() returns only output that was not read yet, so the line with the grandchild's pid
        // is set aside and put back afterwards.
        std::string first = r.out;
        r = p.wait();
        r.out = first;
      } else {
        r = montra::run_process(o);
      }
      EXPECT_EQ(r.end, End::TimedOut);
      // atoi gives 0 for an empty text, which means the child printed nothing in time and sends
      // the loop round again.
      grandchild = std::atoi(r.out.c_str());
    }
    ASSERT_GT(grandchild, 0);
    int status = 0;
    // This works only because the orphan was handed to this process. The call waits until the
    // grandchild is gone: a signal shows in the status, while one that slept its 30 seconds would
    // show a normal exit.
    ASSERT_EQ(::waitpid(grandchild, &status, 0), grandchild);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the grandchild lived on and exited by itself";
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(Process, TimeLimitSendsSigtermFirst) {
  auto o = fake({"sleep"});
  o.timeout = std::chrono::milliseconds(300);
  auto r = montra::run_process(o);
  EXPECT_EQ(r.end, End::TimedOut);
  EXPECT_EQ(r.signal, SIGTERM);

  o = fake({"ignore-term"});
  o.timeout = std::chrono::milliseconds(300);
  auto p = Process::start(o);
  std::string line;
  // When SIGTERM comes before the child could ignore it, it ends there; otherwise SIGKILL follows.
  while (p.read_line(line)) {
  }
  r = p.wait();
  EXPECT_EQ(r.end, End::TimedOut);
  if (line == "ready")
    EXPECT_EQ(r.signal, SIGKILL);
  else
    EXPECT_TRUE(r.signal == SIGTERM || r.signal == SIGKILL) << r.signal;
}

// An end requested by the owner is reported as Killed whichever signal did it, unlike the TimedOut
// of a time limit.
TEST(Process, TerminateAndKillEndTheChild) {
  enum class How { Terminate, TerminateFromOtherThread, Kill };
  struct Case {
    const char* mode;
    How how;
    int signal;
  } cases[] = {
      {"sleep", How::Terminate, SIGTERM},
      {"ignore-term", How::Terminate, SIGKILL},  // SIGKILL after the grace time
      {"sleep", How::TerminateFromOtherThread, SIGTERM},
      {"sleep", How::Kill, SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(static_cast<int>(c.how)));
    auto p = Process::start(fake({c.mode}));
    std::string line;
    // Waiting for "ready" matters for the ignore-term row: a SIGTERM sent earlier could end the
    // child before it ignores the signal, and SIGKILL would never be needed.
    ASSERT_TRUE(p.read_line(line));
    ASSERT_EQ(line, "ready");
    if (c.how == How::TerminateFromOtherThread) {
      // The owner is blocked reading when another thread cancels.
      std::thread canceller([&p] { p.terminate(); });
      EXPECT_FALSE(p.read_line(line));
      // Joining first makes sure that terminate() has returned before the owner goes on to wait().
      canceller.join();
    } else if (c.how == How::Kill) {
      p.kill();
    } else {
      p.terminate(std::chrono::milliseconds(200));
    }
    auto r = p.wait();
    EXPECT_EQ(r.end, End::Killed);
    EXPECT_EQ(r.signal, c.signal);
  }
}

TEST(Process, DestructorEndsAndCollectsTheChild) {
  pid_t pid;
  {
    auto p = Process::start(fake({"sleep"}));
    std::string line;
    ASSERT_TRUE(p.read_line(line));
    pid = p.pid();
    auto moved = std::move(p);  // the moved-to handle owns the child now
    EXPECT_FALSE(p.started());
  }
  errno = 0;
  // ECHILD shows that the destructor has already collected the child. A running child would give 0
  // here, and an ended but uncollected one its pid.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_FALSE(montra::process_alive(pid));
}

TEST(Process, ChildGetsOnlyTheStandardDescriptors) {
  int stray = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  // A number from 0 to 2 would be hidden among the standard descriptors, so the stray one has to
  // lie above them.
  ASSERT_GE(stray, 3);
  auto busy = Process::start(fake({"sleep"}));  // another child's pipes are open meanwhile
  auto o = fake({"fds"});
  o.stdin_data = "x";
  auto r = montra::run_process(o);
  ::close(stray);
  EXPECT_EQ(r.out, "0 1 2 ");
}

TEST(Process, ChildStartsWithDefaultSignals) {
  // Ignored signals and the blocked mask both survive fork and exec, so without a reset at start
  // the child would inherit this setting and the mask below.
  auto old = ::signal(SIGPIPE, SIG_IGN);
  sigset_t block, saved;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &block, &saved);
  auto r = montra::run_process(fake({"signals"}));
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ::signal(SIGPIPE, old);
  EXPECT_EQ(r.out, "pipe=default mask=empty");
}

TEST(Process, Environment) {
  montra::test::ScopedEnv inherited("MONTRA_TEST_INHERITED", "yes");
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> env;
    std::map<std::string, std::string> set;
    std::vector<std::string> unset;
    std::string expected;
  } cases[] = {
      {"inherits", std::nullopt, {}, {}, "MONTRA_TEST_INHERITED=yes\nFOO unset\n"},
      {"sets", std::nullopt, {{"FOO", "a b"}}, {}, "MONTRA_TEST_INHERITED=yes\nFOO=a b\n"},
      {"replaces",
       std::nullopt,
       {{"MONTRA_TEST_INHERITED", "no"}},
       {},
       "MONTRA_TEST_INHERITED=no\nFOO unset\n"},
      {"unsets", std::nullopt, {}, {"MONTRA_TEST_INHERITED"}, "MONTRA_TEST_INHERITED unset\nFOO unset\n"},
      {"full list", std::vector<std::string>{"FOO=1"}, {}, {}, "MONTRA_TEST_INHERITED unset\nFOO=1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = fake({"env", "MONTRA_TEST_INHERITED", "FOO"});
    // In the "full list" row the child still needs MONTRA_FAKE_CHILD, which fake() put into
    // env_set. That row therefore also checks that env_set is applied on top of a complete env.
    o.env = c.env;
    for (const auto& [k, v] : c.set) o.env_set[k] = v;
    o.env_unset = c.unset;
    EXPECT_EQ(montra::run_process(o).out, c.expected);
  }
}

TEST(Process, WorkingFolder) {
  TempDir dir;
  auto o = fake({"cwd"});
  o.cwd = dir.path();
  // The child reports its folder with links resolved, so the expected path is made canonical in
  // case the temporary folder lies behind a link.
  EXPECT_EQ(montra::run_process(o).out, fs::canonical(dir.path()).string());

  o.cwd = dir.path() / "missing";
  auto r = montra::run_process(o);
  EXPECT_EQ(r.end, End::FailedToStart);
  // The message has to name the missing folder, since the program itself exists.
  EXPECT_NE(r.error.find((dir.path() / "missing").string()), std::string::npos) << r.error;
}

TEST(Process, ProcessGroup) {
  for (bool own : {true, false}) {
    auto o = fake({"ids"});
    o.new_process_group = own;
    std::istringstream ids(montra::run_process(o).out);
    pid_t pid = 0, pgid = 0;
    ids >> pid >> pgid;
    ASSERT_GT(pid, 0);
    // The leader of a new group has a group number equal to its own pid; otherwise the child stays
    // in the group of this test.
    EXPECT_EQ(pgid, own ? pid : ::getpgrp());
  }
}

TEST(Process, FailureToStartIsReported) {
  TempDir dir;
  auto text = (dir.path() / "notes.txt").string();
  // A file made by a stream has no execute permission, which is what leads to error 13 in its row.
  std::ofstream(text) << "not a program";
  struct Case {
    std::vector<std::string> argv;
    std::string says;
  } cases[] = {
      {{"montra-no-such-program"}, "[Errno 2] No such file or directory: 'montra-no-such-program'"},
      {{"/nonexistent/montra-prog"}, "[Errno 2] No such file or directory: '/nonexistent/montra-prog'"},
      {{text}, "[Errno 13] Permission denied: '" + text + "'"},
      {{}, "empty command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    ProcessOptions o;
    o.argv = c.argv;
    auto r = montra::run_process(o);
    EXPECT_EQ(r.end, End::FailedToStart);
    EXPECT_EQ(r.error, c.says);

    auto p = Process::start(o);
    EXPECT_FALSE(p.started());
    EXPECT_EQ(p.start_error(), c.says);
    // wait() may be called on a handle that never started and repeats the failure instead of
    // blocking.
    EXPECT_EQ(p.wait().end, End::FailedToStart);
  }
}

TEST(Process, ProgramIsLookedUpOnTheChildsPath) {
  TempDir dir;
  fs::create_symlink(self(), dir.path() / "montra-fake-tool");
  auto o = fake({"exit", "7"});
  o.argv[0] = "montra-fake-tool";
  // The tool's folder is only on the child's PATH, so exit code 7 proves that this PATH was
  // searched. The first entry does not exist, and the search has to go on past it.
  o.env_set["PATH"] = "/nonexistent:" + dir.path().string();
  EXPECT_EQ(montra::run_process(o).exit_code, 7);

  o.env_set["PATH"] = "/nonexistent";
  EXPECT_EQ(montra::run_process(o).end, End::FailedToStart);
}

TEST(Process, FindExecutable) {
  TempDir dir;
  fs::create_directories(dir.path() / "a" / "tool");  // a folder of that name is not a program
  fs::create_directories(dir.path() / "b");
  fs::create_directories(dir.path() / "c");
  std::ofstream(dir.path() / "b" / "tool") << "not executable";
  std::ofstream(dir.path() / "c" / "tool") << "#!/bin/sh\n";
  fs::permissions(dir.path() / "c" / "tool", fs::perms::owner_all);
  auto a = dir.path() / "a", b = dir.path() / "b", c = dir.path() / "c";
  // The path has empty entries at its start, middle and end. The search for "tool" must pass over
  // a, where it is a folder, and b, where it is not executable, and stop at c.
  std::string path = ":" + a.string() + ":" + b.string() + "::" + c.string() + ":";

  struct Case {
    // A row with a full path asks about that file alone: b/tool gives nothing although c/tool
    // would be found on the path.
    std::string name;
    std::optional<fs::path> expected;
  } cases[] = {
      {"tool", c / "tool"},
      {(c / "tool").string(), c / "tool"},
      {(b / "tool").string(), std::nullopt},
      {(a / "tool").string(), std::nullopt},
      {"missing", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    EXPECT_EQ(montra::find_executable(cs.name, path), cs.expected);
  }
  // The program's own PATH: the shell is on every system we build on.
  auto sh = montra::find_executable("sh");
  ASSERT_TRUE(sh.has_value());
  EXPECT_TRUE(sh->is_absolute());
  EXPECT_EQ(sh->filename(), "sh");
}

TEST(Process, DetachedChildHasItsOwnSessionAndIsCollected) {
  TempDir dir;
  auto o = fake({"ids"});
  o.output_file = dir.path() / "server.log";
  std::string error;
  pid_t pid = montra::spawn_detached(o, &error);
  ASSERT_GT(pid, 0) << error;
  // The child must have ended before the reaping call, or there would be nothing to collect; its
  // log is complete by then too.
  ASSERT_TRUE(await_end(pid));
  montra::reap_finished_children();
  errno = 0;
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "left as a zombie";
  EXPECT_EQ(errno, ECHILD);

  std::ifstream log(o.output_file->string());
  pid_t logged = 0, pgid = 0, sid = 0;
  log >> logged >> pgid >> sid;
  EXPECT_EQ(logged, pid);
  EXPECT_EQ(sid, pid);

  ProcessOptions missing;
  missing.argv = {"montra-no-such-program"};
  EXPECT_EQ(montra::spawn_detached(missing, &error), -1);
  EXPECT_NE(error.find("montra-no-such-program"), std::string::npos);
}

TEST(Process, ProcessAlive) {
  EXPECT_TRUE(montra::process_alive(::getpid()));
  // kill() takes 0 as the caller's own group and -1 as every process it may signal, so passing
  // these numbers straight to it could report a live process.
  EXPECT_FALSE(montra::process_alive(0));
  EXPECT_FALSE(montra::process_alive(-1));

  pid_t pid = montra::spawn_detached(fake({"sleep"}));
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(montra::process_alive(pid));
  ::kill(pid, SIGKILL);
  // The child is now a zombie, for which kill(pid, 0) still succeeds, so process_alive() has to
  // tell the two states apart.
  ASSERT_TRUE(await_end(pid));
  EXPECT_FALSE(montra::process_alive(pid));  // ended, even before anyone collected it
}

TEST(Process, SeveralThreadsRunChildrenAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 4; ++i) {
        auto o = fake({"echo"});
        // Each run has its own length and each thread its own letter, so data that strays between
        // children shows up: thread 2 in round 3 sends 102003 times "c".
        o.stdin_data = std::string(100000 + t * 1000 + i, static_cast<char>('a' + t));
        o.timeout = std::chrono::seconds(60);
        auto r = montra::run_process(o);
        if (r.end != End::Exited || r.out != *o.stdin_data) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
}
