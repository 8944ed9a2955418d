#pragma once
// The one way the program runs ffmpeg and ffprobe for its work (probes, previews, renders, sound
// measurements): a child process (core/process.h) with an entry in the ffmpeg log around it, a time
// limit, its `-progress` report read into seconds of output, and cancel groups that end a set of runs at
// once.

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

// What the tail of an ffmpeg `-progress` file says: "key=value" lines, the last value of a key counting.
// `t` is the time of the last time line (read_progress_line; the newer key before the older), `speed`
// the text of the last speed line, `end` whether the last progress line says "end". Pure; any thread.
struct FfmpegProgress {
  std::optional<double> t;
  std::optional<std::string> speed;
  bool end = false;
};
FfmpegProgress read_ffmpeg_progress(std::string_view text);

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
  std::vector<std::string> argv;  // the whole command, "ffmpeg" or "ffprobe" first
  std::optional<std::filesystem::path> cwd;
  // The entry in the ffmpeg log: its kind ("proxy", "render", "sound", "analysis", "probe", "frame",
  // "thumb") and label. An empty kind lists nothing. `log` nothing = the process-wide fflog().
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

// Where a run that a helper makes for its caller (a probe, a frame, a loudness measurement) is listed and
// which group may end it: the process-wide log and no group by default. A caller that can be stopped
// (a job queue, an analysis run) or a test that watches the runs passes its own.
struct RunPlace {
  FfmpegLog* log = nullptr;
  CancelGroup* cancel = nullptr;
  // False for runs by the thousand that would push every other entry out of the log (the scan's probes
  // of a whole footage folder); they still run with their time limit and group.
  bool listed = true;
};

// The time limit of a run that works through a whole piece of media (a proxy, a sprite, a rendered
// segment): ten minutes and twenty times the media's length, so that a slow machine on 4K footage
// finishes while a run that hangs is still ended; six hours when the length is not known.
std::chrono::milliseconds media_run_limit(std::optional<double> media_seconds);

// The options of a helper's run: the command, listed as `kind` with `label` (the file's name) in the
// place's log, ended at `limit` or by the place's group, stdout discarded.
FfmpegRunOptions run_options(std::vector<std::string> argv, std::string kind, std::string label,
                             std::chrono::milliseconds limit, const RunPlace& place = {});

// Runs one ffmpeg to its end. Never throws for ffmpeg's failures. The log entry (when asked for) opens
// just before the child starts and closes when it has ended, in the log's one exit-code convention (see
// ffmpeg_log.h); a run that cannot start is listed with the reason, a run refused by its cancel group is
// not listed. Any thread.
FfmpegRunResult run_ffmpeg(const FfmpegRunOptions& options);

}  // namespace montra
