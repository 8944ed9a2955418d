/*
 * Installs, downloads, starts, watches and stops a local llama.cpp model server, and describes its
 * state as JSON for a page. A worker thread fetches the server and the model files, then launches
 * the model; a watcher thread for each launch waits until the server answers. What has to survive
 * a restart (pid, model, key, server path) is kept in llm.json, while progress sits in the single
 * task record. Launching and removing a model happen under action_mutex_, which start_locked
 * expects its caller to hold. stop_ breaks off a download; closing_ and generation_ end the
 * watchers' waits.
 */
#include "llm/local_llm.h"

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "core/clock.h"
#include "core/crypto.h"
#include "core/download.h"
#include "core/fs.h"
#include "core/http.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/text.h"
#include "llm/install.h"
#include "llm/port.h"

namespace montra {

namespace fs = std::filesystem;

namespace {

constexpr double MIB = 1048576.0;

// A variable that is set but empty counts as unset and gives the fallback.
std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

std::string trim_slash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// The pid stored in the state, 0 when none.
int stored_pid(const Json& st) {
  // Only 1 to 2^31 - 1 is accepted, so the cast to int cannot overflow. The null that stop()
  // writes, a text or a negative number gives 0, which callers read as "no server".
  const Json& pid = get_or_null(st, "pid");
  return pid.is_number_integer() && pid.get<long long>() > 0 && pid.get<long long>() < (1LL << 31)
             ? static_cast<int>(pid.get<long long>())
             : 0;
}

// True when `pid` is alive and is a model server on `port`: a recorded pid may have been handed to an
// unrelated process since (after a reboot), and that one must neither count as the server nor be
// signalled. Where the command line cannot be read, a live process counts.
bool server_process(int pid, int port) {
  if (pid <= 0 || !process_alive(pid)) return false;
  const auto cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  if (!cmdline) return true;
  // The kernel separates the arguments in cmdline with NUL bytes. The match needs "--port" and the
  // number as two neighbouring arguments, which is how start_locked passes them.
  const std::vector<std::string> args = split(*cmdline, '\0');
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--port" && args[i + 1] == std::to_string(port)) return true;
  return false;
}

// A task's failure as the page shows it; what() is the English words, for the log.
struct TaskError : std::runtime_error {
  Said said;
  // The base class is initialised before the member, so the English words are copied out of s
  // before s is moved from.
  explicit TaskError(Said s) : std::runtime_error(s.en), said(std::move(s)) {}
};

// The file the server reads its access key from: in the user's own folder and readable by the user
// alone, because a key on the command line is readable by every account (ps).
fs::path key_file(const fs::path& dir) { return fs::absolute(dir / "server.key"); }

// Like the helpers below, this builds a message from three parts: a code, the arguments that go
// with it, and the finished English sentence.
Said port_taken(int port) {
  return {
      "llm_port_taken", {{"port", port}}, "port " + std::to_string(port) + " is taken by another program"};
}

Said no_such_model() { return {"llm_no_such_model", Json::object(), "no such model"}; }
Said download_running() { return {"llm_download_running", Json::object(), "a download is already running"}; }
Said not_downloaded() { return {"llm_not_downloaded", Json::object(), "the model is not downloaded"}; }
Said start_failed(const std::string& why) {
  return {"llm_start_failed", {{"why", why}}, "the llama.cpp server did not start: " + why};
}

Said server_stage(const std::string& build, const std::string& backend) {
  return {"llm_stage_server",
          {{"build", build}, {"backend", backend}},
          "llama.cpp server " + build + " (" + backend + ")"};
}
Said server_download(const std::string& build, const std::string& backend, const std::string& mb) {
  return {"llm_server_downloading",
          {{"build", build}, {"backend", backend}, {"mb", mb}},
          "Downloading llama.cpp " + build + " (" + backend + ") — " + mb + " MB"};
}
Said server_installed(const std::string& build) {
  return {"llm_server_installed", {{"build", build}}, "llama.cpp " + build + " server installed"};
}

}  // namespace

LocalLLMOptions llm_options_from_env() {
  LocalLLMOptions o;
  o.dir = data_dir() / "llm";
  // Text that is no number, or a number outside 1 to 65535 such as 70000, is ignored and the
  // default port stays.
  if (const auto port = decimal_text(env_or("MONTRA_LLM_PORT", "")); port && *port >= 1 && *port <= 65535)
    o.port = static_cast<int>(*port);
  // Any non-empty value turns the simulation on, "0" included.
  o.simulate = !env_or("MONTRA_LLM_SIMULATE", "").empty();
  o.code_host = trim_slash(env_or("MONTRA_LLM_CODE_HOST", o.code_host));
  o.model_hub = trim_slash(env_or("MONTRA_LLM_MODEL_HUB", o.model_hub));
  if (!source_dir().empty()) o.standin = source_dir() / "tools" / "vision-standin";
  return o;
}

LocalLLM::LocalLLM(LocalLLMOptions options) : opts_(std::move(options)) {
  // Trimmed here as well, because options can also be filled in by a caller that did not go
  // through llm_options_from_env.
  opts_.code_host = trim_slash(opts_.code_host);
  opts_.model_hub = trim_slash(opts_.model_hub);
  if (!opts_.probe) opts_.probe = [](const fs::path& dir) { return system_info(dir); };
  // With the error code, a folder that cannot be made does not make the constructor throw.
  std::error_code ec;
  fs::create_directories(opts_.dir, ec);
}

LocalLLM::~LocalLLM() {
  // Both flags are raised before anything is joined: stop_ makes a download throw Cancelled,
  // closing_ ends the watchers' pauses and keeps new threads from being started. The model server
  // itself gets no signal here and goes on running.
  closing_ = true;
  stop_ = true;
  { std::lock_guard l(wait_mutex_); }
  // A waiter holds wait_mutex_ from testing its condition until it sleeps. Passing through that
  // mutex after setting the flags means the waiter has either seen them or is already asleep, so
  // this wake-up cannot fall in between and be lost.
  wake_.notify_all();
  join_threads();
}

void LocalLLM::join_threads() {
  std::thread worker;
  std::vector<std::thread> watchers;
  {
    // The threads are moved out under the lock but joined outside it. A worker that is just
    // launching a model needs threads_mutex_ to add its watcher, so joining with the mutex held
    // would deadlock.
    std::lock_guard l(threads_mutex_);
    worker = std::move(worker_);
    watchers = std::move(watchers_);
  }
  if (worker.joinable()) worker.join();
  for (auto& t : watchers)
    if (t.joinable()) t.join();
}

std::string LocalLLM::url() const { return "http://127.0.0.1:" + std::to_string(opts_.port) + "/v1"; }

// ---- State ----

Json LocalLLM::state() {
  std::lock_guard l(state_mutex_);
  // The file is read anew on each call. A missing or unreadable file, or one whose top level is no
  // object, counts as an empty state.
  Json st = try_read_json_file(opts_.dir / "llm.json").value_or(Json::object());
  return st.is_object() ? st : Json::object();
}

void LocalLLM::save(const Json& patch) {
  std::lock_guard l(state_mutex_);
  // Reading, merging and writing happen under one lock, so two saves cannot undo each other's
  // keys. Only the keys in the patch change: saving a null pid keeps the api_key and stores the
  // pid as null instead of erasing it.
  Json st = try_read_json_file(opts_.dir / "llm.json").value_or(Json::object());
  if (!st.is_object()) st = Json::object();
  for (const auto& [k, v] : patch.items()) st[k] = v;
  atomic_write_private(opts_.dir / "llm.json", dump_indent1(st));
}

std::string LocalLLM::api_key() { return text_of(get_or_null(state(), "api_key")); }

std::optional<fs::path> LocalLLM::server_bin() {
  const std::string bin = text_of(get_or_null(state(), "server_bin"));
  std::error_code ec;
  // The recorded path counts only while the file is still there. If the folder was deleted, the
  // server is treated as not installed and the next download fetches it again.
  if (bin.empty() || !fs::is_regular_file(bin, ec)) return std::nullopt;
  return fs::path(bin);
}

// A model is usable only with both of its files. Presence is enough here, because fetch checks a
// file before it takes its final name.
bool LocalLLM::downloaded(const CatalogEntry& m) {
  const fs::path folder = opts_.dir / "models" / std::string(m.id);
  std::error_code ec;
  return fs::is_regular_file(folder / std::string(m.file), ec) &&
         fs::is_regular_file(folder / std::string(m.mmproj), ec);
}

SystemInfo LocalLLM::probe(bool refresh) {
  {
    auto p = probe_.lock();
    // A result younger than 30 seconds is reused unless a refresh is asked for. The lock is
    // released while the system is probed, so a slow probe does not hold up other callers; if two
    // run at once, the later result stays.
    if (!refresh && p->info && std::chrono::steady_clock::now() - p->at < std::chrono::seconds(30))
      return *p->info;
  }
  SystemInfo si = opts_.probe(opts_.dir);
  auto p = probe_.lock();
  p->info = si;
  p->at = std::chrono::steady_clock::now();
  return si;
}

// ---- The task record ----

Json LlmTask::to_json() const {
  Json steps = Json::array();
  for (const Step& s : log) {
    Json row{{"t", s.t}};
    put_said(row, "text", s.said);
    steps.push_back(std::move(row));
  }
  Json out{{"active", active}, {"kind", kind}, {"model", model}, {"name", name}};
  put_said(out, "stage", stage);
  out["phase"] = phase;
  out["at"] = at ? Json(*at) : Json(nullptr);
  out["done"] = done;
  out["base"] = base;
  out["total"] = total;
  out["file"] = file;
  out["fdone"] = fdone;
  out["ftotal"] = ftotal;
  out["speed"] = speed;
  // The key is present either way, null while nothing has failed.
  if (error)
    put_said(out, "error", *error);
  else
    out["error"] = nullptr;
  out["log"] = std::move(steps);
  out["started"] = started;
  return out;
}

void LocalLLM::set_task(const std::function<void(LlmTask&)>& fn) {
  task_.with([&](std::optional<LlmTask>& t) {
    // Without a task the change is dropped, so callers such as note() need not test for one.
    if (t) fn(*t);
  });
}

void LocalLLM::note(const Said& said, const std::string& phase) {
  set_task([&](LlmTask& t) {
    t.log.push_back({round_half_even(now_seconds() - t.started, 1), said});
    // Only the newest 60 steps are kept: the 61st pushes out the oldest. An empty phase below
    // leaves the current phase as it was.
    if (t.log.size() > 60) t.log.erase(t.log.begin(), t.log.begin() + static_cast<long>(t.log.size() - 60));
    if (!phase.empty()) t.phase = phase;
  });
  if (opts_.log) opts_.log("Local model: " + said.en);
}

namespace {

// Downloads are created active, plain starts inactive. Since download() and cancel() look only at
// this flag, a plain start neither blocks a download nor can be cancelled.
LlmTask new_task(const CatalogEntry& m, const std::string& kind, const std::string& phase, bool active) {
  LlmTask t;
  t.active = active;
  t.kind = kind;
  t.model = m.id;
  t.name = m.name;
  t.phase = phase;
  t.started = now_seconds();
  return t;
}

// A failure ends the task where it happened.
void fail_task(LlmTask& t, const Said& error) {
  t.error = error;
  // The phase has to be saved before it is overwritten: a failure during "start" ends with at =
  // "start" and phase = "error".
  t.at = t.phase;
  t.phase = "error";
}

}  // namespace

// ---- Status ----

Json LocalLLM::status(std::optional<long long> frames, bool refresh) {
  const SystemInfo si = probe(refresh);
  Json models = Json::array();
  for (const Recommendation& r : recommend(si, frames)) {
    Json row = to_json(*r.model);
    row["est"] = to_json(r.est);
    row["fit"] = r.fit;
    row["downloaded"] = downloaded(*r.model);
    models.push_back(std::move(row));
  }
  const Json st = state();
  const std::optional<Json> run = running();
  // A listener on the model port that is not our server is never asked anything; the page only learns
  // that the port is taken.
  const bool taken = port_holder(opts_.port, run ? stored_pid(st) : 0) == PortHolder::Other;
  Json system = to_json(si);
  // The page also shows what the speed estimate assumed of each graphics processor.
  for (size_t i = 0; i < si.gpus.size(); ++i) system["gpus"][i]["bandwidth"] = bandwidth(si.gpus[i]);
  Json out{
      {"system", system},
      {"backend", backend(si).name},
      {"models", models},
      {"server", Json{{"installed", server_bin().has_value()},
                      {"build", get_or_null(st, "server_build")},
                      {"backend", get_or_null(st, "server_backend")}}},
      {"running", run ? *run : Json(nullptr)},
      {"port_taken", nullptr},
      {"active", get_or_null(st, "model")},
      {"task", task_.with([](const std::optional<LlmTask>& t) { return t ? t->to_json() : Json(nullptr); })},
      {"frames", frames ? Json(*frames) : Json(nullptr)},
      {"port", opts_.port}};
  if (taken) put_said(out, "port_taken", port_taken(opts_.port));
  return out;
}

// ---- Download ----

Json LocalLLM::download(const std::string& id) {
  const CatalogEntry* m = catalog_entry(id);
  if (!m) return said_error(no_such_model());
  const auto busy = [&] {
    return task_.with([](const std::optional<LlmTask>& t) { return t && t->active; });
  };
  // A quick refusal before the slow probe. It reserves nothing, so the test is repeated below,
  // where testing and setting the task are one step.
  if (busy()) return said_error(download_running());
  const SystemInfo si = probe(true);
  const bool have_model = downloaded(*m);
  // In gigabytes: the model's two files, 0.2 for the server if it is missing, and 0.5 to spare.
  // With size_mb 4000 and mmproj_mb 800 and no server, that is 4.8 + 0.2 + 0.5 = 5.5. If only one
  // of the two files is there, both are still counted in full.
  const double need = (have_model ? 0 : (m->size_mb + m->mmproj_mb) / 1000) + (server_bin() ? 0 : 0.2) + 0.5;
  if (si.disk_free < need) {
    const std::string need_gb = fmt_fixed(need, 1), free_gb = fmt_fixed(si.disk_free, 1);
    return said_error({"llm_disk_short",
                       {{"need", need_gb}, {"free", free_gb}, {"dir", opts_.dir.string()}},
                       "Not enough disk space: ≈" + need_gb + " GB needed, " + free_gb + " GB free (" +
                           opts_.dir.string() + ")"});
  }
  // Testing for an active task and putting the new one in its place happen in one call, so of two
  // simultaneous requests only one gets through. The total is in bytes and holds just the model so
  // far; the server's size is added during its installation.
  const bool taken = task_.with([&](std::optional<LlmTask>& t) {
    if (t && t->active) return false;
    t = new_task(*m, "download", "server", true);
    t->total = have_model ? 0.0 : (m->size_mb + m->mmproj_mb) * 1e6;
    return true;
  });
  if (!taken) return said_error(download_running());
  // The previous task has ended; its thread may still be starting the model, which takes the lock.
  std::thread previous;
  {
    std::lock_guard l(threads_mutex_);
    previous = std::move(worker_);
  }
  if (previous.joinable()) previous.join();
  stop_ = false;
  std::lock_guard l(threads_mutex_);
  // closing_ is read under the mutex join_threads takes, so no worker can be added after the
  // destructor has collected the threads.
  if (!closing_) worker_ = std::thread([this, m] { download_worker(*m); });
  return Json{{"ok", true}};
}

// Runs on the worker thread: first the server, then the model's files, then the launch. Steps
// report trouble by throwing, and the handlers at the end turn that into a failed task, since an
// exception leaving a thread function would end the whole program.
void LocalLLM::download_worker(const CatalogEntry& m) {
  // The step of a failure carries the error's own code, so that the page words it inside its "Error: …".
  const auto fail = [&](const Said& error, const Said& stage, std::optional<Said> step = std::nullopt) {
    // The phase reached is noted down here, because the note() that follows replaces it with
    // "error".
    set_task([&](LlmTask& t) {
      t.error = error;
      t.stage = stage;
      t.at = t.phase;
    });
    note(step ? *step
              : Said{"llm_failed",
                     {{"error", error.en}, {"error_code", error.code}, {"error_args", error.args}},
                     "Error: " + error.en},
         "error");
  };
  try {
    if (!server_bin())
      opts_.simulate ? install_simulated() : install_server();
    else
      note({"llm_server_present", Json::object(), "llama.cpp server is already installed"});
    // start_locked looks for this phase to recognise that the launch belongs to this download and
    // should go on in the same task record.
    set_task([](LlmTask& t) { t.phase = "model"; });
    const std::string name(m.name);
    if (downloaded(m)) {
      note({"llm_model_present", {{"name", name}}, name + " is already downloaded"});
    } else {
      const std::string gb = fmt_fixed((m.size_mb + m.mmproj_mb) / 1000, 1);
      note({"llm_model_downloading",
            {{"name", name}, {"gb", gb}},
            "Downloading " + name + " from Hugging Face — " + gb + " GB"});
      const fs::path folder = opts_.dir / "models" / std::string(m.id);
      fs::create_directories(folder);
      // The hub publishes each file's size and SHA-256; without its listing, the catalogue's rounded
      // size is the only measure a file is held to.
      const std::map<std::string, HubFile> published = opts_.simulate ? std::map<std::string, HubFile>{}
                                                                        : hub_files(m);
      for (const auto& entry : {std::pair{m.mmproj, m.mmproj_mb}, std::pair{m.file, m.size_mb}}) {
        // Named copies: lambdas below capture them, which clang does not allow of structured bindings.
        const std::string_view file = entry.first;
        const double mb = entry.second;
        const fs::path dest = folder / std::string(file);
        std::error_code ec;
        // A file left from an earlier run is skipped, but its size goes into base so that the next
        // file's progress starts after it.
        if (fs::is_regular_file(dest, ec)) {
          const double size = static_cast<double>(fs::file_size(dest, ec));
          set_task([&](LlmTask& t) { t.base += size; });
          continue;
        }
        set_task([&](LlmTask& t) {
          t.stage = {"llm_stage_file",
                     {{"name", name}, {"file", std::string(file)}},
                     name + ": " + std::string(file)};
        });
        const std::string url = opts_.model_hub + "/" + std::string(m.repo) + "/resolve/main/" +
                                url_path_encode(std::string(file));
        const auto it = published.find(std::string(file));
        Expected want;
        // Without a published size, the catalogue's megabytes are turned into bytes (800 becomes
        // 800,000,000) and exact stays false, which makes fetch allow a tolerance. An empty digest
        // means no checksum is known for this file.
        want.size = it != published.end() ? it->second.size : static_cast<uint64_t>(mb * 1e6);
        want.exact = it != published.end();
        want.digest = it != published.end() && !it->second.sha256.empty() ? "sha256:" + it->second.sha256 : "";
        opts_.simulate ? fetch_simulated(dest, std::string(file), want.size) : fetch(url, dest, std::string(file), want);
      }
    }
    // The bar is set to full because rounded catalogue sizes may not add up to the bytes received.
    // The task turns inactive before the launch, so from here on cancel() no longer applies.
    set_task([](LlmTask& t) {
      t.stage = {"llm_stage_done", Json::object(), "done"};
      t.done = t.total;
      t.active = false;
    });
    note({"llm_model_downloaded", {{"name", name}}, name + " downloaded"});
    const Json started = [&] {
      // start_locked needs this lock held; it keeps the launch from overlapping with start() or
      // remove().
      std::lock_guard l(action_mutex_);
      return start_locked(m, true);
    }();
    // start_locked returns its failures instead of throwing them, so they are carried over into
    // the task by hand.
    if (started.contains("error")) {
      const Said error{text_of(get_or_null(started, "code")), get_or_null(started, "args"),
                       text_of(get_or_null(started, "error"))};
      set_task([&](LlmTask& t) { fail_task(t, error); });
    }
  } catch (const Cancelled&) {
    const Said cancelled{"llm_cancelled", Json::object(), "cancelled"};
    fail(cancelled, cancelled, Said{"llm_cancelled_step", Json::object(), "Cancelled"});
  } catch (const TaskError& e) {
    // TaskError is also a std::exception, so it has to be caught first; the general handler would
    // lose its code and arguments.
    fail(e.said, {"llm_stage_error", Json::object(), "error"});
  } catch (const std::exception& e) {
    // Failures without words of their own (a folder that cannot be made, …) show as they come.
    fail({"llm_error", {{"message", e.what()}}, e.what()}, {"llm_stage_error", Json::object(), "error"});
  }
  set_task([](LlmTask& t) { t.active = false; });
}

// Resets the per-file counters and returns the bytes finished before this file. The caller adds
// its own progress to that number: with a base of 30,000,000 and 5,000,000 bytes of the file, done
// is 35,000,000.
double LocalLLM::begin_file(const std::string& label, uint64_t expected) {
  return task_.with([&](std::optional<LlmTask>& t) {
    if (!t) return 0.0;
    t->file = label;
    t->fdone = 0;
    t->ftotal = static_cast<double>(expected);
    return t->base;
  });
}

std::map<std::string, HubFile> LocalLLM::hub_files(const CatalogEntry& m) {
  HttpRequest req;
  req.url = opts_.model_hub + "/api/models/" + std::string(m.repo) + "/tree/main";
  req.headers = {"User-Agent: Montra"};
  req.timeout = std::chrono::seconds(30);
  const HttpAnswer a = http_request(req);
  std::map<std::string, HubFile> files;
  if (a.ok() && a.status == 200) files = read_hub_listing(a.body);
  // A missing listing does not stop the download. An answer of 200 without usable entries lands
  // here too; the empty map then makes the caller fall back on the catalogue's sizes.
  if (files.empty()) {
    const std::string why = a.ok() ? "HTTP " + std::to_string(a.status) : a.error;
    note({"llm_hub_no_listing",
          {{"why", why}},
          "The model hub gave no file listing (" + why + "); checking sizes against the catalogue"});
  }
  return files;
}

void LocalLLM::fetch(const std::string& url, const fs::path& dest, const std::string& label, const Expected& want) {
  const uint64_t expected = want.size;
  const double base = begin_file(label, expected);
  const auto t0 = std::chrono::steady_clock::now();
  std::optional<uint64_t> first;
  ResumableDownloadOptions o;
  o.url = url;
  o.target = dest;
  o.headers = {"User-Agent: Montra"};
  o.timeout = std::chrono::seconds(60);
  // Only a published size is passed on as the size. The catalogue's rounded figure goes in as a
  // hint, and the check below gives it some room.
  if (want.exact && want.size > 0)
    o.size = want.size;
  else if (expected > 0)
    o.size_hint = expected;
  // The whole file is held to what is known of it before it takes its name, however it became whole
  // (a resumed part included).
  o.check = [&](const fs::path& part) -> std::optional<std::string> {
    // Returns nothing to accept the file, or the reason for refusing it. The 5% tolerance applies
    // to inexact sizes only: for 800,000,000 expected bytes, a difference of more than 40,000,000
    // is refused.
    std::error_code ec;
    const uint64_t size = fs::file_size(part, ec);
    if (!want.exact && expected > 0 &&
        std::abs(static_cast<double>(size) - static_cast<double>(expected)) > 0.05 * static_cast<double>(expected))
      return "got " + std::to_string(size) + " bytes, expected about " + std::to_string(expected);
    // Where no checksum is known, the size has to do. With digest_required this way out is closed,
    // and an empty digest still goes to the comparison.
    if (want.digest.empty() && !want.digest_required) return std::nullopt;
    note({"llm_checking", {{"file", label}}, "Checking " + label});
    const std::optional<std::string> sum = sha256_file_hex(part);
    if (!sum || !digest_matches(want.digest, *sum)) return "the SHA-256 is not the published one";
    return std::nullopt;
  };
  o.on_progress = [&](const DownloadProgress& p) {
    if (stop_) return false;
    // The first report may already include a resumed part, which must not count as speed. Resumed
    // at 500 MiB and standing at 600 MiB after 10 seconds, this gives 10 MiB/s, not 60. In the
    // first second no speed is set, as the time is too short to divide by.
    if (!first) first = p.done;
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    set_task([&](LlmTask& t) {
      t.fdone = static_cast<double>(p.done);
      t.ftotal = static_cast<double>(p.total.value_or(expected));
      t.done = base + static_cast<double>(p.done);
      if (secs >= 1) t.speed = round_half_even(static_cast<double>(p.done - *first) / MIB / secs, 1);
    });
    return true;
  };
  const ResumableDownloadResult r = download_resumable(o);
  using End = ResumableDownloadResult::End;
  if (r.end == End::Cancelled) throw Cancelled{};
  if (r.end == End::Incomplete)
    throw TaskError(
        {"llm_file_incomplete", {{"file", label}}, "the file " + label + " did not download completely"});
  if (r.end == End::Rejected)
    throw TaskError(want.refusal ? *want.refusal
                                 : Said{"llm_file_failed",
                                        {{"file", label}, {"why", r.error}},
                                        "the file " + label + " failed its check: " + r.error});
  if (r.end == End::Failed)
    throw TaskError({"llm_file_error", {{"file", label}, {"why", r.error}}, label + ": " + r.error});
  // The base moves on by the size the file really had, not the expected one, so an inexact
  // estimate does not shift the next file's progress.
  set_task([&](LlmTask& t) {
    t.base = base + static_cast<double>(r.size);
    t.done = base + static_cast<double>(r.size);
  });
}

void LocalLLM::fetch_simulated(const fs::path& dest, const std::string& label, uint64_t expected) {
  const double base = begin_file(label, expected);
  const double step_secs = std::chrono::duration<double>(opts_.sim_step).count();
  // Forty equal steps imitate a transfer: for 800,000,000 bytes, step 10 reports 200,000,000.
  // Sleeping on wake_ lets cancel() or the destructor cut a step short.
  for (int i = 1; i <= 40; ++i) {
    if (stop_) throw Cancelled{};
    {
      std::unique_lock l(wait_mutex_);
      wake_.wait_for(l, opts_.sim_step, [&] { return closing_ || stop_; });
    }
    // Tested again because the wait's result is not used: a step that ran out and a wake-up by
    // cancel() both arrive here.
    if (stop_) throw Cancelled{};
    const double fdone = static_cast<double>(expected) * i / 40;
    set_task([&](LlmTask& t) {
      t.fdone = fdone;
      t.done = base + fdone;
      if (i * step_secs >= 1) t.speed = round_half_even(fdone / MIB / (i * step_secs), 1);
    });
  }
  // A few bytes under the real name are enough for downloaded() to see the model as present.
  atomic_write(dest, "simulated");
  set_task([&](LlmTask& t) {
    t.base = base + static_cast<double>(expected);
    t.done = base + static_cast<double>(expected);
  });
}

// ---- The server build ----

void LocalLLM::look_for_build() {
  note({"llm_looking", Json::object(), "Looking for a llama.cpp server build…"}, "server");
  set_task([](LlmTask& t) {
    t.stage = {"llm_stage_looking", Json::object(), "llama.cpp server: looking for a build"};
  });
}

// Picks the release archive that fits this machine's backend, fetches and unpacks it, and finds
// the server inside. The state is written last, so an attempt that fails on the way does not
// record its server as installed.
void LocalLLM::install_server() {
  const SystemInfo si = probe(true);
  const Backend b = backend(si);
  look_for_build();
  HttpRequest req;
  req.url = opts_.code_host + "/repos/ggml-org/llama.cpp/releases?per_page=6";
  req.headers = {"Accept: application/vnd.github+json", "User-Agent: Montra"};
  req.timeout = std::chrono::seconds(30);
  const HttpAnswer listing = http_request(req);
  if (!listing.ok() || listing.status != 200) {
    const std::string why = !listing.ok() ? listing.error : "HTTP " + std::to_string(listing.status);
    throw TaskError(
        {"llm_no_listing", {{"why", why}}, "the list of llama.cpp builds is unavailable: " + why});
  }
  const std::optional<ServerAsset> asset = find_server_asset(listing.body, b.pattern);
  if (!asset)
    throw TaskError({"llm_no_build",
                     {{"pattern", b.pattern}},
                     "no ready-made llama.cpp build for this system (" + b.pattern + ")"});
  set_task([&](LlmTask& t) {
    // The archive's size is known only now, so it is added to a total that so far held the model
    // alone.
    t.total += static_cast<double>(asset->size);
    t.stage = server_stage(asset->build, b.name);
  });
  const std::string mb = std::to_string(static_cast<long long>(round_half_even(asset->size / 1e6)));
  note(server_download(asset->build, b.name, mb));
  const fs::path bin = opts_.dir / "bin";
  fs::create_directories(bin);
  const fs::path archive = bin / asset->name;
  // Nothing of the archive is unpacked, let alone run, unless it is the one the release published: it
  // does not even take its name otherwise.
  Expected want;
  want.size = asset->size;
  // A listed size of 0 is treated as unknown: fetch then makes no size check, and the digest alone
  // decides.
  want.exact = asset->size > 0;
  want.digest = asset->digest;
  want.digest_required = true;
  want.refusal = Said{"llm_archive_unverified",
                      {{"file", asset->name}},
                      "the llama.cpp server archive failed verification (" + asset->name + ")"};
  fetch(asset->url, archive, asset->name, want);

  std::error_code ec;
  const fs::path folder = bin / (asset->build + "-" + b.pattern);
  // Whatever an earlier attempt left under the same build name is cleared first, so old and new
  // files cannot mix.
  fs::remove_all(folder, ec);
  note({"llm_unpacking", Json::object(), "Unpacking the server"});
  const UnpackResult unpacked = unpack_archive(archive, folder);
  fs::remove(archive, ec);
  if (!unpacked.ok) {
    fs::remove_all(folder, ec);
    throw TaskError({"llm_unpack_failed",
                     {{"why", unpacked.error}},
                     "the llama.cpp archive did not unpack: " + unpacked.error});
  }
  std::optional<fs::path> server;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // is_regular_file follows symbolic links, so links need their own test to be left out.
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    const std::string name = it->path().filename().string();
    if (!server && name == "llama-server") server = it->path();
    // The programs need their execute bits. The test for a dot tells them from other files:
    // "llama-server" gets 0755, a name like "llama-notes.txt" does not.
    if (starts_with(name, "llama") && name.find('.') == std::string::npos)
      fs::permissions(it->path(), fs::perms(0755), fs::perm_options::replace, ec);
  }
  if (!server)
    throw TaskError({"llm_no_server_binary", Json::object(), "the llama.cpp archive has no llama-server"});
  save(Json{{"server_bin", server->string()}, {"server_build", asset->build}, {"server_backend", b.name}});
  note(server_installed(asset->build));
}

