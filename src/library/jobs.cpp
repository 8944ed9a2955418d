/*
 * Makes thumbnails, proxies and sprites for a library's items on background threads. `put` adds
 * entries to a priority queue, `worker_loop` takes them out, and `run_job` picks the method that
 * builds the ffmpeg arguments and hands them to `ff`, which moves a finished file into place. A
 * finished proxy queues its sprite, and `watch_loop` queues outputs that have vanished. Queue, job
 * states, percentages and companion checks are shared under `mu_`, which a worker releases while
 * its job runs. `stop` must end the runs before it joins the threads.
 */
#include "library/jobs.h"

#include <stdexcept>

#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
#include "library/ffmpeg_log.h"
#include "library/previews.h"

namespace montra {

namespace fs = std::filesystem;

namespace {

// The error code keeps this from throwing; a path that cannot be checked counts as missing.
bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool non_empty_file(const fs::path& p) {
  std::error_code ec;
  // On failure `file_size` returns the largest possible value, so the size alone would make a
  // missing file look non-empty.
  auto size = fs::file_size(p, ec);
  return !ec && size > 0;
}

// The base name of the input a command reads (the argument after "-i").
std::string input_name(const std::vector<std::string>& args) {
  // The first "-i" counts when a command has several inputs, and an "-i" with nothing after it is
  // passed over.
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "-i") return fs::path(args[i + 1]).filename().string();
  return "";
}

// Indexed by the numeric value of `State`, so the order here must follow that enum.
std::string_view state_name(int s) {
  static constexpr std::string_view names[] = {"queued", "running", "done", "error"};
  return names[s];
}

}  // namespace

std::string_view job_kind_name(JobKind kind) {
  switch (kind) {
    case JobKind::Thumb:
      return "thumb";
    case JobKind::Proxy:
      return "proxy";
    case JobKind::Sprite:
      return "sprite";
  }
  return "";
}

// Compares against `job_kind_name`, so both directions share one set of names. A new kind must be
// added to this list as well, or its name will not be recognised.
std::optional<JobKind> job_kind_from(std::string_view name) {
  for (JobKind k : {JobKind::Thumb, JobKind::Proxy, JobKind::Sprite})
    if (job_kind_name(k) == name) return k;
  return std::nullopt;
}

int default_priority(JobKind kind) {
  switch (kind) {
    case JobKind::Thumb:
      return job_priority::THUMB;
    case JobKind::Proxy:
      return job_priority::PROXY;
    case JobKind::Sprite:
      return job_priority::SPRITE;
  }
  return job_priority::SPRITE;
}

Jobs::Jobs(Library& lib, int workers, int proxy_h, bool no_proxy)
    : Jobs(lib, workers, proxy_h, no_proxy, Options{}) {}

Jobs::Jobs(Library& lib, int workers, int proxy_h, bool no_proxy, Options options)
    : lib_(lib),
      workers_(std::max(1, workers)),
      proxy_h_(proxy_h),
      no_proxy_(no_proxy),
      opts_(std::move(options)),
      log_(opts_.log ? *opts_.log : fflog()) {
  // Last in the constructor, because the threads use the members at once.
  if (opts_.start_threads) start();
}

Jobs::~Jobs() { stop(); }

void Jobs::start() {
  // Later calls do nothing, even after `stop`, since `started_` is not cleared there.
  std::lock_guard lock(threads_mu_);
  if (started_) return;
  started_ = true;
  for (int i = 0; i < workers_; ++i) threads_.emplace_back([this] { worker_loop(); });
  threads_.emplace_back([this] { watch_loop(); });
}

fs::path Jobs::output_of(JobKind kind, const std::string& key) const {
  switch (kind) {
    case JobKind::Thumb:
      return lib_.thumb(key);
    case JobKind::Proxy:
      return lib_.proxy(key);
    case JobKind::Sprite:
      return lib_.sprite(key);
  }
  return {};
}

