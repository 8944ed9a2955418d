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
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/guarded.h"
#include "core/json.h"
#include "core/said.h"
#include "library/assets.h"
#include "library/ffmpeg_run.h"
#include "project/components.h"
#include "render/filters.h"
#include "render/request.h"
#include "render/texts.h"

namespace montra {

class Library;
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
double planned_duration(const RenderPiece& piece);
// The same from the source span out − in, whether it is a photo and its speed.
double planned_duration(double span, bool photo, double speed);
TimingPlan plan_timing(const std::vector<RenderPiece>& pieces);
// One piece as the timing sees it: its planned duration and whether it comes in with a transition that
// overlaps the previous piece (a type in XFADE), for how long as asked ("dur", 0.8 s when missing).
struct PieceTiming {
  double duration = 0;
  bool overlaps = false;
  double tr_dur = 0.8;
};
// The same plan from pieces already read: an overlap is cut to 0.1 s less than either piece and
// dropped below 0.1 s; the first piece's transition is never used.
TimingPlan plan_piece_timing(const std::vector<PieceTiming>& pieces);

// The filter chains that join segment inputs 0…n-1 into one picture and one sound, with the labels of
// the result ("0:v"/"0:a" for a single piece) and the joined length.
struct JoinedSegments {
  std::vector<std::string> chains;
  std::string v, a;
  double length = 0;
};
JoinedSegments join_segments(const std::vector<RenderPiece>& pieces, const TimingPlan& plan);

// How the quick assembly cuts the film into parts it can join by copying: each piece's picture is split
// into the frames that go into the dissolve with the previous piece (head), its own frames (body) and
// the frames that go into the dissolve with the next one (tail); a dissolve is encoded from one tail and
// the next head alone. Frame counts at the film's rate; nothing when a piece is too short to keep a frame
// of its own between its two dissolves (the film is then joined the reference way).
struct PieceFrames {
  int total = 0;  // frames of the whole segment
  int head = 0;   // frames that blend with the previous piece
  int tail = 0;   // frames that blend with the next piece
};
std::optional<std::vector<PieceFrames>> piece_frames(const TimingPlan& plan, int fps);
// The fitted picture fills the whole frame (the same shape, both sizes known), so a blurred background
// behind it could never show.
bool covers_frame(std::optional<int64_t> w, std::optional<int64_t> h, int W, int H);

// How the segment pass shares the machine. Each lane holds one encoder, and the frames an encoder keeps
// for its look-ahead are most of a render's memory at large frames and slow presets (x264 "medium" at
// 1080p: over half a gigabyte), while each of its threads costs a few frames more. So the pass runs as
// many lanes as the cores allow (at most two) while their runs fit the memory budget together. Every
// encoder may use all cores: a lane's own decoding and start-up, and the last segment running alone,
// would otherwise leave a core idle.
struct LanePlan {
  size_t lanes = 1;
  int threads = 0;  // encoder threads per lane; 0 = the encoder's own choice (x264: 1.5 per core)
};
// The memory the render's ffmpeg runs may hold at once, with room under a gigabyte for the desk itself
// and for what the estimate below misses (a tenth or so).
inline constexpr double RENDER_MEMORY_BUDGET = 850.0 * 1024 * 1024;
// The resident bytes one segment run is expected to reach: ffmpeg with its decoder, filters and sound,
// plus the W×H frames the encoder keeps at this preset (x264's or x265's look-ahead, B-frames and
// references, and those in flight in its `threads` threads).
double segment_memory(int W, int H, std::string_view preset, bool h265, int threads);
// The lanes for `pieces` segments of W×H at the given preset on `cores` cores. Pure.
LanePlan lane_plan(size_t pieces, unsigned cores, int W, int H, std::string_view preset, bool h265,
                   double budget = RENDER_MEMORY_BUDGET);

// atempo steps for a speed (each step within ffmpeg's 0.5…2 range).
std::string atempo_chain(double speed);
// Preset and CRF of the film's encode.
std::pair<std::string, int> quality_args(std::string_view quality, bool h265);
// Why a render job ended without its film, as the page words it: a code with its arguments and the
// English words for the log and outside clients. What the job's own code throws; any other exception
// is shown by its own message.
class RenderFailure : public std::runtime_error {
 public:
  explicit RenderFailure(Said said) : std::runtime_error(said.en), said_(std::move(said)) {}
  const Said& said() const { return said_; }