void LocalLLM::install_simulated() {
  const SystemInfo si = probe(true);
  const Backend b = backend(si);
  look_for_build();
  {
    std::unique_lock l(wait_mutex_);
    wake_.wait_for(l, std::chrono::seconds(1), [&] { return closing_ || stop_; });
  }
  if (stop_) throw Cancelled{};
  if (opts_.standin.empty())
    throw TaskError({"llm_no_standin", Json::object(), "no stand-in server for the simulation mode"});
  // The pretended 30 MB server is added to the total and counted as finished at once, so a model
  // of 800 MB starts at 30 of 830 MB.
  set_task([&](LlmTask& t) {
    t.total += 30e6;
    t.base += 30e6;
    t.done = t.base;
    t.stage = server_stage("b0000", b.name);
  });
  note(server_download("b0000", b.name, "30"));
  // The script ends in exec, so python3 takes over the shell's process and the pid recorded at
  // launch stays valid. The arguments are handed on whole, including the --port pair by which
  // server_process recognises the server.
  const fs::path script = opts_.dir / "bin" / "sim" / "llama-server";
  // The stand-in gets the real command line, so it serves the same model name and key.
  atomic_write(script,
               "#!/bin/sh\n# A stand-in for llama-server in the simulation mode.\nsleep 3\nexec python3 " +
                   shell_quote(opts_.standin.string()) + " \"$@\"\n");
  fs::permissions(script, fs::perms(0755), fs::perm_options::replace);
  save(Json{{"server_bin", script.string()}, {"server_build", "b0000"}, {"server_backend", b.name}});
  note(server_installed("b0000"));
}

