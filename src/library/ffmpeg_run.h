#pragma once
// The one way the program runs ffmpeg for its work (previews, renders, sound measurements): a child
// process (core/process.h) with an entry in the ffmpeg log around it, its `-progress` report read into
// seconds of output, and cancel groups that end a set of runs at once.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace montra {

class CancelGroup;
class FfmpegLog;
class Process;
struct FfmpegRunOptions;
struct FfmpegRunResult;
FfmpegRunResult run_ffmpeg(const FfmpegRunOptions& options);

// Every ffmpeg the desk starts for a project (previews, renders) carries the service folder in this
// variable, so that the next desk on the folder can find the runs of one that was killed outright: they
// would go on writing the same partial files as its own runs.
inline constexpr const char* FFMPEG_OWNER_ENV = "MONTRA_FFMPEG_FOR";
// Ends those runs (their whole process groups). Only for the desk that has just claimed `work`, before
// its own jobs and renders start. Any thread.
void end_orphan_ffmpeg_runs(const std::filesystem::path& work);

// One line of ffmpeg's `-progress` report read for the output time: out_time_us, or the older
// out_time_ms (misnamed: it is microseconds too). Nothing for any other line (out_time=HH:MM:SS is not
// read). A time line whose value is no whole number ("N/A" before the first frame, more digits than a
// double holds) gives a line with no seconds. A trailing "\r" and spaces around the value are ignored;
// the small negative times ffmpeg writes at the start of some streams count as 0. Pure; any thread.
struct ProgressTime {
  std::optional<double> seconds;  // >= 0 and finite when set
  bool legacy_key = false;        // read from out_time_ms
};
std::optional<ProgressTime> read_progress_line(std::string_view line);
// The seconds of a time line, nothing otherwise.
std::optional<double> progress_seconds(std::string_view line);

// A set of runs that can be ended together. Runs given the group register while their child runs;
// `cancel()` ends every registered child (its whole process group) and refuses starts from then on until
// `reset()`. A run refused or ended so reports Cancelled. Any thread; a handle is only touched under the
// group's lock, and a run leaves the group before its handle goes away.
class CancelGroup {
 public:
  CancelGroup() = default;
  CancelGroup(const CancelGroup&) = delete;
  CancelGroup& operator=(const CancelGroup&) = delete;

  // Ends the running children (SIGTERM, SIGKILL after two seconds) and returns once they are gone.
  void cancel();
  bool cancelled() const;
  // Lets runs start again (for the next job of a long-lived owner). Runs still registered are kept.
  void reset();

 private:
  friend FfmpegRunResult run_ffmpeg(const FfmpegRunOptions& options);
  mutable std::mutex mu_;
  std::set<Process*> procs_;
  bool cancelled_ = false;
};

struct FfmpegRunOptions {
  std::vector<std::string> argv;  // the whole command, "ffmpeg" first
  std::optional<std::filesystem::path> cwd;
  // The entry in the ffmpeg log: its kind ("proxy", "render", "sound") and label. An empty kind lists
  // nothing. `log` nothing = the process-wide fflog().
  std::string log_kind;
  std::string log_label;
  FfmpegLog* log = nullptr;
  // 0 = no limit; at the limit the run ends as TimedOut.
  std::chrono::milliseconds timeout{0};
  // The service folder the run works for: sets FFMPEG_OWNER_ENV. Nothing for runs of no project.
  std::optional<std::filesystem::path> owner;
  std::map<std::string, std::string> env_set;  // further variables
  // With `on_progress`, stdout is read as the `-progress` report (the command must hold
  // "-progress pipe:1") and each time line with seconds calls it, on the calling thread (what it throws
  // ends the run and comes out of run_ffmpeg). Without it,
  // `capture_stdout` keeps stdout in the result; otherwise stdout is discarded.
  std::function<void(double seconds)> on_progress;
  bool capture_stdout = false;
  CancelGroup* cancel = nullptr;
};

struct FfmpegRunResult {
  enum class End {
    Ok,             // exited with status 0
    Failed,         // exited with another status, or killed by a signal we did not send
    TimedOut,       // ended at the time limit
    Cancelled,      // refused or ended by its cancel group
    FailedToStart,  // see `error`
  };
  End end = End::FailedToStart;
  int exit_code = -1;  // the exit status when ffmpeg exited on its own; -1 otherwise
  std::string out;     // stdout, with capture_stdout
  std::string err;     // everything ffmpeg wrote to stderr
  std::string error;   // why it did not start
  bool ok() const { return end == End::Ok; }
  // The last non-empty line of stderr, trimmed ("" when there is none).
  std::string last_error_line() const;
};

// Runs one ffmpeg to its end. Never throws for ffmpeg's failures. The log entry (when asked for) opens
// just before the child starts and closes when it has ended, in the log's one exit-code convention (see
// ffmpeg_log.h); a run that cannot start is listed with the reason, a run refused by its cancel group is
// not listed. Any thread.
FfmpegRunResult run_ffmpeg(const FfmpegRunOptions& options);

}  // namespace montra
