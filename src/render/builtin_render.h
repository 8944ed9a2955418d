#pragma once
// The desk's own renderer: turns the storyboard's render request into a film with ffmpeg alone, in two
// passes. First every piece is encoded by itself into a segment of one uniform format (frame size,
// frame rate, yuv420p, AAC 48 kHz stereo); then the segments are joined with transitions, the
// clip-sound envelope and the sound tracks into the film. One job at a time, on its own thread; the
// desk polls `status()`.

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/json.h"
#include "library/assets.h"
#include "project/components.h"
#include "render/filters.h"
#include "render/texts.h"

namespace montra {

class Library;
class Process;
struct Item;

// ---- Pure parts of the render, exposed for tests ----

// When each piece plays in the film: planned durations d, overlaps o with the previous piece, starts s,
// the film length, and the seconds of work the whole job covers (segments plus film).
struct TimingPlan {
  std::vector<double> d, o, s;
  double length = 0;
  double total_work = 0;
};
// The planned duration of one piece (the speed applied to videos; at least 0.2 s).
double planned_duration(const Json& piece);
TimingPlan plan_timing(const std::vector<Json>& items);

// The filter chains that join segment inputs 0…n-1 into one picture and one sound, with the labels of
// the result ("0:v"/"0:a" for a single piece) and the joined length.
struct JoinedSegments {
  std::vector<std::string> chains;
  std::string v, a;
  double length = 0;
};
JoinedSegments join_segments(const std::vector<Json>& items, const TimingPlan& plan);

// Seconds of output from one line of ffmpeg's -progress report (out_time_us or out_time_ms, both in
// microseconds); nothing for other lines and for values that are not whole numbers.
std::optional<double> progress_seconds(std::string_view line);
// atempo steps for a speed (each step within ffmpeg's 0.5…2 range).
std::string atempo_chain(double speed);
// Preset and CRF of the film's encode.
std::pair<std::string, int> quality_args(std::string_view quality, bool h265);
// Refuses a colour-grade chain that would change the filter graph's structure (labels, further chains)
// or make ffmpeg open or write files of its own choosing; throws std::runtime_error.
void check_grade_filters(std::string_view filters);

// Music files (the audio rows of the media type table, not videos) below the given folders:
// [{path, name, dir}], at most `limit`.
Json find_audio(const std::vector<std::filesystem::path>& dirs, size_t limit = 300);

class BuiltinRender : public RendererView {
 public:
  using AssetResolver = std::function<std::optional<ResolvedFile>(const Library&, std::string_view)>;
  using LogFn = std::function<void(const std::string&)>;
  using SubsLoader = montra::SubsLoader;
  using DoneFn = std::function<void(const Json& job)>;

  // Clears what an earlier process left behind: the temporary root and unfinished outputs.
  BuiltinRender(const Library& lib, std::filesystem::path renders_dir, AssetResolver resolver = resolve_asset,
                LogFn log = {});
  // Stops a running job and waits for its thread.
  ~BuiltinRender() override;
  BuiltinRender(const BuiltinRender&) = delete;
  BuiltinRender& operator=(const BuiltinRender&) = delete;

  // {"ok": true, "file": name} once the job's thread runs, or {"error": message}.
  Json start(const Json& spec, std::string name = "", std::optional<std::string> vid = std::nullopt);
  bool stop();
  bool busy() const override;
  bool has_job() const override;
  Json status() const override;

  // Hooks set by the project loader after construction, before the first start.
  SubsLoader subs_loader;
  std::filesystem::path fonts_dir;
  DoneFn on_done;

  const std::filesystem::path& tmp_root() const { return tmp_root_; }
  const std::filesystem::path& renders_dir() const { return renders_dir_; }

  // The file a piece is read from and its library record (none for an asset). Throws with the
  // message the job shows.
  struct Source {
    std::filesystem::path path;
    const Item* item = nullptr;
  };
  Source _src(const Json& piece, const std::string& kind) const;
  // The ffmpeg arguments (without the leading "ffmpeg" options) and the duration of one segment.
  std::pair<std::vector<std::string>, double> _segment(const Json& piece, size_t index, const std::string& kind,
                                                       int W, int H, int fps, const std::string& fit,
                                                       const std::string& out) const;
  static std::string _fit(int W, int H, const std::string& fit, const std::string& tag);

 private:
  struct StopSignal {};
  void run(Json spec, std::vector<Json> items, std::string kind, std::string name);
  void assemble(const Json& spec, const std::vector<Json>& items, const std::string& kind,
                const std::string& name, const std::filesystem::path& tmp, const TimingPlan& plan, const RenderSettings& st);
  // `on_progress`, when given, receives this run's seconds instead of the job's pct being set from base;
  // `stage` names the run in the ffmpeg log (the job's current stage when empty).
  void _ff(const std::vector<std::string>& args, double total, double base, double span,
           const std::filesystem::path& cwd, const std::function<void(double)>& on_progress = {},
           const std::string& stage = "");
  void segment_pass(const std::vector<Json>& items, const std::string& kind, const RenderSettings& st,
                    const std::filesystem::path& tmp, const TimingPlan& plan);
  // Terminates every running ffmpeg child.
  void terminate_children();
  void set_job(std::initializer_list<std::pair<const char*, Json>> fields);
  Json job_value(const char* key) const;
  void say(const std::string& message) const;

  const Library& lib_;
  std::filesystem::path renders_dir_;
  AssetResolver resolver_;
  LogFn log_;
  std::filesystem::path tmp_root_;

  std::mutex start_mu_;        // guards starting a job (and the thread handle)
  mutable std::mutex job_mu_;  // guards the job record
  Json job_;                   // null until the first start
  std::atomic<bool> stopped_{false};
  std::mutex proc_mu_;  // guards procs_
  std::vector<Process*> procs_;  // the running ffmpeg children (the segment pass runs a few at a time)
  std::atomic<bool> abort_{false};  // a segment failed: the other lanes end their runs
  std::thread thread_;
};

}  // namespace montra