// ---- The server process ----

Json LocalLLM::start(const std::string& id) {
  const CatalogEntry* m = catalog_entry(id);
  if (!m) return said_error(not_downloaded());
  std::lock_guard l(action_mutex_);
  return start_locked(*m, false);
}

// The caller must hold action_mutex_. Returning ok means only that the process was launched;
// whether the model loads is found out later by watch_ready and shown in the task.
Json LocalLLM::start_locked(const CatalogEntry& m, bool after_download) {
  if (!downloaded(m)) return said_error(not_downloaded());
  const std::optional<fs::path> bin = server_bin();
  if (!bin)
    return said_error({"llm_server_missing", Json::object(), "the llama.cpp server is not installed"});
  // running() also reports a server that is still loading, so asking twice for the same model does
  // not launch it twice.
  if (const auto run = running()) {
    if (text_of(get_or_null(*run, "model")) == m.id) return Json{{"ok", true}, {"already", true}};
    // stop() waits for the old server to go, which the port test right after this depends on.
    stop();
  }
  // Our server would not get the port, and whoever has it must not get the key.
  if (port_holder(opts_.port, 0) != PortHolder::Nobody) return said_error(port_taken(opts_.port));
  // The download's own record is continued only if it is still about this model and in its "model"
  // phase. Otherwise a new record replaces what was there.
  const bool continues = after_download && task_.with([&](const std::optional<LlmTask>& t) {
    return t && t->model == m.id && t->phase == "model";
  });
  if (!continues) task_.with([&](std::optional<LlmTask>& t) { t = new_task(m, "start", "start", false); });
  const std::string name(m.name);
  note({"llm_starting", {{"name", name}}, "Starting " + name}, "start");

  // The key is made once and then kept in the state, so it stays the same across restarts of the
  // server.
  std::string key = api_key();
  if (key.empty()) {
    key = random_token(18);
    save(Json{{"api_key", key}});
  }
  try {
    // The file has to be in place before the launch, since the server is given its path and not
    // the key.
    atomic_write_private(key_file(opts_.dir), key + "\n");
  } catch (const std::exception& e) {
    return said_error(start_failed(e.what()));
  }
  const fs::path folder = opts_.dir / "models" / std::string(m.id);
  ProcessOptions p;
  // "--port" and its number must stay neighbours, or server_process no longer recognises the
  // server. The alias makes it answer to the catalogue id, the same name that on_ready and
  // local_info hand out. The host keeps it reachable from this machine only.
  p.argv = {bin->string(),
            "-m",
            (folder / std::string(m.file)).string(),
            "--mmproj",
            (folder / std::string(m.mmproj)).string(),
            "--host",
            "127.0.0.1",
            "--port",
            std::to_string(opts_.port),
            "--alias",
            std::string(m.id),
            "-c",
            "16384",
            "-np",
            "1",
            "--jinja",
            "-fa",
            "on",
            "-ctk",
            "q8_0",
            "-ctv",
            "q8_0",
            "--api-key-file",
            key_file(opts_.dir).string()};
  // Fewer active than total parameters means a mixture-of-experts model. If it does not fit the
  // graphics processor entirely, its expert weights are kept in main memory.
  if (m.active < m.params && estimate(m, probe(false)).mode != "gpu") p.argv.push_back("--cpu-moe");
  const Json st = state();
  // Extra arguments from llm.json come last. Entries that are not text are written out as JSON, so
  // the number 32 becomes "32".
  for (const Json& a : array_or_empty(get_or_null(st, "server_args")))
    p.argv.push_back(a.is_string() ? a.get<std::string>() : dump_compact(a));
  p.cwd = bin->parent_path();
  p.output_file = opts_.dir / "server.log";
  // The build's shared libraries lie beside the server.
  const char* ld = std::getenv("LD_LIBRARY_PATH");
  // The server's folder goes in front of any existing value. The colon is added only when
  // something follows, because an empty entry would make the loader search the current directory.
  p.env_set["LD_LIBRARY_PATH"] = bin->parent_path().string() + (ld && *ld ? ":" + std::string(ld) : "");
  std::string why;
  const pid_t pid = spawn_detached(p, &why);
  if (pid <= 0) return said_error(start_failed(why));
  // Stored in the file rather than in memory, so that a later run of the program can still find
  // and stop this server.
  save(Json{{"pid", pid}, {"model", m.id}, {"started", now_seconds()}});
  if (opts_.log)
    opts_.log("Local model: starting " + name + " (pid " + std::to_string(pid) + ", port " +
              std::to_string(opts_.port) + ")");
  // A new generation makes watchers of earlier launches stop at their next test; the wake-up
  // spares them the rest of their pause.
  const long long generation = ++generation_;
  wake_.notify_all();
  std::lock_guard l(threads_mutex_);
  // The entry is captured by reference and has to live as long as the watcher.
  if (!closing_) watchers_.emplace_back([this, &m, generation, pid] { watch_ready(m, generation, pid); });
  return Json{{"ok", true}};
}