 private:
  Said said_;
};
// Refuses a colour-grade chain that would change the filter graph's structure (labels, further chains)
// or make ffmpeg open or write files of its own choosing; throws RenderFailure (render_grade
// {filters, why}).
void check_grade_filters(std::string_view filters);

// Music files (the audio rows of the media type table, not videos) below the given folders:
// [{path, name, dir}], at most `limit`.
Json find_audio(const std::vector<std::filesystem::path>& dirs, size_t limit = 300);

// The record of the renderer's current or last job.
struct RenderJob {
  bool active = false;
  std::string kind;   // "preview" or "final"
  std::string file;   // the output's name in the renders folder
  // What runs now: render_preparing, render_piece {i, n}, render_assembling, render_done,
  // render_stopped, render_failed.
  Said stage;
  int done = 0;       // pieces finished
  int total = 0;      // pieces + 1 for the assembly
  double pct = 0;     // 0…1, only moves forward
  std::optional<Said> error;  // why the job ended without a film
  bool ok = false;
  double started = 0;  // epoch seconds
  std::optional<double> finished;
  bool stopped = false;  // stop() was asked for
  std::vector<std::string> warnings;  // in English, for outside clients and the log
  // The same warnings as the page shows them, in its language: {"code", …its parameters}. Codes: those
  // the request brings in its own `warning_codes` (the page's "left_out" {card, why}), else "request"
  // {text} for each of its sentences; "subs_missing" {n} (pieces without subtitles in the chosen
  // language), "font_missing" {font, used} (a text's font is not installed; `used` drew it instead),
  // "sound_missing" {file} (a sound track's file cannot be read; the track is left out).
  std::vector<Json> warning_codes;
  std::optional<std::string> vid;  // the version snapshot the render was started for
  int missing_subs = 0;            // pieces left without subtitles in the chosen language
};

class BuiltinRender : public RendererView {
 public:
  using AssetResolver = std::function<std::optional<ResolvedFile>(const Library&, std::string_view)>;
  using LogFn = std::function<void(const std::string&)>;
  using SubsLoader = montra::SubsLoader;
  // Called on the job's thread when a job has ended, with its final record. It may start the next job.
  using DoneFn = std::function<void(const RenderJob& job)>;

  struct Options {
    AssetResolver resolver = resolve_asset;
    LogFn log;  // lines about finished and failed jobs; empty = log()
    SubsLoader subs_loader;  // subtitle lines of a clip; empty = no subtitles
    std::filesystem::path fonts_dir;  // empty or missing = the system's fonts
    DoneFn on_done;
    // The reference path: every segment encoded as an intermediate with its blurred background, then the
    // whole film decoded and encoded again in one graph. Slower and hungrier; kept to compare against.
    bool reference_path = false;
  };

  // Clears what an earlier process left behind: the temporary root and unfinished outputs.
  BuiltinRender(const Library& lib, std::filesystem::path renders_dir);
  BuiltinRender(const Library& lib, std::filesystem::path renders_dir, Options options);
  // Stops a running job and waits for its thread.
  ~BuiltinRender() override;
  BuiltinRender(const BuiltinRender&) = delete;
  BuiltinRender& operator=(const BuiltinRender&) = delete;

  // How a start ended: the job's file once its thread runs, or why not. `busy` tells a refusal because
  // a job runs (render_busy) from the others (render_empty, render_bad_name, render_request).
  struct Started {
    std::optional<std::string> file;
    std::optional<Said> error;
    bool busy = false;
    bool ok() const { return file.has_value(); }
    // {"ok": true, "file": name} or said_error(error).
    Json json() const;
  };
  // Reads the request (read_render_request) and starts its job.
  Started start_job(const Json& spec, std::string name = "", std::optional<std::string> vid = std::nullopt);
  // start_job(…).json().
  Json start(const Json& spec, std::string name = "", std::optional<std::string> vid = std::nullopt);
  bool stop();
  bool busy() const override;
  bool has_job() const override;
  // {"active": false} before the first job, else status_of(the job).
  Json status() const override;
  // The page's view of a job: {active, kind, file, stage (+ stage_code, stage_args), done, total, pct,
  // error (+ error_code, error_args when set), ok, started, finished, warnings, warning_codes, vid,
  // builtin: true}.
  static Json status_of(const RenderJob& job);

  const std::filesystem::path& tmp_root() const { return tmp_root_; }
  const std::filesystem::path& renders_dir() const { return renders_dir_; }

  // The file a piece is read from and its library record (none for an asset). Throws RenderFailure
  // (render_no_clip {clip}, render_no_asset {asset}).
  struct Source {
    std::filesystem::path path;
    const Item* item = nullptr;
  };
  Source source_of(const RenderPiece& piece, const std::string& kind) const;
  // The reference path's ffmpeg arguments (without the leading "ffmpeg" options) and the duration of
  // one segment.
  std::pair<std::vector<std::string>, double> segment_args(const RenderPiece& piece, const std::string& kind, int W,
                                                           int H, int fps, const std::string& fit,
                                                           const std::string& out) const;
  // The chain that fits a picture into W×H the way `fit` asks, ending in "[base]"; `tag` keeps the
  // labels of a blurred background apart.
  static std::string fit_chain(int W, int H, const std::string& fit, const std::string& tag);