// The caller holds `mu_`. A finished or failed state is forgotten when its output is missing,
// which lets the job run again. With the output in place a Done state stays, and the worker drops
// the new entry.
void Jobs::put_locked(JobKind kind, const std::string& key, int priority) {
  JobId id{kind, key};
  auto it = state_.find(id);
  if (it != state_.end() && (it->second == State::Done || it->second == State::Error) &&
      !file_exists(output_of(kind, key)))
    state_.erase(it);
  // The same job may be queued more than once. Raising its priority is just another entry that
  // comes out earlier; the old one is dropped later if the job is then running or done.
  queue_.push(Entry{priority, seq_++, kind, key});
  // `emplace` leaves an existing state alone, so a running job is not set back to Queued.
  state_.emplace(std::move(id), State::Queued);
  cv_.notify_one();
}

void Jobs::put(JobKind kind, const std::string& key, std::optional<int> priority) {
  // Keys the library does not know are ignored without a word.
  if (!lib_.find(key)) return;
  std::lock_guard lock(mu_);
  put_locked(kind, key, priority.value_or(default_priority(kind)));
}

bool Jobs::needs_proxy(const Item& item) const {
  // An item whose `direct` is not set counts as not directly playable and gets a proxy.
  return item.is_video() && !item.direct.value_or(false) && !no_proxy_;
}

void Jobs::enqueue_all() {
  const auto& order = lib_.order();
  // Every thumbnail before any proxy: the grid fills first.
  for (const auto& key : order)
    if (!file_exists(lib_.thumb(key))) put(JobKind::Thumb, key);
  for (const auto& key : order) {
    const Item* item = lib_.find(key);
    if (!item) continue;
    bool has_proxy = file_exists(lib_.proxy(key));
    if (needs_proxy(*item) && !has_proxy) {
      put(JobKind::Proxy, key);  // its sprite follows the proxy, cut from it
    } else if (item->is_video() && !file_exists(lib_.sprite(key)) && (!needs_proxy(*item) || has_proxy)) {
      put(JobKind::Sprite, key);
    }
  }
}

// Takes no lock itself, because `state` and `put` each lock `mu_`. A proxy already running is left
// out, since a second entry could not speed it up.
void Jobs::bump(const std::string& key) {
  const Item* item = lib_.find(key);
  if (!item) return;
  if (!file_exists(lib_.thumb(key))) put(JobKind::Thumb, key, job_priority::BUMPED_THUMB);
  if (needs_proxy(*item) && !file_exists(lib_.proxy(key)) && state(JobKind::Proxy, key) != "running")
    put(JobKind::Proxy, key, job_priority::BUMPED_PROXY);
}

std::optional<Jobs::State> Jobs::state_locked(JobKind kind, const std::string& key) const {
  auto it = state_.find(JobId{kind, key});
  if (it == state_.end()) return std::nullopt;
  return it->second;
}

std::string Jobs::state(JobKind kind, const std::string& key) const {
  std::lock_guard lock(mu_);
  auto s = state_locked(kind, key);
  return s ? std::string(state_name(static_cast<int>(*s))) : "";
}

// Counts files on disk rather than job states, so previews left from an earlier session are
// included.
Jobs::Counts Jobs::counts() const {
  Counts c;
  for (const auto& [key, item] : lib_.items()) {
    ++c.items;
    if (file_exists(lib_.thumb(key))) ++c.thumbs;
    if (needs_proxy(item)) {
      ++c.need_proxy;
      if (file_exists(lib_.proxy(key))) ++c.proxies;
    }
    if (item.is_video()) {
      ++c.videos;
      if (file_exists(lib_.sprite(key))) ++c.sprites;
    }
  }
  return c;
}

Json Jobs::summary() const {
  // Done before `mu_` is taken, so that checking the files does not hold up the workers.
  const Counts c = counts();
  Json running = Json::object();
  size_t queued = 0;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, pct] : progress_) running[key] = pct;
    // Counts entries, so a job queued twice adds two.
    queued = queue_.size();
  }
  Json r = Json::object();
  r["ver"] = lib_.ver();
  r["thumbs"] = Json::array({c.thumbs, c.items});
  r["proxies"] = Json::array({c.proxies, c.need_proxy});
  r["sprites"] = Json::array({c.sprites, c.videos});
  r["running"] = std::move(running);
  r["queue"] = queued;
  return r;
}

