#pragma once
// The footage analysis of one opened project. It measures every clip with ffmpeg (the basic stage:
// problem spots, best pieces, scene changes, whether there is voice, key frames) and keeps one record
// per library item in `analysis/<key>.json` of the service folder, with the key frames in
// `analysis/frames`. Speech recognition and shot descriptions are further stages whose engines are
// plugged in from outside; an indexer without one refuses to run that stage.
//
// One run at a time, on its own thread; request threads read status, counts and summaries while it
// writes. Records are replaced whole, in memory and on disk, so a reader sees the old one or the new.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/guarded.h"
#include "core/json.h"
#include "library/ffmpeg_run.h"
#include "project/components.h"

namespace montra {

class FfmpegLog;
class Library;
struct Item;
struct Phrase;

// How a stage engine reports into the run it works for. Called on the worker thread.
struct StageRun {
  std::function<bool()> stopped;                       // the run was asked to stop
  std::function<void(const std::string& id)> current;  // the item being worked on
  std::function<void(bool ok)> item_done;              // one more item done (failed when !ok)
  CancelGroup* runs = nullptr;                         // children that a stop must end
};

// Speech recognition. Not part of the basic analysis; plugged in when it exists.
class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;
  // An interpreter that can recognise speech is there.
  virtual bool available() = 0;
  // Transcribes the items in one batch; what it throws ends the run with that message.
  virtual void transcribe(const std::vector<const Item*>& items, StageRun& run) = 0;
  // The engine's report for the analysis panel.
  virtual Json report(bool refresh) = 0;
};

// Shot descriptions by a vision model. Not part of the basic analysis; plugged in when it exists.
class VisionEngine {
 public:
  virtual ~VisionEngine() = default;
  // A check of the model endpoint: {ok, error?, …}. `force` skips a cached answer.
  virtual Json check(bool force) = 0;
  // A description written by the model is current for the configured model and prompt.
  virtual bool current(const Json& vision) const = 0;
  // Describes one item from at most `max_frames` of its key frames; throws when it fails.
  virtual void describe(const Item& item, int max_frames, StageRun& run) = 0;
};

struct IndexerOptions {
  std::filesystem::path config_dir;  // the per-user configuration folder
  // The transcript of an item (for the summary's speech). Empty: no transcripts.
  std::function<std::vector<Phrase>(const Item&)> load_transcript;
  std::function<void(const std::string&)> log;  // empty: core log()
  FfmpegLog* fflog = nullptr;                   // nothing: the process-wide ffmpeg log
  std::shared_ptr<SpeechEngine> speech;         // nothing: speech is not available
  std::shared_ptr<VisionEngine> vision;         // nothing: descriptions are not available
};

// The current or last analysis run.
struct AnalysisRun {
  bool active = false;
  std::vector<std::string> stages;  // in the order basic, speech, vision
  std::vector<std::string> keys;    // item keys in scope, library order
  int i = 0, n = 0;                 // items done / to do in the current stage
  std::string stage;
  std::optional<std::string> current;  // id of the item being analysed
  int errors = 0;
  double started = 0;
  std::optional<double> finished;
  bool stop = false;
  std::optional<std::string> error;  // a failure that ended the run
};

// The local time a record's stages are stamped with, "%Y-%m-%d %H:%M:%S".
std::string analysis_stamp();

