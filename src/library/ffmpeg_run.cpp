/*
 * Runs ffmpeg and ffprobe as child processes and turns their output and their way of ending into
 * plain results. `run_ffmpeg` ties the parts together: it opens a log entry, starts the child
 * under the cancel group's lock, passes on progress or stdout, waits, and closes the entry. The
 * progress functions all go through `read_progress_line`, so a live pipe and a saved report are
 * read by the same rules. A cancel group holds plain pointers to handles on `run_ffmpeg`'s stack,
 * which is why a run must leave the group before it returns.
 */
#include "library/ffmpeg_run.h"

#include <signal.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "core/log.h"
#include "core/process.h"
#include "core/text.h"
#include "library/ffmpeg_log.h"

namespace montra {

void end_orphan_ffmpeg_runs(const std::filesystem::path& work) {
  for (pid_t pid : processes_with_env(FFMPEG_OWNER_ENV, work.string())) {
    log("Ending an ffmpeg run left by an earlier desk:", std::to_string(pid));
    // Each run leads its own process group (see core/process); the pid alone when it has left it.
    if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
  }
}

std::optional<ProgressTime> read_progress_line(std::string_view line) {
  static constexpr std::string_view US = "out_time_us=", MS = "out_time_ms=";
  ProgressTime t;
  if (line.starts_with(US)) {
    line.remove_prefix(US.size());
  } else if (line.starts_with(MS)) {
    line.remove_prefix(MS.size());
    t.legacy_key = true;
  } else {
    return std::nullopt;
  }
  const std::string value = trim(line);  // also drops the "\r" of a CRLF report
  const bool negative = !value.empty() && value[0] == '-';
  const size_t digits_at = (!value.empty() && (value[0] == '-' || value[0] == '+')) ? 1 : 0;
  // Covers both an empty value and a lone sign: still a time line, but without seconds.
  if (digits_at == value.size()) return t;
  // `from_chars` for a double would also accept "1.5", "1e5" or "inf", so whatever is not a plain
  // digit is turned away first.
  for (size_t i = digits_at; i < value.size(); ++i)
    if (value[i] < '0' || value[i] > '9') return t;
  double us = 0;
  const char* first = value.data() + digits_at;
  const char* last = value.data() + value.size();
  auto [end, ec] = std::from_chars(first, last, us);
  if (ec != std::errc() || end != last || !std::isfinite(us)) return t;
  // "2500000" gives 2.5 seconds, "-23000" gives 0.
  t.seconds = negative ? 0.0 : us / 1'000'000.0;
  return t;
}

std::optional<double> progress_seconds(std::string_view line) {
  auto t = read_progress_line(line);
  return t ? t->seconds : std::nullopt;
}

FfmpegProgress read_ffmpeg_progress(std::string_view text) {
  // The last line of each key counts; for the time the newer key wins when both are there.
  std::optional<ProgressTime> time, legacy_time;
  std::optional<std::string_view> speed, progress;
  size_t pos = 0;
  // A last line without a newline is read too, since the end of the text then stands in for it.
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto t = read_progress_line(line))
      (t->legacy_key ? legacy_time : time) = t;
    else if (line.starts_with("speed="))
      speed = line.substr(6);
    else if (line.starts_with("progress="))
      progress = line.substr(9);
    pos = nl + 1;
  }
  FfmpegProgress p;
  // The newer key wins even without a value: out_time_us=N/A beside out_time_ms=5000000 leaves `t`
  // empty.
  if (time)
    p.t = time->seconds;
  else if (legacy_time)
    p.t = legacy_time->seconds;
  if (speed) p.speed = std::string(*speed);
  p.end = progress == std::optional<std::string_view>("end");
  return p;
}

// The lock is held while the children are ended, so no run can leave the group and destroy its
// handle under this loop. A run about to start waits for the lock and then finds `cancelled_` set.
void CancelGroup::cancel() {
  std::lock_guard lock(mu_);
  cancelled_ = true;
  for (Process* p : procs_) p->terminate();
}

bool CancelGroup::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

void CancelGroup::reset() {
  std::lock_guard lock(mu_);
  cancelled_ = false;
}

std::string FfmpegRunResult::last_error_line() const {
  // Trimming first drops the final newline; otherwise the last line of "a\nb\n" would be empty
  // instead of "b".
  const std::string text = trim(err);
  const auto nl = text.find_last_of('\n');
  return nl == std::string::npos ? text : trim(std::string_view(text).substr(nl + 1));
}

FfmpegRunOptions run_options(std::vector<std::string> argv, std::string kind, std::string label,
                             std::chrono::milliseconds limit, const RunPlace& place) {
  FfmpegRunOptions o;
  o.argv = std::move(argv);
  // An unlisted place leaves the kind empty, which is what `run_ffmpeg` takes as "no log entry".
  if (place.listed) o.log_kind = std::move(kind);
  o.log_label = std::move(label);
  o.log = place.log;
  o.cancel = place.cancel;
  o.timeout = limit;
  return o;
}