// Holds `mu_` except while a job runs and while its end is reported.
void Jobs::worker_loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // Stopping wins over waiting entries: what is still queued is not run.
    if (stopping_) return;
    Entry job = queue_.top();
    queue_.pop();
    auto s = state_locked(job.kind, job.key);
    // A job with no state or a failed one goes ahead. So a second entry for a job that has just
    // failed gives it another try.
    if (s == State::Running || s == State::Done) continue;  // a duplicate entry dies here
    state_[JobId{job.kind, job.key}] = State::Running;
    // The job must run unlocked: the progress callback in `ff` and `companion_check` lock `mu_`
    // themselves and would deadlock.
    lock.unlock();

    // Stays false when the item has left the library in the meantime, so that job ends as Error.
    bool ok = false;
    if (const Item* item = lib_.find(job.key)) {
      // Nothing may escape a worker: a failure is logged and recorded, and the loop goes on.
      try {
        ok = run_job(job.kind, *item);
      } catch (const std::exception& e) {
        log("error", job_kind_name(job.kind), item->name, e.what());
      } catch (...) {
        log("error", job_kind_name(job.kind), item->name, "unknown error");
      }
    }

    lock.lock();
    state_[JobId{job.kind, job.key}] = ok ? State::Done : State::Error;
    progress_.erase(job.key);
    lib_.raise_ver();
    lock.unlock();
    // Called without the lock, so the callback may use `put` or `state`. What it throws is
    // dropped, because an exception leaving the thread would end the program.
    if (opts_.on_end) {
      try {
        opts_.on_end(job.kind, job.key, ok);
      } catch (...) {
      }
    }
    // The sprite is cut from the fresh proxy's key frames, which is quick.
    if (ok && job.kind == JobKind::Proxy) put(JobKind::Sprite, job.key, job_priority::SPRITE_SOON);
    lock.lock();
  }
}

void Jobs::watch_loop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    // True means stopping, false that the interval has passed. The first check therefore comes one
    // full interval after the start.
    if (watch_cv_.wait_for(lock, opts_.watch_interval, [this] { return stopping_; })) return;
    lock.unlock();
    try {
      watch_once();
    } catch (const std::exception& e) {
      log("jobs watch:", e.what());
    } catch (...) {
      log("jobs watch:", "unknown error");
    }
    lock.lock();
  }
}

// Looks for missing previews only when nothing is queued. A deleted proxy, for example, still has
// the state Done but no file, so `put` clears the state and queues it again.
void Jobs::watch_once() {
  {
    std::lock_guard lock(mu_);
    if (!queue_.empty()) return;
  }
  if (lib_.items().empty()) return;
  for (const auto& key : lib_.order()) {
    const Item* item = lib_.find(key);
    if (!item) continue;
    bool proxy_wanted = needs_proxy(*item);
    // The sprite waits for a wanted proxy; queued earlier, it would be cut from the original
    // instead.
    bool sprite_wanted = item->is_video() && (!proxy_wanted || file_exists(lib_.proxy(key)));
    for (auto [kind, wanted] : {std::pair{JobKind::Thumb, true}, std::pair{JobKind::Proxy, proxy_wanted},
                                std::pair{JobKind::Sprite, sprite_wanted}}) {
      if (!wanted) continue;
      std::optional<State> s;
      {
        // Locked for the lookup alone, since `put` below takes the same lock. If a worker changes
        // the state in between, the worst result is an extra entry.
        std::lock_guard lock(mu_);
        s = state_locked(kind, key);
      }
      // Failed jobs stay failed: only previews that were made (or never asked for) and are gone now.
      if ((!s || s == State::Done) && !file_exists(output_of(kind, key))) put(kind, key);
    }
  }
}

