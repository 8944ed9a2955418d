#pragma once
// The preview jobs: thumbnails, hover-scrub sprites and proxies made in the background with ffmpeg.
// A priority queue feeds a fixed number of worker threads; a watcher re-queues previews that were
// deleted while the project is open; `bump` moves the clip the user looks at to the front.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "core/json.h"
#include "library/companion.h"
#include "library/ffmpeg_run.h"
#include "library/library.h"

namespace montra {

class FfmpegLog;

enum class JobKind { Thumb, Proxy, Sprite };
// "thumb", "proxy", "sprite".
std::string_view job_kind_name(JobKind kind);
// The kind named so; nothing for any other text.
std::optional<JobKind> job_kind_from(std::string_view name);

// Queue priorities: a lower number runs first.
namespace job_priority {
inline constexpr int BUMPED_THUMB = 0;  // the clip the user looks at
inline constexpr int BUMPED_PROXY = 1;
inline constexpr int THUMB = 10;
inline constexpr int SPRITE_SOON = 15;  // asked for by the page, or cut from a proxy just made
inline constexpr int PROXY = 30;
inline constexpr int SPRITE = 40;
}  // namespace job_priority
int default_priority(JobKind kind);

class Jobs : public ProxyStates {
 public:
  struct Options {
    // How often the watcher looks for previews that went missing.
    std::chrono::milliseconds watch_interval = std::chrono::seconds(5);
    // False: the threads start only with `start()`, so that a whole queue can be filled first.
    bool start_threads = true;
    // Where proxy runs are listed; nothing = the process-wide log.
    FfmpegLog* log = nullptr;
    // Called on the worker thread after each job that ran (not for dropped duplicates); what it throws
    // is ignored.
    std::function<void(JobKind, const std::string& key, bool ok)> on_end;
  };

  // Starts max(1, workers) worker threads and the watcher. `lib` must outlive the jobs. Proxies are
  // fitted for `proxy_h` (--proxy-height); `no_proxy` (--no-proxy) switches them off.
  Jobs(Library& lib, int workers, int proxy_h = 540, bool no_proxy = false);
  Jobs(Library& lib, int workers, int proxy_h, bool no_proxy, Options options);
  // stop().
  ~Jobs() override;
  Jobs(const Jobs&) = delete;
  Jobs& operator=(const Jobs&) = delete;

  // Starts the threads when the options held them back; nothing otherwise. Any thread.
  void start();

  // Queues a job (the kind's default priority when none is given). A finished or failed job whose
  // output is missing is forgotten first, so it runs again; duplicates are queued and later dropped by
  // the worker. Unknown keys are ignored. Any thread.
  void put(JobKind kind, const std::string& key, std::optional<int> priority = std::nullopt);
  // Queues everything missing: all thumbnails first, then per video its proxy, or its sprite when it
  // needs no proxy or has it already. Any thread (the project opening calls it after the scan).
  void enqueue_all();
  // The page or the storyboard shows this clip now: its missing thumbnail and proxy jump ahead.
  // Unknown keys do nothing. Any thread.
  void bump(const std::string& key);

  // A video that is not played directly while proxies are on. Any thread.
  bool needs_proxy(const Item& item) const;

  // How many previews are in place against how many are wanted.
  struct Counts {
    int64_t thumbs = 0, items = 0;        // thumbnails / every item
    int64_t proxies = 0, need_proxy = 0;  // proxies / videos that need one
    int64_t sprites = 0, videos = 0;      // sprites / videos
  };
  // Looks at the files now. Any thread.
  Counts counts() const;
  // The page's progress object: {ver, thumbs: [have, all], proxies: [have, needed], sprites: [have,
  // videos], running: {key: percent}, queue: entries}, the figures from counts(). Any thread.
  Json summary() const;

  // "queued", "running", "done", "error", or "" when the job is unknown. Any thread.
  std::string state(JobKind kind, const std::string& key) const;

  // ProxyStates. Any thread.
  bool no_proxy() const override { return no_proxy_; }
  std::string proxy_state(const std::string& key) const override { return state(JobKind::Proxy, key); }

  int proxy_h() const { return proxy_h_; }
  int workers() const { return workers_; }

  // Ends every running ffmpeg process and starts no new one from now on (the running jobs end as
  // failures). Returns once those processes are gone, without waiting for the threads: for shutdown and
  // in-place restart, which end or replace the process right after. Any thread.
  void terminate_running();
  // terminate_running(), then wakes and joins every thread. Idempotent; any thread but the jobs' own.
  void stop();

 private:
  struct Entry {
    int priority;
    uint64_t seq;
    JobKind kind;
    std::string key;
    bool operator>(const Entry& o) const { return std::tie(priority, seq) > std::tie(o.priority, o.seq); }
  };
  enum class State { Queued, Running, Done, Error };
  using JobId = std::pair<JobKind, std::string>;

  void worker_loop();
  void watch_loop();
  void watch_once();
  std::filesystem::path output_of(JobKind kind, const std::string& key) const;
  void put_locked(JobKind kind, const std::string& key, int priority);
  std::optional<State> state_locked(JobKind kind, const std::string& key) const;

  // What the item's camera copy is good for, judged once per key (two quick reads of the copy).
  struct CompanionCheck {
    CompanionProbe probe;
    CompanionVerdict verdict;
  };
  CompanionCheck companion_check(const Item& item);

  bool run_job(JobKind kind, const Item& item);
  bool make_thumb(const Item& item);
  bool make_proxy(const Item& item);
  bool make_sprite(const Item& item);
  // Runs one ffmpeg for a job's output (see the .cpp); true when the output is in place.
  bool ff(const std::vector<std::string>& args, const std::filesystem::path& output,
          const std::string* progress_key, std::optional<double> dur);

  Library& lib_;
  const int workers_;
  const int proxy_h_;
  const bool no_proxy_;
  Options opts_;
  FfmpegLog& log_;

  // Guards the queue, the states, the progress and the stop flag; workers wait on `cv_`.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable watch_cv_;  // the watcher's own, so it never takes a worker's wake-up
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue_;
  uint64_t seq_ = 0;
  std::map<JobId, State> state_;
  std::map<std::string, int> progress_;
  std::map<std::string, CompanionCheck> companions_;
  bool stopping_ = false;

  // The running ffmpeg processes; cancelled for good by terminate_running().
  CancelGroup runs_;

  std::mutex threads_mu_;
  std::vector<std::thread> threads_;
  bool started_ = false;
};

}  // namespace montra
