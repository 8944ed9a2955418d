/*
 * Finds a Python that can import faster_whisper, installs one into a virtual environment, and runs
 * the speech script over a batch of files. WhisperPython remembers its import tests until forget()
 * is called. SpeechInstaller works on a thread of its own and reports through a JSON state that
 * pages can poll. run_speech_batch feeds the jobs to the script as JSON and turns the lines it
 * prints into callbacks, while a second thread watches for a stop.
 */
#include "analysis/speech.h"

#include <atomic>

#include "core/log.h"
#include "core/process.h"
#include "core/text.h"

namespace montra {

namespace fs = std::filesystem;

namespace {

// The last `n` characters of UTF-8 text, whole characters only.
std::string last_chars(std::string_view s, size_t n) {
  const size_t len = utf8_length(s);
  if (len <= n) return std::string(s);
  // Bytes of the form 10xxxxxx continue a character, so each step passes one lead byte and its
  // followers. For "да" and n = 1 it skips two bytes and returns "а".
  size_t skip = len - n, i = 0;
  while (skip > 0 && i < s.size()) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    --skip;
  }
  return std::string(s.substr(i));
}

// command is built into the shell, hence sh. name goes into the command line unquoted, so pass
// plain program names.
std::optional<fs::path> on_path(const char* name) {
  ProcessOptions o;
  o.argv = {"sh", "-c", std::string("command -v ") + name};
  o.timeout = std::chrono::seconds(10);
  const ProcessResult r = run_process(o);
  const std::string p = trim(r.out);
  if (!r.ok() || p.empty()) return std::nullopt;
  return fs::path(p);
}

}  // namespace

fs::path speech_venv(const fs::path& config_dir) { return config_dir / "ml-venv"; }
fs::path venv_python(const fs::path& venv) { return venv / "bin" / "python"; }

std::optional<fs::path> WhisperPython::find(const std::vector<fs::path>& candidates) {
  for (const fs::path& p : candidates) {
    std::error_code ec;
    // A missing file is passed over without being remembered, so it is tested once it appears.
    if (p.empty() || !fs::is_regular_file(p, ec)) continue;
    const std::string key = p.string();
    std::optional<bool> known;
    // The import test can take up to a minute and runs outside tested_.with(). The generation
    // noted here shows afterwards whether forget() was called meanwhile; if so, the result serves
    // this call but is not stored.
    int generation = 0;
    tested_.with([&](Tests& t) {
      generation = t.generation;
      if (auto it = t.known.find(key); it != t.known.end()) known = it->second;
    });
    if (!known) {
      ProcessOptions o;
      o.argv = {key, "-c", "import faster_whisper"};
      o.timeout = std::chrono::seconds(60);
      o.stdout_mode = ProcessOptions::Out::Discard;
      known = run_process(o).ok();
      tested_.with([&](Tests& t) {
        if (t.generation == generation) t.known[key] = *known;
      });
    }
    if (*known) return p;
  }
  return std::nullopt;
}

void WhisperPython::forget() {
  tested_.with([](Tests& t) {
    t.known.clear();
    ++t.generation;
  });
}

SpeechInstaller::SpeechInstaller(fs::path config_dir, std::function<void(const std::string&)> log,
                                 std::function<void()> on_success)
    : config_dir_(std::move(config_dir)), log_(std::move(log)), on_success_(std::move(on_success)) {}

SpeechInstaller::~SpeechInstaller() {
  // Waits for a running install to end: destroying a joinable std::thread would terminate the
  // program.
  if (thread_.joinable()) thread_.join();
}

Json SpeechInstaller::state() const {
  return state_.with([](const Json& s) { return s; });
}

Json SpeechInstaller::start() {
  bool busy = false;
  // Before the first install the state need not be an object, and that counts as not busy.
  state_.with([&](Json& s) { busy = s.is_object() && s.value("active", false); });
  if (busy) return Json{{"error", tl("уже устанавливается", "already installing")}};
  std::optional<fs::path> base = on_path("python3");
  if (!base) base = on_path("python");
  if (!base)
    return Json{{"error", tl("нужен Python 3 в системе — установите его и повторите",
                             "Python 3 is needed on the system; install it and try again")}};
  // Set before the thread starts, so a page that asks right after start() already sees an active
  // install.
  state_.with([](Json& s) { s = Json{{"active", true}, {"ok", false}, {"error", nullptr}, {"tail", ""}}; });
  // An earlier install may be over while its thread is still joinable, and assigning to such a
  // thread would terminate the program.
  if (thread_.joinable()) thread_.join();
  // The install reports in the language of the page that asked for it.
  thread_ = std::thread([this, b = *base, speaks = std::string(lang())] {
    LangScope scope(speaks);
    run(b);
  });
  return Json{{"ok", true}};
}