// Returns true when the watcher should give up, because of shutdown or a newer generation, and
// false when the time simply ran out.
bool LocalLLM::pause(std::chrono::milliseconds d, long long generation) {
  std::unique_lock l(wait_mutex_);
  return wake_.wait_for(l, d, [&] { return closing_ || generation_ != generation; });
}

// Follows one launch on its own thread, checking about once a second for up to 600 rounds. It
// leaves early when the launch is no longer current, when the process has died, or, once the
// server has been ready, when it ends or is replaced.
void LocalLLM::watch_ready(const CatalogEntry& m, long long generation, int pid) {
  // The task must still be about this model, or the notes would end up in another task's log.
  const auto ours = [&] {
    return !closing_ && generation_ == generation &&
           task_.with([&](const std::optional<LlmTask>& t) { return t && t->model == m.id; });
  };
  bool loading_noted = false;
  for (int i = 0; i < 600; ++i) {
    if (!ours()) return;
    if (!process_alive(pid)) {
      const std::string tail = log_tail(3);
      note({"llm_server_exited_log", {{"tail", tail}}, "The server exited: " + tail});
      // log_tail drops blank lines at the end, so an empty last line here means that the log had
      // nothing to say; then a general message is used.
      const std::vector<std::string> lines = split(tail, '\n');
      // The server's own last words say best why; they are its, not ours, and go as they are.
      const Said last = lines.empty() || trim(lines.back()).empty()
                            ? Said{"llm_server_exited", Json::object(), "the server exited"}
                            : Said{"llm_server_said", {{"line", trim(lines.back())}}, trim(lines.back())};
      set_task([&](LlmTask& t) { fail_task(t, last); });
      return;
    }
    if (health_of(pid) == "ok") {
      // The callback runs on this thread and finishes before the phase turns to "done", so whoever
      // sees "done" can count on it having been called.
      if (opts_.on_ready) opts_.on_ready(url(), std::string(m.id), api_key());
      note({"llm_ready", Json::object(), "Done: the model is running"}, "done");
      while (process_alive(pid) && !pause(std::chrono::seconds(1), generation)) {
      }
      return;
    }
    if (!loading_noted) {
      note({"llm_loading", Json::object(), "Loading the model into memory…"});
      loading_noted = true;
    }
    if (pause(std::chrono::seconds(1), generation)) return;
  }
  set_task([](LlmTask& t) {
    fail_task(t, {"llm_load_timeout", Json::object(), "the model did not load in 10 minutes"});
  });
}