FfmpegRunResult run_ffmpeg(const FfmpegRunOptions& options) {
  ProcessOptions po;
  po.argv = options.argv;
  po.cwd = options.cwd;
  po.env_set = options.env_set;
  // Set after `env_set` is copied, so the owner wins over an entry of the same name there.
  if (options.owner) po.env_set[FFMPEG_OWNER_ENV] = options.owner->string();
  po.timeout = options.timeout;
  po.stdout_mode = options.on_progress || options.capture_stdout ? ProcessOptions::Out::Capture
                                                                  : ProcessOptions::Out::Discard;
  po.stderr_mode = ProcessOptions::Out::Capture;

  FfmpegLog& log = options.log ? *options.log : fflog();
  const bool listed = !options.log_kind.empty();
  std::optional<int64_t> entry;
  FfmpegRunResult result;
  Process proc;
  CancelGroup* group = options.cancel;
  {
    // Started under the group's lock, so that a cancel either refuses the run or finds it registered.
    std::unique_lock<std::mutex> lock;
    if (group) {
      lock = std::unique_lock(group->mu_);
      // Checked before the log entry opens, so a refused run leaves no trace in the log.
      if (group->cancelled_) {
        result.end = FfmpegRunResult::End::Cancelled;
        return result;
      }
    }
    if (listed) entry = log.start(options.argv, options.log_kind, options.log_label);
    proc = Process::start(po);
    if (group && proc.started()) group->procs_.insert(&proc);
  }
  if (!proc.started()) {
    result.error = proc.start_error();
    if (entry) log.end(*entry, -1, result.error);
    return result;
  }

  // Leaves the group before the handle goes away, on every path out.
  struct Leave {
    // The handle is declared outside the scope of `Leave`, so it outlives the removal from the
    // group.
    CancelGroup* group;
    Process* proc;
    ~Leave() {
      if (!group) return;
      std::lock_guard lock(group->mu_);
      group->procs_.erase(proc);
    }
  };
  ProcessResult r;
  std::string out;
  {
    Leave leave{group, &proc};
    try {
      if (options.on_progress) {
        std::string line;
        while (proc.read_line(line))
          if (auto secs = progress_seconds(line)) options.on_progress(*secs);
      } else if (options.capture_stdout) {
        out = proc.read_all();
      }
    } catch (...) {
      // The caller's progress callback failed: the run ends here and its entry is closed.
      proc.kill();
      // The child was killed just above, so this wait does not last until ffmpeg would have
      // finished by itself.
      r = proc.wait();
      if (entry) log.end(*entry, -1, r.err);
      throw;
    }
    r = proc.wait();
  }
  out += r.out;

  result.err = std::move(r.err);
  result.out = std::move(out);
  // A signal, a timeout or a cancel has no exit status of ffmpeg's own, so the log convention's -1
  // stands for them.
  result.exit_code = r.end == ProcessResult::End::Exited ? r.exit_code : -1;
  switch (r.end) {
    case ProcessResult::End::Exited:
      result.end = r.exit_code == 0 ? FfmpegRunResult::End::Ok : FfmpegRunResult::End::Failed;
      break;
    case ProcessResult::End::Signaled:
      result.end = FfmpegRunResult::End::Failed;
      break;
    case ProcessResult::End::TimedOut:
      result.end = FfmpegRunResult::End::TimedOut;
      break;
    case ProcessResult::End::Killed:
      // Only a cancel group ends our runs on request.
      result.end = FfmpegRunResult::End::Cancelled;
      break;
    case ProcessResult::End::FailedToStart:
      result.end = FfmpegRunResult::End::FailedToStart;
      result.error = std::move(r.error);
      break;
  }
  // Stderr may hold warnings even after success; the log gets an empty text then, while
  // `result.err` keeps them.
  if (entry) log.end(*entry, result.exit_code, result.ok() ? std::string_view() : std::string_view(result.err));
  return result;
}

std::chrono::milliseconds media_run_limit(std::optional<double> media_seconds) {
  using std::chrono::milliseconds;
  // NaN, infinite and negative lengths are treated like an unknown one, which also keeps them out
  // of the cast below.
  if (!media_seconds || !std::isfinite(*media_seconds) || *media_seconds < 0) return std::chrono::hours(6);
  // 60 s of media gives 600,000 + 1,200,000 ms, that is 30 minutes. The length is capped at one
  // day, so a damaged duration cannot overflow the result.
  const double ms = 600'000.0 + 20'000.0 * std::min(*media_seconds, 24 * 3600.0);
  return milliseconds(static_cast<milliseconds::rep>(ms));
}

}  // namespace montra