void SpeechInstaller::run(fs::path base) {
  const fs::path venv = speech_venv(config_dir_);
  const std::string py = venv_python(venv).string();
  // The later steps run the new environment's own python, so pip installs there and not into the
  // system's Python.
  std::vector<std::vector<std::string>> steps = {{base.string(), "-m", "venv", venv.string()},
                                                 {py, "-m", "pip", "install", "-U", "pip"},
                                                 {py, "-m", "pip", "install", "faster-whisper"}};
  if (on_path("nvidia-smi"))
    steps.back().insert(steps.back().end(), {"nvidia-cublas-cu12", "nvidia-cudnn-cu12==9.*"});
  auto set_tail = [this](std::string tail) { state_.with([&](Json& s) { s["tail"] = std::move(tail); }); };
  std::string error;
  std::error_code ec;
  fs::create_directories(config_dir_, ec);
  for (const auto& argv : steps) {
    std::string shown = fs::path(argv[0]).filename().string();
    for (size_t i = 1; i < argv.size(); ++i) shown += " " + argv[i];
    set_tail(shown);
    ProcessOptions o;
    o.argv = argv;
    auto line = [&](const std::string& l) {
      if (!trim(l).empty()) set_tail(last_chars(trim(l), 160));
    };
    o.on_stdout_line = line;
    o.on_stderr_line = line;
    const ProcessResult r = run_process(o);
    if (!r.ok()) {
      const std::string tail = text_of(get_or_null(state(), "tail"));
      // A tail still equal to the command means the step printed nothing, so the exit code is
      // reported instead, as in "code 1".
      error = !tail.empty() && tail != shown ? tail : tl("код ", "code ") + std::to_string(r.exit_code);
      break;
    }
  }
  if (error.empty()) {
    // Runs before the state changes, so whoever sees ok finds the callback's work done.
    if (on_success_) on_success_();
    state_.with([](Json& s) {
      s["ok"] = true;
      s["tail"] = tl("готово", "done");
      s["active"] = false;
    });
    return;
  }
  if (log_) log_(tl("Установка распознавания речи: ", "Speech recognition install: ") + error);
  state_.with([&](Json& s) {
    s["error"] = error;
    s["active"] = false;
  });
}

// Blocks until the script ends. The on_ callbacks run on the calling thread in the order of the
// printed lines, but options.stopped is called on the watcher thread about every 100 ms and must
// allow that.
SpeechBatchResult run_speech_batch(const SpeechBatchOptions& options) {
  Json jobs = Json::array();
  for (const SpeechJob& j : options.jobs)
    jobs.push_back(Json{{"key", j.key}, {"src", j.src.string()}, {"out", j.out.string()}});
  ProcessOptions o;
  o.argv = {options.python.string(), options.script.string(), "--model", options.model, "--device",
            options.device};
  o.stdin_data = dump_compact(jobs);
  // Puts Python in UTF-8 mode, so text in the pipes does not depend on the system's locale.
  o.env_set["PYTHONUTF8"] = "1";
  Process p = Process::start(o);
  SpeechBatchResult result;
  if (!p.started()) {
    result.error = p.start_error();
    return result;
  }
  // The script only writes when it has something to say: a watcher ends it as soon as a stop is asked.
  std::atomic<bool> finished{false}, stopped{false};
  std::thread watcher([&] {
    while (!finished.load()) {
      if (options.stopped && options.stopped()) {
        stopped = true;
        p.terminate();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::string line;
  while (p.read_line(line)) {
    const auto j = try_parse_json(line);
    if (!j || !j->is_object()) continue;  // anything else the script or its libraries print
    if (j->contains("start") && options.on_start)
      options.on_start(text_of((*j)["start"]));
    else if (j->contains("device") && options.on_device)
      options.on_device(text_of((*j)["device"]), text_of(get_or_null(*j, "model")));
    else if (j->contains("done") && options.on_done)
      options.on_done(text_of((*j)["done"]), text_of(get_or_null(*j, "lang")),
                      static_cast<int>(number_or(get_or_null(*j, "n"), 0)));
    else if (j->contains("error") && options.on_error)
      options.on_error(text_of(get_or_null(*j, "file")), text_of((*j)["error"]));
  }
  const ProcessResult r = p.wait();
  // Set after wait(), so a stop still works on a script that has closed its output but not ended.
  // The join then waits for the watcher's current sleep at most, unless options.stopped itself
  // takes longer.
  finished = true;
  watcher.join();
  result.stopped = stopped.load();
  // A requested stop is no failure, though the terminated script may report one.
  result.ok = r.ok() || result.stopped;
  if (!result.ok) {
    // The last three lines of stderr that are not blank: a Python traceback names the exception at
    // its end.
    std::vector<std::string> lines;
    for (const std::string& l : split(r.err, '\n'))
      if (!trim(l).empty()) lines.push_back(trim(l));
    std::string tail;
    for (size_t i = lines.size() > 3 ? lines.size() - 3 : 0; i < lines.size(); ++i)
      tail += (tail.empty() ? "" : "\n") + lines[i];
    result.error = tail.empty() ? tl("код ", "code ") + std::to_string(r.exit_code) : last_chars(tail, 300);
  }
  return result;
}

}  // namespace montra