std::optional<std::string> LocalLLM::health() { return health_of(stored_pid(state())); }

// Asks the server only after making sure that the pid is our server and that this very process
// holds the port. An empty result covers everything else: no process, another listener, no answer
// or an unexpected status.
std::optional<std::string> LocalLLM::health_of(int pid) {
  if (!server_process(pid, opts_.port) || port_holder(opts_.port, pid) != PortHolder::Process) return std::nullopt;
  HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(opts_.port) + "/health";
  req.timeout = std::chrono::milliseconds(1500);
  // The request is for this machine, where a configured proxy could not reach the server.
  req.use_proxy = false;
  req.headers = {"User-Agent: Montra"};
  const HttpAnswer a = http_request(req);
  if (!a.ok()) return std::nullopt;
  if (a.status == 200) return "ok";
  // llama.cpp answers 503 while the model is still loading. Codes from 201 to 399 are taken the
  // same way, while 404 or 500 count as no health at all.
  if (a.status == 503 || (a.status > 200 && a.status < 400)) return "loading";
  return std::nullopt;
}

std::optional<Json> LocalLLM::running() {
  const Json st = state();
  const int pid = stored_pid(st);
  if (pid <= 0 || !server_process(pid, opts_.port)) return std::nullopt;
  // Until the server listens, nobody does; once another program does, ours is not the one answering.
  const PortHolder holder = port_holder(opts_.port, pid);
  if (holder == PortHolder::Other) return std::nullopt;
  // A server that has started but does not listen yet is reported as running with both ready and
  // loading false.
  const std::optional<std::string> h = holder == PortHolder::Process ? health_of(pid) : std::nullopt;
  return Json{{"model", get_or_null(st, "model")},
              {"pid", pid},
              {"ready", h == "ok"},
              {"loading", h == "loading"},
              {"port", opts_.port},
              {"url", url()}};
}

