/*
 * Runs two local engines over footage items: speech recognition as a batch handed to a Python
 * interpreter, and picture description by sending saved frames to a chat endpoint. Both read the
 * ML settings from the config folder again on each call, so a changed setting applies to the next
 * call. Results go into the item's index record, under "speech" or "vision", and both engines
 * throw when no index has been set. Description works from the frames already listed in the
 * record, so those must exist before it runs.
 */
#include "analysis/engines.h"

#include "core/fs.h"
#include "core/log.h"
#include "core/process.h"
#include "core/text.h"
#include "library/library.h"

namespace montra {

namespace fs = std::filesystem;

namespace {

// `command -v` is a shell builtin, hence the call through sh; only its exit status counts.
bool on_path(const char* name) {
  ProcessOptions o;
  o.argv = {"sh", "-c", std::string("command -v ") + name};
  o.timeout = std::chrono::seconds(10);
  o.stdout_mode = ProcessOptions::Out::Discard;
  return run_process(o).ok();
}

}  // namespace

// ---- Speech ----

WhisperSpeech::WhisperSpeech(EngineOptions options)
    : opts_(std::move(options)), installer_(opts_.config_dir, opts_.log, [this] { finder_.forget(); }) {}

// The candidate list is rebuilt on each call, while finder_ keeps its finding until forget(),
// which a refreshed report or the installer's callback triggers.
std::optional<fs::path> WhisperSpeech::python() {
  const Json settings = ml_settings(opts_.config_dir);
  std::vector<fs::path> candidates;
  if (const std::string p = text_of(get_or_null(get_or_null(settings, "whisper"), "python")); !p.empty())
    candidates.emplace_back(p);
  // Only interpreters of the user's own making: the one set in the user's settings, the environment
  // the desk built in the user's data folder, or python3 on PATH. Never one found in a project's
  // folders, which may have come with the footage from anywhere.
  candidates.push_back(venv_python(speech_venv(opts_.config_dir)));
  ProcessOptions o;
  o.argv = {"sh", "-c", "command -v python3"};
  o.timeout = std::chrono::seconds(10);
  // The shell ends the path with a newline, which would become part of the file name if left
  // untrimmed.
  if (const ProcessResult r = run_process(o); r.ok() && !trim(r.out).empty())
    candidates.emplace_back(trim(r.out));
  return finder_.find(candidates);
}

bool WhisperSpeech::available() { return python().has_value(); }

Json WhisperSpeech::report(bool refresh) {
  if (refresh) finder_.forget();
  const Json w = get_or_null(ml_settings(opts_.config_dir), "whisper");
  // The install's state first: once it reads finished, the interpreter found below is the one it made.
  const Json install = installer_.state();
  const auto py = python();
  return Json{{"ok", py.has_value()},
              {"python", py ? Json(py->string()) : Json(nullptr)},
              {"model", text_or(get_or_null(w, "model"), "small")},
              {"device", text_or(get_or_null(w, "device"), "auto")},
              {"install", install}};
}

// The callbacks hold references to locals here, so they must not outlive this call. A failure of
// one file is logged and counted as not done; only a failure of the whole batch throws.
void WhisperSpeech::transcribe(const std::vector<const Item*>& items, StageRun& run) {
  const auto py = python();
  if (!py || !index_)
    throw std::runtime_error(tl("Распознавание речи не установлено", "speech recognition is not installed"));
  const Json w = get_or_null(ml_settings(opts_.config_dir), "whisper");
  const fs::path folder = opts_.work / "transcripts";
  std::error_code ec;
  fs::create_directories(folder, ec);
  std::map<std::string, const Item*> by_key;
  SpeechBatchOptions o;
  o.python = *py;
  o.script = opts_.script;
  o.model = text_or(get_or_null(w, "model"), "small", Missing::Falsy);
  o.device = text_or(get_or_null(w, "device"), "auto", Missing::Falsy);
  for (const Item* item : items) {
    by_key[item->key] = item;
    // An item named "walk.mp4" gets its transcript at transcripts/walk.json under the work folder.
    o.jobs.push_back({item->key, item->full, folder / (fs::path(item->name).stem().string() + ".json")});
  }
  o.on_start = [&](const std::string& key) {
    if (auto it = by_key.find(key); it != by_key.end()) run.current(it->second->id);
  };
  o.on_device = [&](const std::string& device, const std::string& model) {
    if (opts_.log)
      opts_.log(tl("Распознавание речи: ", "Speech recognition: ") + device + tl(", модель ", ", model ") +
                model);
  };
  o.on_done = [&](const std::string& key, const std::string& lang, int n) {
    auto it = by_key.find(key);
    if (it == by_key.end()) return;
    // Starting from the existing record keeps its other sections, such as "vision", when "speech"
    // is replaced.
    Json rec = index_->record_for(*it->second);
    // With n = 0 the section is still written, with "none" true, so a clip without speech differs
    // from one never transcribed.
    rec["speech"] = Json{{"lang", lang}, {"segments", n}, {"none", n == 0}, {"at", analysis_stamp()}};
    index_->put(key, rec);
    index_->forget_transcript(key);
    run.item_done(true);
  };
  o.on_error = [&](const std::string& file, const std::string& error) {
    if (opts_.log) opts_.log(tl("Речь: ", "Speech: ") + file + ": " + error);
    run.item_done(false);
  };
  o.stopped = run.stopped;
  const SpeechBatchResult r = run_speech_batch(o);
  if (!r.ok)
    throw std::runtime_error(tl("распознавание речи упало: ", "speech recognition crashed: ") + r.error);
}

// ---- Vision ----

LocalVision::LocalVision(EngineOptions options) : opts_(std::move(options)) {}

void LocalVision::forget() {
  checked_.with([](auto& c) { c.reset(); });
}

// Without a withhold_ hook nothing is withheld. check() and describe() both ask here before they
// contact the endpoint.
std::optional<std::string> LocalVision::withheld(const Json& settings) const {
  return withhold_ ? withhold_(vision_endpoint(settings).url) : std::nullopt;
}

// A failed result is remembered like a good one, so a server started later shows up only after
// forget() or a forced check.
Json LocalVision::check(bool force) {
  if (!force)
    if (auto c = checked_.with([](const auto& c) { return c; })) return *c;
  const Json settings = ml_settings(opts_.config_dir);
  Json result;
  if (const auto why = withheld(settings)) {
    const Json& v = get_or_null(settings, "vision");
    result = Json{{"url", text_of(get_or_null(v, "url"))}, {"model", text_of(get_or_null(v, "model"))},
                  {"ok", false},  {"models", Json::array()},  {"ollama", on_path("ollama")},
                  {"error", *why}};
  } else {
    result = vision_check(settings, on_path("ollama"));
  }
  checked_.with([&](auto& c) { c = result; });
  return result;
}

// A description counts as current only if both the configured model and the prompt version match;
// a missing "pv" reads as 0.
bool LocalVision::current(const Json& vision) const {
  const std::string model =
      text_of(get_or_null(get_or_null(ml_settings(opts_.config_dir), "vision"), "model"));
  return text_of(get_or_null(vision, "model")) == model &&
         number_or(get_or_null(vision, "pv"), 0) == PROMPT_V;
}

// Nothing is written until the loop ends, so a failed answer or a stop throws and leaves the old
// description in place. Frames without a readable file are skipped, and if none remain the record
// is not touched.
void LocalVision::describe(const Item& item, int max_frames, StageRun& run) {
  if (!index_) throw std::runtime_error(tl("модель недоступна", "the model is not available"));
  const Json settings = ml_settings(opts_.config_dir);
  if (const auto why = withheld(settings)) throw std::runtime_error(*why);
  const std::string model = text_of(get_or_null(get_or_null(settings, "vision"), "model"));
  const OpenAiEndpoint endpoint = vision_endpoint(settings);
  Json rec = index_->record_for(item);
  const Json frames = array_or_empty(get_or_null(rec, "frames"));
  Json described = Json::array();
  std::vector<std::string> tags, descs;
  for (size_t i : vision_frames_to_send(frames.size(), max_frames)) {
    const std::string file = text_of(get_or_null(frames[i], "file"));
    if (file.empty()) continue;
    const auto jpeg = read_file(index_->frames_dir() / file);
    if (!jpeg) continue;
    // Each frame may wait up to 300 seconds, so four frames can take 20 minutes.
    const ChatAnswer a = chat_completion(endpoint, vision_request(model, *jpeg), std::chrono::seconds(300));
    if (!a.ok()) throw std::runtime_error(a.error);
    const VisionAnswer v = parse_vision(a.content);
    described.push_back(Json{{"desc", v.desc}, {"tags", v.tags}, {"t", get_or_null(frames[i], "t")}});
    // Answers "a", "a", "b" join into "a b", while `described` keeps all three with their times.
    if (!v.desc.empty() && std::find(descs.begin(), descs.end(), v.desc) == descs.end())
      descs.push_back(v.desc);
    for (const std::string& t : v.tags)
      if (std::find(tags.begin(), tags.end(), t) == tags.end()) tags.push_back(t);
    // A stop is noticed only between answers, and even after the last frame it discards the work.
    if (run.stopped && run.stopped()) throw std::runtime_error(tl("остановлено", "stopped"));
  }
  if (described.empty()) return;
  std::string desc;
  for (const std::string& d : descs) desc += (desc.empty() ? "" : " ") + d;
  // Tags stand in order of first appearance, so the cut keeps those from the earliest frames sent.
  if (tags.size() > 12) tags.resize(12);
  rec = index_->record_for(item);  // the record may have moved on while the model answered
  rec["vision"] = Json{{"desc", utf8_prefix(desc, 500)},
                       {"tags", tags},
                       {"frames", described},
                       {"model", model},
                       {"by", "local"},
                       {"at", analysis_stamp()},
                       {"pv", PROMPT_V}};
  index_->put(item.key, rec);
}

}  // namespace montra
