/*
 * Takes a run from `start`, which checks the request and publishes the run's state, to `go` on a
 * worker thread, which works through the stages and hands the items picked by `needs` to
 * `basic_stage` or a plugged-in engine. Results are added to the record from `record_for` and
 * stored with `put`; status, counts and summaries read them back through `get`. A record counts
 * only while its signature matches the item's file, so a changed file is picked up by the next
 * run. `run_`, `cache_` and `transcripts_` are shared between threads behind their guards, while
 * `stop_` and `runs_` carry a stop to the worker.
 */
#include "analysis/indexer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "analysis/measure.h"
#include "core/clock.h"
#include "core/said.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
#include "library/ffmpeg_log.h"
#include "library/library.h"
#include "library/previews.h"
#include "library/transcripts.h"

namespace montra {

namespace fs = std::filesystem;

namespace {

// `start` walks this array to choose stages, so its order is the order they run in. Basic has to
// come before vision, because `needs` lets an item into vision only once its basic record is
// fresh.
constexpr const char* STAGES[] = {"basic", "speech", "vision"};
// How long a transcript text for the summary is reused; status polls come every second.
constexpr double TRANSCRIPT_TTL = 15.0;
constexpr size_t SPEECH_CHARS = 600;
// Key frames sent per item by the vision stage.
constexpr int VISION_MAX_FRAMES = 4;

// An absent record or one that is not an object is never current, so callers may dereference the
// optional once this has answered true.
bool current_sig(const std::optional<Json>& record, const std::string& sig) {
  return record && record->is_object() && text_of(get_or_null(*record, "sig")) == sig;
}

}  // namespace

std::string analysis_stamp() { return now_iso(); }

// A changed file gets a record with only `sig`, `id` and `kind`: the old measurements and
// description are dropped together, since they belong to other content. While the signature holds,
// the results of the other stages stay in place.
Json Indexer::record_for(const Item& item) const {
  std::optional<Json> rec = get(item.key);
  const std::string sig = signature(item);
  if (current_sig(rec, sig)) return *rec;
  return Json{{"sig", sig}, {"id", item.id}, {"kind", item.kind}};
}

void Indexer::forget_transcript(const std::string& key) {
  transcripts_.with([&](auto& m) { m.erase(key); });
}

void Indexer::set_desc(const Item& item, const std::string& desc, const Json& tags, const std::string& by) {
  Json rec = record_for(item);
  // Tags are trimmed and lower-cased, then empty ones are dropped before the limit is checked, so
  // blanks do not use up any of the 12 places. " Beach " is stored as "beach"; a thirteenth usable
  // tag is left out.
  Json clean = Json::array();
  for (const Json& t : array_or_empty(tags)) {
    std::string tag = to_lower(trim(text_of(t)));
    if (!tag.empty() && clean.size() < 12) clean.push_back(std::move(tag));
  }
  Json vision{{"desc", utf8_prefix(trim(desc), 600)},
              {"tags", std::move(clean)},
              {"by", by},
              {"model", by},
              {"at", analysis_stamp()}};
  // A local model's description is kept aside; an earlier assistant's is simply replaced.
  const Json& old = get_or_null(rec, "vision");
  // An empty `by` is read as the local model, the same default `short_of` uses. Only a description
  // with text is worth keeping aside, so an empty one is not copied.
  const std::string old_by = text_of(get_or_null(old, "by"));
  if (old.is_object() && (old_by.empty() || old_by == "local") && !text_of(get_or_null(old, "desc")).empty())
    vision["local"] = Json{{"desc", get_or_null(old, "desc")},
                           {"tags", get_or_null(old, "tags")},
                           {"model", get_or_null(old, "model")}};
  rec["vision"] = std::move(vision);
  // `fresh` wants a matching `v` before it accepts the basic stage. A record that has measurements
  // but no version would otherwise be measured again.
  if (rec.contains("basic") && !rec.contains("v")) rec["v"] = ANALYSIS_VERSION;
  put(item.key, rec);
}

Indexer::Indexer(const Library& lib, IndexerOptions options)
    : lib_(lib),
      opts_(std::move(options)),
      fflog_(opts_.fflog ? *opts_.fflog : fflog()),
      dir_(lib.work() / "analysis"),
      frames_(dir_ / "frames") {
  fs::create_directories(frames_);
}

// The worker uses this object's members, so it must have ended before they are destroyed;
// destroying a `std::thread` that is still joinable would also terminate the process. Stopping
// first keeps the wait short, as the worker need not finish its remaining items.
Indexer::~Indexer() {
  stop();
  std::lock_guard lock(start_mu_);
  if (thread_.joinable()) thread_.join();
}

void Indexer::say(const std::string& line) const {
  if (opts_.log)
    opts_.log(line);
  else
    log(line);
}

// ---- Records ----

fs::path Indexer::path(const std::string& key) const { return dir_ / (key + ".json"); }

// The file is read under the cache lock, so a slow read cannot overwrite a record that `put` has
// stored meanwhile. Absence is cached as well: status polls do not go back to the disk for items
// without a record, and a file placed there by other means is not noticed after the first lookup.
std::optional<Json> Indexer::get(const std::string& key) const {
  return cache_.with([&](auto& cache) -> std::optional<Json> {
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    std::optional<Json> record = try_read_json_file(path(key));
    if (record && !record->is_object()) record.reset();
    cache.emplace(key, record);
    return record;
  });
}

// The file is written before the memory copy, so a write that throws leaves readers with the old
// record. The lock spans both steps; otherwise two writers could leave one record on disk and the
// other in memory. Nothing is merged here: pass a whole record, normally one built on
// `record_for`.
void Indexer::put(const std::string& key, const Json& record) {
  std::lock_guard lock(write_mu_);
  atomic_write(path(key), dump_compact(record));
  cache_.with([&](auto& cache) { cache.insert_or_assign(key, record); });
}

std::string Indexer::signature(const Item& item) {
  std::error_code ec;
  const auto size = fs::file_size(item.full, ec);
  const auto mtime = mtime_of(item.full);
  if (ec || !mtime) return "";
  // Fractions of the modification time are dropped: 1000 bytes and a time of 1700000000.9 give
  // "1000:1700000000".
  return std::to_string(size) + ":" + std::to_string(static_cast<long long>(std::floor(*mtime)));
}

// The signature is checked first, for all stages. Only basic looks at the version, so raising
// `ANALYSIS_VERSION` makes measurements stale while descriptions stay current in themselves.
bool Indexer::fresh(const Item& item, const std::optional<Json>& record, const std::string& stage) const {
  if (!current_sig(record, signature(item))) return false;
  const Json& rec = *record;
  if (stage == "basic")
    return number_or_null(get_or_null(rec, "v")) == ANALYSIS_VERSION && rec.contains("basic");
  if (stage == "vision") {
    const Json& vision = get_or_null(rec, "vision");
    if (!vision.is_object()) return false;
    const std::string by = text_of(get_or_null(vision, "by"));
    // An assistant's description stays current whatever model is configured.
    if (by == "claude" || by == "chatgpt") return true;
    // Without a vision engine nothing can vouch for a model's description, so it does not count as
    // current.
    return opts_.vision && opts_.vision->current(vision);
  }
  return rec.contains(stage);
}

// Transcripts are matched by file name without extension: for walk.mp4, walk.json, walk.srt and
// walk.vtt are looked for in the service folder's transcripts and then beside the clip. This comes
// before the signature check, so a transcript counts even when the record is missing or stale.
bool Indexer::speech_done(const Item& item, const std::optional<Json>& record) const {
  const std::string stem = fs::path(item.name).stem().string();
  for (const fs::path& folder : {lib_.work() / "transcripts", fs::path(item.full).parent_path()})
    for (const char* ext : {".json", ".srt", ".vtt"}) {
      std::error_code ec;
      // Even an empty file counts: speech was searched for.
      if (fs::is_regular_file(folder / (stem + ext), ec)) return true;
    }
  if (!current_sig(record, signature(item))) return false;
  if (truthy(get_or_null(get_or_null(*record, "speech"), "none"))) return true;
  // Only an explicit false means there is no voice. A clip whose record lacks `speechy` is still
  // offered to the recogniser.
  return get_or_null(get_or_null(*record, "basic"), "speechy") == Json(false);
}

// ---- Reading ----

std::string Indexer::transcript_text(const Item& item) const {
  if (!opts_.load_transcript) return "";
  const double now = now_seconds();
  auto cached = transcripts_.with([&](auto& m) -> std::optional<std::string> {
    auto it = m.find(item.key);
    if (it != m.end() && now - it->second.at < TRANSCRIPT_TTL) return it->second.text;
    return std::nullopt;
  });
  // Loading happens outside the guard, so a slow transcript does not hold up other readers. Two
  // threads may then load the same one, and the later result simply replaces the earlier. An empty
  // text is cached too, which spares items without speech a lookup on every poll.
  if (cached) return *cached;
  std::string text;
  for (const Phrase& p : opts_.load_transcript(item)) {
    if (!text.empty()) text += ' ';
    text += p.t;
  }
  text = utf8_prefix(text, SPEECH_CHARS);
  transcripts_.with([&](auto& m) { m.insert_or_assign(item.key, Spoken{now, text}); });
  return text;
}

Json Indexer::short_of(const Item& item) const {
  Json out = Json::object();
  const std::optional<Json> rec = get(item.key);
  // Measurements and descriptions are shown only while the signature is current. The transcript
  // further down does not depend on the record, so a video can have `speech` here without having
  // been analysed.
  if (current_sig(rec, signature(item))) {
    const Json& basic = get_or_null(*rec, "basic");
    for (const char* key : {"issues", "best"})
      if (truthy(get_or_null(basic, key))) out[key] = basic[key];
    if (const Json& scenes = get_or_null(basic, "scenes"); scenes.is_array() && !scenes.empty())
      out["scenes"] = scenes.size();
    if (truthy(get_or_null(basic, "speechy"))) out["voice"] = basic["speechy"];
    const Json& vision = get_or_null(*rec, "vision");
    if (truthy(get_or_null(vision, "desc"))) {
      out["desc"] = vision["desc"];
      out["desc_by"] = text_or(get_or_null(vision, "by"), "local", Missing::Falsy);
    }
    if (truthy(get_or_null(vision, "tags"))) out["tags"] = vision["tags"];
  }
  if (item.is_video())
    if (std::string speech = transcript_text(item); !speech.empty()) out["speech"] = std::move(speech);
  return out;
}

Json Indexer::summary() const {
  Json out = Json::object();
  for (const std::string& key : lib_.order()) {
    const Item* item = lib_.find(key);
    if (!item) continue;
    Json s = short_of(*item);
    if (!s.empty()) out[item->id] = std::move(s);
  }
  return out;
}

Json Indexer::counts() const {
  long basic = 0, speech = 0, vision = 0, total = 0, videos = 0;
  for (const std::string& key : lib_.order()) {
    const Item* item = lib_.find(key);
    if (!item) continue;
    ++total;
    const std::optional<Json> rec = get(key);
    // `videos` counts only clips known to have sound, an unset `audio` being taken as silent. It
    // is therefore the total to hold `speech` against, while `basic` and `vision` are measured
    // against `total`.
    if (item->is_video() && item->audio.value_or(false)) {
      ++videos;
      if (speech_done(*item, rec)) ++speech;
    }
    if (fresh(*item, rec, "basic")) ++basic;
    if (fresh(*item, rec, "vision")) ++vision;
  }
  return Json{{"basic", basic}, {"speech", speech}, {"vision", vision}, {"total", total}, {"videos", videos}};
}

// An item with recorded key frames counts for at most `VISION_MAX_FRAMES`, so seven frames add 4.
// One without them is estimated at 3 for a video and 1 for a photo.
int Indexer::vision_frames() const {
  int frames = 0;
  for (const std::string& key : lib_.order()) {
    const Item* item = lib_.find(key);
    if (!item) continue;
    const std::optional<Json> rec = get(key);
    const Json& list = rec ? get_or_null(*rec, "frames") : Json();
    if (list.is_array() && !list.empty())
      frames += std::min<int>(VISION_MAX_FRAMES, static_cast<int>(list.size()));
    else
      frames += item->is_video() ? 3 : 1;
  }
  return frames;
}

Json Indexer::status() const {
  // One copy of the run serves the whole answer, so the stage, its counters and the finish time
  // belong to the same moment even while the worker moves on.
  const std::optional<AnalysisRun> run = run_.get();
  Json out{{"active", run && run->active}, {"counts", counts()}};
  if (!run) return out;
  auto opt_text = [](const std::optional<std::string>& t) { return t ? Json(*t) : Json(); };
  out["stage"] = run->stage;
  out["i"] = run->i;
  out["n"] = run->n;
  out["current"] = opt_text(run->current);
  out["errors"] = run->errors;
  out["started"] = run->started;
  out["finished"] = run->finished ? Json(*run->finished) : Json();
  out["stages"] = run->stages;
  out["error"] = opt_text(run->error);
  return out;
}

Json Indexer::engines(bool refresh) const {
  Json speech = opts_.speech ? opts_.speech->report(refresh)
                             : Json{{"ok", false}, {"python", nullptr}, {"install", nullptr}};
  Json vision = opts_.vision
                    ? opts_.vision->check(refresh)
                    : Json{{"ok", false}, {"error", tl("модель недоступна", "the model is not available")}};
  return Json{{"basic", {{"ok", true}}}, {"speech", std::move(speech)}, {"vision", std::move(vision)}};
}

// ---- Runs ----

Json Indexer::start(const std::optional<Json>& stages, const std::optional<std::set<std::string>>& ids) {
  std::lock_guard lock(start_mu_);
  if (run_.with([](const auto& run) { return run && run->active; }))
    return said_error({"analysis_busy", {}, "an analysis is already running"});

  std::vector<std::string> chosen;
  // Anything but a non-empty array means basic alone. Otherwise the request only selects from
  // `STAGES`: ["vision", "basic", "basic"] becomes basic, then vision, and unknown names match
  // nothing.
  const bool asked = stages && stages->is_array() && !stages->empty();
  for (const char* name : STAGES) {
    bool wanted = !asked && std::string_view(name) == "basic";
    if (asked)
      for (const Json& s : *stages) wanted = wanted || s == Json(name);
    if (wanted) chosen.emplace_back(name);
  }
  std::vector<std::string> keys;
  for (const std::string& key : lib_.order()) {
    const Item* item = lib_.find(key);
    if (item && (!ids || ids->count(item->id))) keys.push_back(key);
  }
  if (keys.empty()) return said_error({"analysis_no_files", {}, "no files to analyse"});

  auto has = [&](std::string_view s) { return std::find(chosen.begin(), chosen.end(), s) != chosen.end(); };
  if (has("vision")) {
    // The check is forced because a cached answer could be out of date by now. Like the other
    // refusals, this one returns before any run state is touched, so the last run's status stays
    // readable.
    const Json check = opts_.vision ? opts_.vision->check(true) : Json{{"ok", false}};
    if (!truthy(get_or_null(check, "ok"))) {
      const std::string why = text_or(get_or_null(check, "error"), "", Missing::Falsy);
      return said_error({"analysis_vision_unavailable", {{"reason", why}},
                         "Shot descriptions: " + (why.empty() ? std::string("the model is not available") : why)});
    }
  }
  if (has("speech") && !(opts_.speech && opts_.speech->available()))
    return said_error({"analysis_speech_missing", {}, "speech recognition is not installed"});

  // The join is required even though the work is over: assigning to a `std::thread` that is still
  // joinable terminates the process.
  if (thread_.joinable()) thread_.join();  // the last run has ended; its thread is finishing
  AnalysisRun run;
  run.active = true;
  run.stages = std::move(chosen);
  run.keys = std::move(keys);
  run.started = now_seconds();
  // Published before the thread starts, because `go` takes its plan from `run_` and the callbacks
  // of `stage_run` write into it without checking that it is set.
  run_.with([&](auto& current) { current = std::move(run); });
  stop_ = false;
  runs_.reset();
  // The run's messages are in the language of the request that started it, whoever asks after.
  thread_ = std::thread([this, lang = std::string(lang())] {
    LangScope speaks(lang);
    go();
  });
  return Json{{"ok", true}};
}

bool Indexer::stop() {
  const bool active = run_.with([](auto& run) {
    if (!run || !run->active) return false;
    run->stop = true;
    return true;
  });
  if (!active) return false;
  // Set before the children are ended, so that when the worker wakes from a killed ffmpeg it
  // already sees a stop and not a failed command. This returns without waiting; the run stays
  // active until `go` winds down.
  stop_ = true;
  runs_.cancel();
  return true;
}

// These callbacks dereference `run_` unchecked, so they are valid only once `start` has stored a
// run. `describe_now` works without one and therefore supplies callbacks that do nothing.
StageRun Indexer::stage_run() {
  StageRun sr;
  sr.stopped = [this] { return stop_.load(); };
  sr.current = [this](const std::string& id) { run_.with([&](auto& run) { run->current = id; }); };
  sr.item_done = [this](bool ok) {
    run_.with([&](auto& run) {
      ++run->i;
      if (!ok) ++run->errors;
    });
  };
  sr.runs = &runs_;
  return sr;
}

bool Indexer::needs(const std::string& stage, const Item& item) const {
  const std::optional<Json> rec = get(item.key);
  if (stage == "basic") return !fresh(item, rec, "basic");
  if (stage == "speech") return item.is_video() && item.audio.value_or(false) && !speech_done(item, rec);
  // Descriptions are made from key frames, which the basic stage records, so an item whose
  // measuring failed is passed over here.
  if (stage == "vision") return fresh(item, rec, "basic") && !fresh(item, rec, "vision");
  return false;
}

void Indexer::go() {
  const AnalysisRun plan = run();
  try {
    for (const std::string& stage : plan.stages) {
      if (stop_) break;
      // The list is built when the stage begins, not when the run does. In a run of basic and
      // vision, the vision stage thus sees the records that basic has just written.
      std::vector<const Item*> todo;
      for (const std::string& key : plan.keys)
        if (const Item* item = lib_.find(key); item && needs(stage, *item)) todo.push_back(item);
      // `i` and `n` start over with each stage, while `errors` keeps adding up over the run.
      run_.with([&](auto& run) {
        run->stage = stage;
        run->i = 0;
        run->n = static_cast<int>(todo.size());
      });
      if (todo.empty()) continue;
      StageRun sr = stage_run();
      // Speech takes the whole batch in one call, and an exception from it reaches the outer
      // handler and ends the run, later stages included. In the other stages a failure costs only
      // the item it happened on.
      if (stage == "speech") {
        opts_.speech->transcribe(todo, sr);
        continue;
      }
      for (const Item* item : todo) {
        if (stop_) break;
        sr.current(item->id);
        bool ok = true;
        try {
          if (stage == "basic")
            basic_stage(*item);
          else
            opts_.vision->describe(*item, VISION_MAX_FRAMES, sr);
        } catch (const std::exception& e) {
          ok = false;
          say("Analysis (" + stage + ") " + item->name + ": " + e.what());
        }
        sr.item_done(ok);
      }
    }
  } catch (const std::exception& e) {
    run_.with([&](auto& run) { run->error = e.what(); });
    say(std::string("Analysis: ") + e.what());
  }
  // Reached after an error as well as after a normal end or a stop. Until `active` is cleared,
  // `start` refuses and `describe_now` returns 0.
  run_.with([](auto& run) {
    run->active = false;
    run->finished = now_seconds();
    run->current.reset();
  });
}

bool Indexer::needs_description(const Item& item) const {
  const std::optional<Json> rec = get(item.key);
  if (!fresh(item, rec, "vision")) return true;
  const Json& vision = get_or_null(*rec, "vision");
  const std::string by = text_of(get_or_null(vision, "by"));
  // A local description of a video made from fewer than two frames is worth redoing even though it
  // is current. An assistant's description is left alone however many frames it lists.
  return item.is_video() && (by.empty() || by == "local") &&
         array_or_empty(get_or_null(vision, "frames")).size() < 2;
}

bool Indexer::vision_ready() { return opts_.vision && truthy(get_or_null(opts_.vision->check(false), "ok")); }

int Indexer::describe_now(const std::vector<const Item*>& items, int max_frames, double deadline,
                          const std::function<void(int, int)>& progress) {
  if (run_.with([](const auto& run) { return run && run->active; })) return 0;
  if (!vision_ready()) return 0;
  StageRun sr;
  sr.stopped = [] { return false; };
  sr.current = [](const std::string&) {};
  sr.item_done = [](bool) {};
  int described = 0, done = 0;
  const int total = static_cast<int>(items.size());
  for (const Item* item : items) {
    // The deadline is checked only between items, so one already begun may run past it.
    if (now_seconds() > deadline) break;
    try {
      if (!fresh(*item, get(item->key), "basic")) basic_stage(*item);
      opts_.vision->describe(*item, max_frames, sr);
      ++described;
    } catch (const std::exception& e) {
      say("Shot description: " + item->name + ": " + e.what());
    }
    // Failed items count as done but not as described. With 20 items progress is reported at 8 and
    // 16, not at the end.
    if (++done % 8 == 0 && progress) progress(done, total);
  }
  return described;
}

// ---- One item ----

fs::path Indexer::source_of(const Item& item) const {
  const fs::path proxy = lib_.proxy(item.key);
  std::error_code ec;
  return fs::is_regular_file(proxy, ec) ? proxy : fs::path(item.full);
}

void Indexer::listed(FfmpegRunOptions& o, const Item& item) {
  o.log_kind = "analysis";
  o.log_label = item.id;
  o.log = &fflog_;
  o.owner = lib_.work();
  o.cancel = &runs_;
}

void Indexer::ffmeta(const std::vector<std::string>& args, const fs::path& cwd, const Item& item,
                     std::chrono::milliseconds limit) {
  FfmpegRunOptions o;
  o.timeout = limit;
  o.argv = {"ffmpeg", "-nostdin", "-v", "error"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.cwd = cwd;
  listed(o, item);
  const FfmpegRunResult r = run_ffmpeg(o);
  // Checked before the exit code, since a child ended by a stop also looks like a failed one and
  // would be reported with a misleading ffmpeg error.
  if (stop_ || r.end == FfmpegRunResult::End::Cancelled) throw Stopped();
  if (r.end == FfmpegRunResult::End::FailedToStart) throw std::runtime_error(r.error);
  if (!r.ok()) {
    const std::string line = r.last_error_line();
    throw std::runtime_error(line.empty() ? "ffmpeg: code " + std::to_string(r.exit_code) : line);
  }
}

void Indexer::basic_stage(const Item& item) {
  std::optional<Json> rec = record_for(item);

  const fs::path tmp = dir_ / (".tmp_" + item.key);
  std::error_code ec;
  fs::remove_all(tmp, ec);
  fs::create_directories(tmp);
  // Clears the scratch folder on every way out, exceptions included. The error code overload
  // matters: a destructor that throws while another exception is unwinding would terminate the
  // process.
  struct Remove {
    fs::path dir;
    ~Remove() {
      std::error_code e;
      fs::remove_all(dir, e);
    }
  } remove{tmp};

  Json basic;
  std::vector<double> times;
  if (item.is_video()) {
    const bool sound = item.audio.value_or(false);
    // The pass decodes the whole clip: its limit grows with the clip, far beyond any decoder's pace, so
    // that only a run that hangs (a file that never ends, a stuck decoder) is cut off.
    const double clip = std::clamp(item.dur.value_or(0), 0.0, 1e6);
    // A 90-second clip gets 600 + 20 * 90 = 2400 seconds. An unset duration counts as 0 and leaves
    // the base of 600.
    const auto limit = std::chrono::seconds(600 + 20 * static_cast<int64_t>(clip));
    ffmeta(video_measure_args(source_of(item).string(), sound, "v.txt", "a.txt"), tmp, item, limit);
    const auto picture = parse_metadata(read_file(tmp / "v.txt").value_or(""));
    // A missing file reads as empty text, so a clip without sound simply yields no audio rows.
    const auto audio = parse_metadata(read_file(tmp / "a.txt").value_or(""));
    const VideoMeasure m = measure_video(picture, audio, item.dur);
    basic = video_basic(m, sound);
    times = key_frame_times(m.scenes, m.duration);
  } else {
    ffmeta(photo_measure_args(item.full, item.orient, "v.txt"), tmp, item, std::chrono::seconds(60));
    const auto rows = parse_metadata(read_file(tmp / "v.txt").value_or(""));
    // `rows.front()` below needs at least one row; ffmpeg can succeed and still leave nothing to
    // parse.
    if (rows.empty()) throw std::runtime_error("ffmpeg gave no measurements");
    basic = photo_basic(rows.front());
    times = {0.0};
  }
  Json frames = Json::array();
  for (double t : times) {
    auto file = make_key_frame(item, t);
    // A frame that could not be made keeps its time with a null `file`, so one bad frame does not
    // fail the stage.
    frames.push_back({{"t", round_half_even(t, 2)}, {"file", file ? Json(*file) : Json()}});
  }
  // `make_key_frame` answers a cancelled ffmpeg with nothing instead of throwing. Without this
  // check a stop during the frames would store null files in a record that then passes as
  // finished.
  if (stop_) throw Stopped();
  (*rec)["basic"] = std::move(basic);
  (*rec)["v"] = ANALYSIS_VERSION;
  (*rec)["frames"] = std::move(frames);
  (*rec)["at"] = analysis_stamp();
  put(item.key, *rec);
}

std::optional<std::string> Indexer::make_key_frame(const Item& item, double t) {
  char name[64];
  // The name carries the time in tenths of a second, cut off, not rounded: 12.34 gives
  // "_00123.jpg". Times within the same tenth share a file, and the first one made is reused.
  std::snprintf(name, sizeof name, "_%05lld.jpg", static_cast<long long>(std::max(0.0, t) * 10));
  const std::string file = item.key + name;
  const fs::path out = frames_ / file;
  std::error_code ec;
  if (fs::is_regular_file(out, ec)) return file;

  // Fits the frame inside 768 by 768 with its proportions kept: 1920x1080 becomes 768x432. Smaller
  // pictures are enlarged, 320x240 to 768x576.
  constexpr std::string_view FIT = "scale=768:768:force_original_aspect_ratio=decrease";
  FfmpegRunOptions o;
  o.argv = {"ffmpeg", "-nostdin", "-y", "-v", "error"};
  if (item.is_video()) {
    // `-ss` stands before `-i` so that ffmpeg seeks in the input instead of decoding everything up
    // to `t`.
    for (std::string a : {std::string("-ss"), fmt_fixed(t, 2), std::string("-i"), source_of(item).string(),
                          std::string("-frames:v"), std::string("1"), std::string("-vf"), std::string(FIT)})
      o.argv.push_back(std::move(a));
  } else {
    // ffmpeg's own rotation is switched off because `rotation_prefix` already turns the picture by
    // `item.orient`; with both, it could be turned twice.
    o.argv.push_back("-noautorotate");
    for (std::string& a : input_args(item.full)) o.argv.push_back(std::move(a));
    for (std::string a : {std::string("-frames:v"), std::string("1"), std::string("-vf"),
                          rotation_prefix(item.orient) + std::string(FIT)})
      o.argv.push_back(std::move(a));
  }
  // Written under a temporary name, so that a run cut short never leaves a frame that would be reused.
  const fs::path part = part_path(out);
  for (std::string a : {std::string("-q:v"), std::string("4"), part.string()}) o.argv.push_back(std::move(a));
  listed(o, item);
  o.timeout = std::chrono::seconds(60);
  const FfmpegRunResult r = run_ffmpeg(o);
  if (!r.ok() || !fs::is_regular_file(part, ec)) {
    fs::remove(part, ec);
    return std::nullopt;
  }
  fs::rename(part, out, ec);
  if (ec) return std::nullopt;
  return file;
}

}  // namespace montra