std::optional<Json> LocalLLM::local_info() {
  const std::optional<Json> run = running();
  // The address and key are given out only once the server has answered as ready.
  if (!run || (*run)["ready"] != true) return std::nullopt;
  return Json{{"url", url()}, {"model", (*run)["model"]}, {"key", api_key()}};
}

bool LocalLLM::stop() {
  const int pid = stored_pid(state());
  if (pid > 0 && server_process(pid, opts_.port)) {
    // A negative pid addresses the whole process group, so children get the signal too; if that
    // fails, the process alone is signalled. The wait below lasts at most 100 times 50 ms, that is
    // 5 seconds.
    if (::kill(-pid, SIGTERM) != 0) ::kill(pid, SIGTERM);
    // The port is free for the next start only once the server has gone.
    for (int i = 0; i < 100 && process_alive(pid); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ++generation_;
  wake_.notify_all();
  // Only the pid is cleared. The model stays in the state, so status() still shows which one was
  // last chosen.
  save(Json{{"pid", nullptr}});
  return true;
}

bool LocalLLM::cancel() {
  const bool active = task_.with([](const std::optional<LlmTask>& t) { return t && t->active; });
  if (!active) return false;
  // This only raises the flag and wakes the worker. The worker itself throws Cancelled and closes
  // the task, so the task may still be active when this returns.
  stop_ = true;
  { std::lock_guard l(wait_mutex_); }
  wake_.notify_all();
  return true;
}

Json LocalLLM::remove(const std::string& id) {
  const CatalogEntry* m = catalog_entry(id);
  if (!m) return said_error(no_such_model());
  std::lock_guard l(action_mutex_);
  // The server is stopped before its model's files are deleted. An id that is not in the catalogue
  // has already been turned away, so it never becomes part of the path below.
  if (const auto run = running(); run && text_of(get_or_null(*run, "model")) == id) stop();
  std::error_code ec;
  fs::remove_all(opts_.dir / "models" / id, ec);
  if (text_of(get_or_null(state(), "model")) == id) save(Json{{"model", nullptr}});
  return Json{{"ok", true}};
}

std::string LocalLLM::log_tail(int n) {
  const fs::path path = opts_.dir / "server.log";
  std::string text = read_file(path).value_or("");
  // Only the last 8000 bytes are split into lines, so the first of them may be cut off at its
  // start.
  if (text.size() > 8000) text = text.substr(text.size() - 8000);
  std::vector<std::string> lines = split(text, '\n');
  while (!lines.empty() && trim(lines.back()).empty()) lines.pop_back();
  // With 10 lines and n = 3, this starts at index 7 and gives the last three. If there are no more
  // than n lines, it starts at 0 and gives them all.
  const size_t from =
      lines.size() > static_cast<size_t>(std::max(n, 0)) ? lines.size() - static_cast<size_t>(n) : 0;
  std::string out;
  for (size_t i = from; i < lines.size(); ++i) out += (i > from ? "\n" : "") + lines[i];
  return out;
}

}  // namespace montra