class Indexer : public IndexView {
 public:
  // Creates the analysis and frames folders. `lib` must outlive the indexer.
  Indexer(const Library& lib, IndexerOptions options);
  // Stops a run and waits for its thread.
  ~Indexer() override;
  Indexer(const Indexer&) = delete;
  Indexer& operator=(const Indexer&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  const std::filesystem::path& frames_dir() const { return frames_; }

  // ---- Records (any thread) ----

  // The record's file.
  std::filesystem::path path(const std::string& key) const;
  // The record, read on first use and then from memory; an unreadable file counts as absent.
  std::optional<Json> get(const std::string& key) const;
  // Writes the record (compact JSON, `.tmp` then rename) and updates the memory copy.
  void put(const std::string& key, const Json& record);
  // "{size}:{mtime}" of the item's file, "" when it cannot be read.
  static std::string signature(const Item& item);
  // The record a stage adds its results to: the stored one while its signature is current, else a fresh
  // one for the item as it is now.
  Json record_for(const Item& item) const;
  // Forgets the item's transcript text kept for the summary (a new transcript was just written).
  void forget_transcript(const std::string& key);
  // Stores an assistant's description ("claude" or "chatgpt"), keeping a local model's earlier one
  // under `local`.
  void set_desc(const Item& item, const std::string& desc, const Json& tags, const std::string& by) override;
  // The record is current for the stage ("basic", "speech", "vision").
  bool fresh(const Item& item, const std::optional<Json>& record, const std::string& stage) const;
  // The item's speech counts as done: a transcript exists, or the current record says no speech or no
  // voice.
  bool speech_done(const Item& item, const std::optional<Json>& record) const;

  // ---- Reading (any thread) ----

  // The short summary: only members with a value among issues, best, scenes (count), voice, desc,
  // desc_by, tags, and speech (a video's transcript text, at most 600 characters).
  Json short_of(const Item& item) const override;
  // {item id: short summary} for every item with a non-empty one, in library order.
  Json summary() const;
  // {basic, speech, vision, total, videos}.
  Json counts() const override;
  // Frames a description of the whole project would send.
  int vision_frames() const;
  // {active, counts} and, once there has been a run, its stage, i, n, current, errors, started,
  // finished, stages and error.
  Json status() const;
  // The engines of the stages: {basic: {ok: true}, speech: {...}, vision: {...}}.
  Json engines(bool refresh) const;
  AnalysisRun run() const { return run_.get().value_or(AnalysisRun{}); }

  // ---- Runs ----

  // Starts a run over `stages` (a list of names; nothing = basic) for the items whose id is in `ids`
  // (nothing = all). {"ok": true}, or {"error": message} without starting when a run is active, no
  // item is in scope, or an asked-for stage has no working engine.
  Json start(const std::optional<Json>& stages, const std::optional<std::set<std::string>>& ids);
  // Sets the stop flag of an active run and ends its running child; false when no run is active.
  bool stop();

  // Describes these items now, in order, until the wall-clock `deadline` (seconds since the epoch):
  // the basic analysis first where it is not current, then the description from at most `max_frames`
  // key frames. Answers how many were described; 0 at once while a run is active or when the vision
  // model's (last) check is not ok. `progress(done, total)` is called every 8 items. For the local
  // assistant, on its own thread.
  int describe_now(const std::vector<const Item*>& items, int max_frames, double deadline,
                   const std::function<void(int, int)>& progress = {}) override;
  bool needs_description(const Item& item) const override;
  bool vision_ready() override;

  // ---- One item (the worker's; public for tests) ----

  // The basic stage of one item; throws with the reason when it fails (a stop fails it too).
  void basic_stage(const Item& item);
  // The key frame at t: its file name in the frames folder, or nothing when it could not be made.
  std::optional<std::string> make_key_frame(const Item& item, double t);

 private:
  struct Stopped : std::runtime_error {
    Stopped() : std::runtime_error("stopped") {}
  };
  void say(const std::string& line) const;
  void go();
  bool needs(const std::string& stage, const Item& item) const;
  // A run of this analysis: listed in the ffmpeg log under the item, ended by a stop.
  void listed(FfmpegRunOptions& o, const Item& item);
  // ffmpeg -nostdin -v error {args} in `cwd`, listed in the ffmpeg log and ended at `limit`; throws when
  // it fails.
  void ffmeta(const std::vector<std::string>& args, const std::filesystem::path& cwd, const Item& item,
              std::chrono::milliseconds limit);
  std::filesystem::path source_of(const Item& item) const;
  std::string transcript_text(const Item& item) const;
  StageRun stage_run();

  const Library& lib_;
  IndexerOptions opts_;
  FfmpegLog& fflog_;
  std::filesystem::path dir_, frames_;

  mutable Guarded<std::map<std::string, std::optional<Json>, std::less<>>> cache_;
  std::mutex write_mu_;  // one writer of record files at a time

  struct Spoken {
    double at = 0;
    std::string text;
  };
  mutable Guarded<std::map<std::string, Spoken, std::less<>>> transcripts_;

  std::mutex start_mu_;  // guards starting a run and the thread handle
  Guarded<std::optional<AnalysisRun>> run_;
  std::atomic<bool> stop_{false};
  CancelGroup runs_;
  std::thread thread_;
};

}  // namespace montra