  // A segment's inputs and filter chains up to its picture "[v]" and sound "[a]" (the picture alone
  // without `with_sound`), and its duration; and the sound by itself: the arguments of its one input (the
  // piece's file, or silence) and the filters that make it from that input's sound, without labels.
  // `skip_covered` leaves out a blurred background that the picture would cover.
  struct SegmentGraph {
    std::vector<std::string> inputs;
    std::vector<std::string> chains;
    double dur = 0;
    std::vector<std::string> sound_inputs;
    std::string sound_chain;
  };
  SegmentGraph segment_graph(const RenderPiece& piece, const std::string& kind, int W, int H, int fps,
                             const std::string& fit, bool skip_covered, bool with_sound = true) const;

 private:
  struct StopSignal {};
  // The segment pass's shared state and its steps (builtin_render.cpp).
  struct SegmentPass;
  void run(RenderRequest request, std::string name);
  // The reference assembly: every segment decoded and the whole film encoded again in one graph.
  void assemble(const RenderRequest& request, const std::string& name, const std::filesystem::path& tmp,
                const TimingPlan& plan);
  // Runs one ffmpeg of the job and throws when it fails (RenderFailure: render_ffmpeg {detail} with
  // ffmpeg's last error line, render_ffmpeg_code {code} without one) or the job was stopped.
  // `on_progress`, when given, receives this run's seconds instead of the job's pct being set from base;
  // `log_stage` names the run in the ffmpeg log (the job's current stage when empty).
  void run_ff(const std::vector<std::string>& args, double total, double base, double span,
              const std::filesystem::path& cwd, const std::function<void(double)>& on_progress = {},
              const std::string& log_stage = "");
  // Every piece's segment, on the lanes of lane_plan; with `parts` (the quick path) the picture alone and
  // also the dissolves between them, each as soon as both its pieces are written. `beside` (unless empty)
  // is one more run made alongside the lanes from the start, small in memory (the film's sound); its
  // failure ends the pass as a segment's would. Progress counts the pieces' seconds only.
  void segment_pass(const RenderRequest& request, const std::filesystem::path& tmp, const TimingPlan& plan,
                    const std::vector<PieceFrames>* parts,
                    const std::vector<std::pair<double, double>>& text_spans, const std::string& fonts,
                    const std::vector<std::string>& beside);
  // The quick path's film sound made in one run beside the segment pass: every piece's sound from its own
  // file as its segment would carry it, joined with the crossfades, the envelope and the tracks mixed in,
  // encoded once into tmp/sound.m4a. Writes the graph into tmp/sound.txt and answers the run's arguments.
  std::vector<std::string> film_sound_args(const RenderRequest& request, const TimingPlan& plan,
                                           const std::filesystem::path& tmp,
                                           std::vector<std::string>* unreadable = nullptr) const;
  // The quick assembly: the pieces' own frames and the dissolves between them (both made by the segment
  // pass) and the film's sound, joined by copying.
  void assemble_joined(const RenderRequest& request, const std::string& name, const std::filesystem::path& tmp,
                       const TimingPlan& plan);
  // Writes the film's texts into tmp/film.ass (warning about missing subtitles) and gives the fonts folder
  // for the subtitles filter.
  AssResult write_texts(const RenderRequest& request, const TimingPlan& plan, const std::filesystem::path& tmp,
                        std::string& fonts);
  // The film's encoder arguments (codec, preset, quality, pixel format, rate), shared by every part.
  static std::vector<std::string> film_video_args(const RenderSettings& st);
  // The sound tracks and ducking over the joined clip sound `a` (label without brackets); adds inputs
  // after `input_count` and chains, and answers the label of the result.
  // A track whose file cannot be read is left out, its path added to `unreadable` when given.
  std::string mix_tracks(const RenderRequest& request, double length, std::string a, size_t input_count,
                         std::vector<std::string>& inputs, std::vector<std::string>& chains,
                         std::vector<std::string>* unreadable = nullptr) const;
  // Changes the job record under its lock (nothing before the first job).
  void edit_job(const std::function<void(RenderJob&)>& fn);
  // Adds a warning to the job in both forms; `coded` is {"code", …parameters}, `text` its English words.
  void warn(Json coded, std::string text);
  // A "sound_missing" warning for each sound file that could not be read.
  void warn_unreadable(const std::vector<std::string>& paths);
  // A copy of the job record (the empty record before the first job).
  RenderJob job() const;
  void say(const std::string& message) const;

  const Library& lib_;
  std::filesystem::path renders_dir_;
  const Options opts_;
  std::filesystem::path tmp_root_;

  std::mutex start_mu_;  // guards starting a job (and the thread handles)
  Guarded<std::optional<RenderJob>> job_;  // nothing until the first start
  std::atomic<bool> stopped_{false};
  // The job's ffmpeg runs (the segment pass runs a few at a time). Cancelled by stop() and by a failed
  // segment, whose other lanes then end; reset by the next start.
  CancelGroup runs_;
  std::thread thread_;
  // The thread of a job whose finish callback started the next job: it could not join itself, so it
  // waits here to be joined by the next start from another thread or by the destructor.
  std::thread finished_thread_;
};

}  // namespace montra