bool Jobs::run_job(JobKind kind, const Item& item) {
  switch (kind) {
    case JobKind::Thumb:
      return make_thumb(item);
    case JobKind::Proxy:
      return make_proxy(item);
    case JobKind::Sprite:
      return make_sprite(item);
  }
  return false;
}

// Needs `item.companion` to be set. The answer is kept per item key, so the thumbnail and the
// proxy share one probe, and a failed probe is remembered too.
Jobs::CompanionCheck Jobs::companion_check(const Item& item) {
  {
    std::lock_guard lock(mu_);
    if (auto it = companions_.find(item.key); it != companions_.end()) return it->second;
  }
  CompanionCheck c;
  // One per clip of a card full of them: run in the queue's group, but as unlisted as its thumbnails.
  c.probe = probe_companion(*item.companion, RunPlace{.log = &log_, .cancel = &runs_, .listed = false});
  c.verdict = judge_companion(c.probe, item.dur);
  if (c.verdict.use == CompanionUse::Ignore)
    log("proxy:", item.name, "— the camera's copy", fs::path(*item.companion).filename().string(),
        "does not match:", c.verdict.why);
  std::lock_guard lock(mu_);
  // Two workers may have probed the same clip at once, as the probe runs unlocked. `emplace` keeps
  // the first answer and both return that one.
  return companions_.emplace(item.key, std::move(c)).first->second;
}

bool Jobs::make_thumb(const Item& item) {
  fs::path out = lib_.thumb(item.key);
  if (file_exists(out)) return true;
  // The camera's small copy decodes in a fraction of the time of a 4K original.
  if (item.is_video() && item.companion && companion_check(item).verdict.use != CompanionUse::Ignore &&
      ff(thumb_args(item, *item.companion), out, nullptr, 0.0))
    return true;
  // Reached for items without a usable copy, and also when ffmpeg failed on the copy.
  return ff(thumb_args(item), out, nullptr, 0.0);
}

// Tries up to three sources in order: the camera's copy as it is, an encode of that copy, and an
// encode of the original. After a cancel the remaining attempts are refused by the group at once,
// so the method still ends quickly.
bool Jobs::make_proxy(const Item& item) {
  fs::path out = lib_.proxy(item.key);
  if (file_exists(out)) return true;
  const fs::path note = lib_.proxy_from(item.key);
  std::error_code ec;
  if (item.companion) {
    const CompanionCheck c = companion_check(item);
    const fs::path copy = *item.companion;
    const std::string copy_name = copy.filename().string();
    // A copy without sound keeps the proxy's sound from the original, which is only read, not decoded.
    const bool sound_from_original = !c.probe.audio && item.audio.value_or(false);
    // The note goes first, so that a proxy in place never lacks it.
    if (c.verdict.use == CompanionUse::Proxy) {
      log("proxy:", item.name, "— the camera's copy", copy_name, "as it is");
      atomic_write(note, "camera");
      if (ff(remux_proxy_args(item, copy, companion_audio_fits(c.probe), sound_from_original), out, &item.key,
             item.dur))
        return true;
    }
    // Also entered after a failed remux: the verdict is still Proxy then, and its empty `why`
    // selects the shorter log line.
    if (c.verdict.use != CompanionUse::Ignore) {
      if (c.verdict.why.empty())
        log("proxy:", item.name, "from the camera's copy", copy_name);
      else
        log("proxy:", item.name, "from the camera's copy", copy_name, "(" + c.verdict.why + ")");
      atomic_write(note, "camera_encoded");
      if (ff(proxy_args(item, proxy_h_, copy, sound_from_original), out, &item.key, item.dur)) return true;
    }
  }
  // A failed attempt above may have left its note, which would credit the camera for a proxy made
  // from the original. The error code is ignored because the note is often not there.
  fs::remove(note, ec);
  log("proxy:", item.name);
  return ff(proxy_args(item, proxy_h_), out, &item.key, item.dur);
}

// With a proxy in place the original is not touched, even if both tries on the proxy fail. The
// second try differs from the first only in the last argument.
bool Jobs::make_sprite(const Item& item) {
  fs::path out = lib_.sprite(item.key);
  if (file_exists(out)) return true;
  fs::path proxy = lib_.proxy(item.key);
  if (file_exists(proxy)) {
    if (ff(sprite_args(proxy, item.dur, true), out, nullptr, item.dur)) return true;
    return ff(sprite_args(proxy, item.dur, false), out, nullptr, item.dur);
  }
  return ff(sprite_args(item.full, item.dur, false), out, nullptr, item.dur);
}

// Runs `ffmpeg -nostdin -y -v error {args} {output}.part{ext}` and moves the result into place when
// ffmpeg succeeded and wrote something; otherwise nothing of it is left behind. With a progress key
// (proxies) the run is listed in the ffmpeg log and its percent is published for the summary. `dur` is the
// length of media the run works through (0 for a single frame): its time limit follows from it.
bool Jobs::ff(const std::vector<std::string>& args, const fs::path& output, const std::string* progress_key,
              std::optional<double> dur) {
  // Absolute, so that a relative service folder can never be read as an ffmpeg option or protocol.
  const fs::path out = fs::absolute(output);
  // Throws when the folder cannot be made; `worker_loop` logs that and marks the job as failed.
  fs::create_directories(out.parent_path());  // the folder may have been deleted while we run
  // ffmpeg writes under this other name because a file at the final path is taken as finished
  // wherever this class checks for it.
  const fs::path tmp = part_path(out);

  FfmpegRunOptions o;
  o.argv = preview_command(args, tmp, progress_key != nullptr);
  o.owner = lib_.work();
  o.log = &log_;
  o.cancel = &runs_;
  o.timeout = media_run_limit(dur);
  if (progress_key) {
    o.log_kind = "proxy";
    o.log_label = input_name(args);
    // Runs on this worker's thread inside `run_ffmpeg`, so the captured references stay valid.
    // Without a percentage nothing is published.
    o.on_progress = [&](double seconds) {
      if (auto pct = progress_percent(seconds, dur)) {
        std::lock_guard lock(mu_);
        progress_[*progress_key] = *pct;
      }
    };
  }
  const FfmpegRunResult r = run_ffmpeg(o);
  // Returns before the error logging below, so a shutdown does not look like an ffmpeg failure.
  if (r.end == FfmpegRunResult::End::Cancelled) {  // shutting down
    std::error_code ec;
    fs::remove(tmp, ec);
    return false;
  }
  if (r.end == FfmpegRunResult::End::FailedToStart) throw std::runtime_error(r.error);

  std::error_code ec;
  // Exit status 0 is not enough: a run that wrote nothing must not put an empty file in place.
  if (r.ok() && non_empty_file(tmp)) {
    fs::rename(tmp, out, ec);
    if (!ec) return true;
    // The message is taken first, because the removal below overwrites `ec`.
    std::string why = ec.message();
    fs::remove(tmp, ec);
    throw std::runtime_error("cannot move " + tmp.string() + " into place: " + why);
  }
  fs::remove(tmp, ec);
  std::string why = r.last_error_line();
  // A run that failed without a message is logged by its exit code, which is -1 after a timeout or
  // a signal.
  log("ffmpeg:", why.empty() ? std::to_string(r.exit_code) : why);
  return false;
}

void Jobs::terminate_running() { runs_.cancel(); }

// The destructor calls this too, so it must bear being called twice. It joins the worker threads,
// so `on_end`, which runs on one of them, must not call it.
void Jobs::stop() {
  {
    std::lock_guard lock(mu_);
    // Set under `mu_`, so a thread cannot miss it between testing its condition and going to
    // sleep.
    stopping_ = true;
  }
  cv_.notify_all();
  watch_cv_.notify_all();
  // Ends the current runs and refuses new ones; without it the joins below could wait for hours on
  // a long encode.
  terminate_running();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(threads_mu_);
    // Swapping the list out leaves nothing for a second call to join, and the joins happen without
    // the lock.
    threads.swap(threads_);
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

}  // namespace montra
