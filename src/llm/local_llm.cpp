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
  const std::vector<std::string> args = split(*cmdline, '\0');
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--port" && args[i + 1] == std::to_string(port)) return true;
  return false;
}

// A task's failure in both languages: the task's error is the Russian text, which the page reads as it
// reads the others; the line of the task's log has both.
struct TaskError : std::runtime_error {
  std::string en;
  TaskError(const std::string& ru, std::string en_text) : std::runtime_error(ru), en(std::move(en_text)) {}
};

// The file the server reads its access key from: in the user's own folder and readable by the user
// alone, because a key on the command line is readable by every account (ps).
fs::path key_file(const fs::path& dir) { return fs::absolute(dir / "server.key"); }

std::string port_taken_ru(int port) { return "порт " + std::to_string(port) + " занят другой программой"; }
std::string port_taken_en(int port) { return "port " + std::to_string(port) + " is taken by another program"; }

}  // namespace

LocalLLMOptions llm_options_from_env() {
  LocalLLMOptions o;
  o.dir = data_dir() / "llm";
  if (const auto port = decimal_text(env_or("MONTRA_LLM_PORT", "")); port && *port >= 1 && *port <= 65535)
    o.port = static_cast<int>(*port);
  o.simulate = !env_or("MONTRA_LLM_SIMULATE", "").empty();
  o.code_host = trim_slash(env_or("MONTRA_LLM_CODE_HOST", o.code_host));
  o.model_hub = trim_slash(env_or("MONTRA_LLM_MODEL_HUB", o.model_hub));
  if (!source_dir().empty()) o.standin = source_dir() / "tools" / "vision-standin";
  return o;
}

LocalLLM::LocalLLM(LocalLLMOptions options) : opts_(std::move(options)) {
  opts_.code_host = trim_slash(opts_.code_host);
  opts_.model_hub = trim_slash(opts_.model_hub);
  if (!opts_.probe) opts_.probe = [](const fs::path& dir) { return system_info(dir); };
  std::error_code ec;
  fs::create_directories(opts_.dir, ec);
}

LocalLLM::~LocalLLM() {
  closing_ = true;
  stop_ = true;
  { std::lock_guard l(wait_mutex_); }
  wake_.notify_all();
  join_threads();
}

void LocalLLM::join_threads() {
  std::thread worker;
  std::vector<std::thread> watchers;
  {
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
  Json st = try_read_json_file(opts_.dir / "llm.json").value_or(Json::object());
  return st.is_object() ? st : Json::object();
}

void LocalLLM::save(const Json& patch) {
  std::lock_guard l(state_mutex_);
  Json st = try_read_json_file(opts_.dir / "llm.json").value_or(Json::object());
  if (!st.is_object()) st = Json::object();
  for (const auto& [k, v] : patch.items()) st[k] = v;
  atomic_write_private(opts_.dir / "llm.json", dump_indent1(st));
}

std::string LocalLLM::api_key() { return text_of(get_or_null(state(), "api_key")); }

std::optional<fs::path> LocalLLM::server_bin() {
  const std::string bin = text_of(get_or_null(state(), "server_bin"));
  std::error_code ec;
  if (bin.empty() || !fs::is_regular_file(bin, ec)) return std::nullopt;
  return fs::path(bin);
}

bool LocalLLM::downloaded(const CatalogEntry& m) {
  const fs::path folder = opts_.dir / "models" / std::string(m.id);
  std::error_code ec;
  return fs::is_regular_file(folder / std::string(m.file), ec) &&
         fs::is_regular_file(folder / std::string(m.mmproj), ec);
}

SystemInfo LocalLLM::probe(bool refresh) {
  {
    auto p = probe_.lock();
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

void LocalLLM::set_task(const std::function<void(Json&)>& fn) {
  task_.with([&](std::optional<Json>& t) {
    if (t) fn(*t);
  });
}

void LocalLLM::note(const std::string& ru, const std::string& en, const std::string& phase) {
  set_task([&](Json& t) {
    const double t0 = number_or(get_or_null(t, "started"), now_seconds());
    Json& steps = t["log"];
    if (!steps.is_array()) steps = Json::array();
    steps.push_back(
        Json{{"t", round_half_even(now_seconds() - t0, 1)}, {"ru", ru}, {"en", en.empty() ? ru : en}});
    if (steps.size() > 60) steps.erase(steps.begin(), steps.begin() + static_cast<long>(steps.size() - 60));
    if (!phase.empty()) t["phase"] = phase;
  });
  if (opts_.log) opts_.log("Локальная модель: " + ru);
}

namespace {

Json new_task(const CatalogEntry& m, const std::string& kind, const std::string& phase, bool active) {
  return Json{{"active", active},
              {"kind", kind},
              {"model", m.id},
              {"name", m.name},
              {"stage", ""},
              {"phase", phase},
              {"at", nullptr},
              {"done", 0},
              {"base", 0},
              {"total", 0},
              {"file", ""},
              {"fdone", 0},
              {"ftotal", 0},
              {"speed", 0},
              {"error", nullptr},
              {"log", Json::array()},
              {"started", now_seconds()}};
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
  Json port_taken = nullptr;
  if (port_holder(opts_.port, run ? stored_pid(st) : 0) == PortHolder::Other)
    port_taken = Json{{"ru", port_taken_ru(opts_.port)}, {"en", port_taken_en(opts_.port)}};
  Json system = to_json(si);
  // The page also shows what the speed estimate assumed of each graphics processor.
  for (size_t i = 0; i < si.gpus.size(); ++i) system["gpus"][i]["bandwidth"] = bandwidth(si.gpus[i]);
  return Json{{"system", system},
              {"backend", backend(si).name},
              {"models", models},
              {"server", Json{{"installed", server_bin().has_value()},
                              {"build", get_or_null(st, "server_build")},
                              {"backend", get_or_null(st, "server_backend")}}},
              {"running", run ? *run : Json(nullptr)},
              {"port_taken", port_taken},
              {"active", get_or_null(st, "model")},
              {"task", task_.get().value_or(Json(nullptr))},
              {"frames", frames ? Json(*frames) : Json(nullptr)},
              {"port", opts_.port}};
}

// ---- Download ----

Json LocalLLM::download(const std::string& id) {
  const CatalogEntry* m = catalog_entry(id);
  if (!m) return Json{{"error", "нет такой модели"}};
  const auto busy = [&] {
    return task_.with([](const std::optional<Json>& t) { return t && truthy(get_or_null(*t, "active")); });
  };
  if (busy()) return Json{{"error", "уже идёт скачивание"}};
  const SystemInfo si = probe(true);
  const bool have_model = downloaded(*m);
  const double need = (have_model ? 0 : (m->size_mb + m->mmproj_mb) / 1000) + (server_bin() ? 0 : 0.2) + 0.5;
  if (si.disk_free < need)
    return Json{{"error", "Мало места на диске: нужно ≈" + fmt_fixed(need, 1) + " ГБ, свободно " +
                              fmt_fixed(si.disk_free, 1) + " ГБ (" + opts_.dir.string() + ")"}};
  const bool taken = task_.with([&](std::optional<Json>& t) {
    if (t && truthy(get_or_null(*t, "active"))) return false;
    t = new_task(*m, "download", "server", true);
    (*t)["total"] = have_model ? 0.0 : (m->size_mb + m->mmproj_mb) * 1e6;
    return true;
  });
  if (!taken) return Json{{"error", "уже идёт скачивание"}};
  // The previous task has ended; its thread may still be starting the model, which takes the lock.
  std::thread previous;
  {
    std::lock_guard l(threads_mutex_);
    previous = std::move(worker_);
  }
  if (previous.joinable()) previous.join();
  stop_ = false;
  std::lock_guard l(threads_mutex_);
  if (!closing_) worker_ = std::thread([this, m] { download_worker(*m); });
  return Json{{"ok", true}};
}

void LocalLLM::download_worker(const CatalogEntry& m) {
  const auto fail = [&](const std::string& error, const std::string& stage, const std::string& ru,
                        const std::string& en) {
    set_task([&](Json& t) {
      t["error"] = error;
      t["stage"] = stage;
      t["at"] = get_or_null(t, "phase");
    });
    note(ru, en, "error");
  };
  try {
    if (!server_bin())
      opts_.simulate ? install_simulated() : install_server();
    else
      note("Сервер llama.cpp уже установлен", "llama.cpp server is already installed");
    set_task([](Json& t) { t["phase"] = "model"; });
    const std::string name(m.name);
    if (downloaded(m)) {
      note(name + " уже скачана", name + " is already downloaded");
    } else {
      const std::string gb = fmt_fixed((m.size_mb + m.mmproj_mb) / 1000, 1);
      note("Скачиваю " + name + " с Hugging Face — " + gb + " ГБ",
           "Downloading " + name + " from Hugging Face — " + gb + " GB");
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
        if (fs::is_regular_file(dest, ec)) {
          const double size = static_cast<double>(fs::file_size(dest, ec));
          set_task([&](Json& t) { t["base"] = number_or(get_or_null(t, "base"), 0) + size; });
          continue;
        }
        set_task([&](Json& t) { t["stage"] = name + ": " + std::string(file); });
        const std::string url = opts_.model_hub + "/" + std::string(m.repo) + "/resolve/main/" +
                                url_path_encode(std::string(file));
        const auto it = published.find(std::string(file));
        Expected want;
        want.size = it != published.end() ? it->second.size : static_cast<uint64_t>(mb * 1e6);
        want.exact = it != published.end();
        want.digest = it != published.end() && !it->second.sha256.empty() ? "sha256:" + it->second.sha256 : "";
        opts_.simulate ? fetch_simulated(dest, std::string(file), want.size) : fetch(url, dest, std::string(file), want);
      }
    }
    set_task([](Json& t) {
      t["stage"] = "готово";
      t["done"] = get_or_null(t, "total");
      t["active"] = false;
    });
    note(name + " скачана", name + " downloaded");
    const Json started = [&] {
      std::lock_guard l(action_mutex_);
      return start_locked(m, true);
    }();
    if (started.contains("error")) {
      set_task([&](Json& t) {
        t["error"] = started["error"];
        t["at"] = get_or_null(t, "phase");
        t["phase"] = "error";
      });
    }
  } catch (const Cancelled&) {
    fail("отменено", "отменено", "Отменено", "Cancelled");
  } catch (const TaskError& e) {
    fail(e.what(), "ошибка", std::string("Ошибка: ") + e.what(), "Error: " + e.en);
  } catch (const std::exception& e) {
    fail(e.what(), "ошибка", std::string("Ошибка: ") + e.what(), std::string("Error: ") + e.what());
  }
  set_task([](Json& t) { t["active"] = false; });
}

double LocalLLM::begin_file(const std::string& label, uint64_t expected) {
  set_task([&](Json& t) {
    t["file"] = label;
    t["fdone"] = 0;
    t["ftotal"] = static_cast<double>(expected);
  });
  return task_.with([](std::optional<Json>& t) { return t ? number_or(get_or_null(*t, "base"), 0) : 0.0; });
}

std::map<std::string, HubFile> LocalLLM::hub_files(const CatalogEntry& m) {
  HttpRequest req;
  req.url = opts_.model_hub + "/api/models/" + std::string(m.repo) + "/tree/main";
  req.headers = {"User-Agent: Montra"};
  req.timeout = std::chrono::seconds(30);
  const HttpAnswer a = http_request(req);
  std::map<std::string, HubFile> files;
  if (a.ok() && a.status == 200) files = read_hub_listing(a.body);
  if (files.empty()) {
    const std::string why = a.ok() ? "HTTP " + std::to_string(a.status) : a.error;
    note("Хаб моделей не дал список файлов (" + why + "), сверяю размеры с каталогом",
         "The model hub gave no file listing (" + why + "); checking sizes against the catalogue");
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
  if (want.exact && want.size > 0)
    o.size = want.size;
  else if (expected > 0)
    o.size_hint = expected;
  // The whole file is held to what is known of it before it takes its name, however it became whole
  // (a resumed part included).
  o.check = [&](const fs::path& part) -> std::optional<std::string> {
    std::error_code ec;
    const uint64_t size = fs::file_size(part, ec);
    if (!want.exact && expected > 0 &&
        std::abs(static_cast<double>(size) - static_cast<double>(expected)) > 0.05 * static_cast<double>(expected))
      return "got " + std::to_string(size) + " bytes, expected about " + std::to_string(expected);
    if (want.digest.empty() && !want.digest_required) return std::nullopt;
    note("Проверяю " + label, "Checking " + label);
    const std::optional<std::string> sum = sha256_file_hex(part);
    if (!sum || !digest_matches(want.digest, *sum)) return "the SHA-256 is not the published one";
    return std::nullopt;
  };
  o.on_progress = [&](const DownloadProgress& p) {
    if (stop_) return false;
    if (!first) first = p.done;
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    set_task([&](Json& t) {
      t["fdone"] = static_cast<double>(p.done);
      t["ftotal"] = static_cast<double>(p.total.value_or(expected));
      t["done"] = base + static_cast<double>(p.done);
      if (secs >= 1) t["speed"] = round_half_even(static_cast<double>(p.done - *first) / MIB / secs, 1);
    });
    return true;
  };
  const ResumableDownloadResult r = download_resumable(o);
  using End = ResumableDownloadResult::End;
  if (r.end == End::Cancelled) throw Cancelled{};
  if (r.end == End::Incomplete) throw std::runtime_error("файл " + label + " скачался не полностью");
  if (r.end == End::Rejected)
    throw !want.refusal.empty() ? TaskError(want.refusal, want.refusal_en)
                                : TaskError("файл " + label + " не прошёл проверку: " + r.error,
                                            "the file " + label + " failed its check: " + r.error);
  if (r.end == End::Failed) throw std::runtime_error(label + ": " + r.error);
  set_task([&](Json& t) {
    t["base"] = base + static_cast<double>(r.size);
    t["done"] = base + static_cast<double>(r.size);
  });
}

void LocalLLM::fetch_simulated(const fs::path& dest, const std::string& label, uint64_t expected) {
  const double base = begin_file(label, expected);
  const double step_secs = std::chrono::duration<double>(opts_.sim_step).count();
  for (int i = 1; i <= 40; ++i) {
    if (stop_) throw Cancelled{};
    {
      std::unique_lock l(wait_mutex_);
      wake_.wait_for(l, opts_.sim_step, [&] { return closing_ || stop_; });
    }
    if (stop_) throw Cancelled{};
    const double fdone = static_cast<double>(expected) * i / 40;
    set_task([&](Json& t) {
      t["fdone"] = fdone;
      t["done"] = base + fdone;
      if (i * step_secs >= 1) t["speed"] = round_half_even(fdone / MIB / (i * step_secs), 1);
    });
  }
  atomic_write(dest, "simulated");
  set_task([&](Json& t) {
    t["base"] = base + static_cast<double>(expected);
    t["done"] = base + static_cast<double>(expected);
  });
}

// ---- The server build ----

void LocalLLM::install_server() {
  const SystemInfo si = probe(true);
  const Backend b = backend(si);
  note("Ищу готовую сборку сервера llama.cpp…", "Looking for a llama.cpp server build…", "server");
  set_task([](Json& t) { t["stage"] = "сервер llama.cpp: ищу сборку"; });
  HttpRequest req;
  req.url = opts_.code_host + "/repos/ggml-org/llama.cpp/releases?per_page=6";
  req.headers = {"Accept: application/vnd.github+json", "User-Agent: Montra"};
  req.timeout = std::chrono::seconds(30);
  const HttpAnswer listing = http_request(req);
  if (!listing.ok()) throw std::runtime_error("список сборок llama.cpp недоступен: " + listing.error);
  if (listing.status != 200)
    throw std::runtime_error("список сборок llama.cpp недоступен: HTTP " + std::to_string(listing.status));
  const std::optional<ServerAsset> asset = find_server_asset(listing.body, b.pattern);
  if (!asset) throw std::runtime_error("нет готовой сборки llama.cpp для этой системы (" + b.pattern + ")");
  set_task([&](Json& t) {
    t["total"] = number_or(get_or_null(t, "total"), 0) + static_cast<double>(asset->size);
    t["stage"] = "сервер llama.cpp " + asset->build + " (" + b.name + ")";
  });
  const std::string mb = std::to_string(static_cast<long long>(round_half_even(asset->size / 1e6)));
  note("Скачиваю llama.cpp " + asset->build + " (" + b.name + ") — " + mb + " МБ",
       "Downloading llama.cpp " + asset->build + " (" + b.name + ") — " + mb + " MB");
  const fs::path bin = opts_.dir / "bin";
  fs::create_directories(bin);
  const fs::path archive = bin / asset->name;
  // Nothing of the archive is unpacked, let alone run, unless it is the one the release published: it
  // does not even take its name otherwise.
  Expected want;
  want.size = asset->size;
  want.exact = asset->size > 0;
  want.digest = asset->digest;
  want.digest_required = true;
  want.refusal = "архив сервера llama.cpp не прошёл проверку подлинности (" + asset->name + ")";
  want.refusal_en = "the llama.cpp server archive failed verification (" + asset->name + ")";
  fetch(asset->url, archive, asset->name, want);

  std::error_code ec;
  const fs::path folder = bin / (asset->build + "-" + b.pattern);
  fs::remove_all(folder, ec);
  note("Распаковываю сервер", "Unpacking the server");
  const UnpackResult unpacked = unpack_archive(archive, folder);
  fs::remove(archive, ec);
  if (!unpacked.ok) {
    fs::remove_all(folder, ec);
    throw TaskError("архив llama.cpp не распаковался: " + unpacked.error,
                    "the llama.cpp archive did not unpack: " + unpacked.error);
  }
  std::optional<fs::path> server;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    const std::string name = it->path().filename().string();
    if (!server && name == "llama-server") server = it->path();
    if (starts_with(name, "llama") && name.find('.') == std::string::npos)
      fs::permissions(it->path(), fs::perms(0755), fs::perm_options::replace, ec);
  }
  if (!server) throw std::runtime_error("в архиве llama.cpp нет llama-server");
  save(Json{{"server_bin", server->string()}, {"server_build", asset->build}, {"server_backend", b.name}});
  note("Сервер llama.cpp " + asset->build + " установлен", "llama.cpp " + asset->build + " server installed");
}

void LocalLLM::install_simulated() {
  const SystemInfo si = probe(true);
  const Backend b = backend(si);
  note("Ищу готовую сборку сервера llama.cpp…", "Looking for a llama.cpp server build…", "server");
  set_task([](Json& t) { t["stage"] = "сервер llama.cpp: ищу сборку"; });
  {
    std::unique_lock l(wait_mutex_);
    wake_.wait_for(l, std::chrono::seconds(1), [&] { return closing_ || stop_; });
  }
  if (stop_) throw Cancelled{};
  if (opts_.standin.empty()) throw std::runtime_error("нет заменителя сервера для режима имитации");
  set_task([&](Json& t) {
    t["total"] = number_or(get_or_null(t, "total"), 0) + 30e6;
    t["base"] = number_or(get_or_null(t, "base"), 0) + 30e6;
    t["done"] = get_or_null(t, "base");
    t["stage"] = "сервер llama.cpp b0000 (" + b.name + ")";
  });
  note("Скачиваю llama.cpp b0000 (" + b.name + ") — 30 МБ",
       "Downloading llama.cpp b0000 (" + b.name + ") — 30 MB");
  const fs::path script = opts_.dir / "bin" / "sim" / "llama-server";
  // The stand-in gets the real command line, so it serves the same model name and key.
  atomic_write(script,
               "#!/bin/sh\n# A stand-in for llama-server in the simulation mode.\nsleep 3\nexec python3 " +
                   shell_quote(opts_.standin.string()) + " \"$@\"\n");
  fs::permissions(script, fs::perms(0755), fs::perm_options::replace);
  save(Json{{"server_bin", script.string()}, {"server_build", "b0000"}, {"server_backend", b.name}});
  note("Сервер llama.cpp b0000 установлен", "llama.cpp b0000 server installed");
}

// ---- The server process ----

Json LocalLLM::start(const std::string& id) {
  const CatalogEntry* m = catalog_entry(id);
  if (!m) return Json{{"error", "модель не скачана"}};
  std::lock_guard l(action_mutex_);
  return start_locked(*m, false);
}

Json LocalLLM::start_locked(const CatalogEntry& m, bool after_download) {
  if (!downloaded(m)) return Json{{"error", "модель не скачана"}};
  const std::optional<fs::path> bin = server_bin();
  if (!bin) return Json{{"error", "сервер llama.cpp не установлен"}};
  if (const auto run = running()) {
    if (text_of(get_or_null(*run, "model")) == m.id) return Json{{"ok", true}, {"already", true}};
    stop();
  }
  // Our server would not get the port, and whoever has it must not get the key.
  if (port_holder(opts_.port, 0) != PortHolder::Nobody) return Json{{"error", port_taken_ru(opts_.port)}};
  const bool continues = after_download && task_.with([&](const std::optional<Json>& t) {
    return t && text_of(get_or_null(*t, "model")) == m.id && text_of(get_or_null(*t, "phase")) == "model";
  });
  if (!continues) task_.with([&](std::optional<Json>& t) { t = new_task(m, "start", "start", false); });
  const std::string name(m.name);
  note("Запускаю " + name, "Starting " + name, "start");

  std::string key = api_key();
  if (key.empty()) {
    key = random_token(18);
    save(Json{{"api_key", key}});
  }
  try {
    atomic_write_private(key_file(opts_.dir), key + "\n");
  } catch (const std::exception& e) {
    return Json{{"error", std::string("сервер llama.cpp не запустился: ") + e.what()}};
  }
  const fs::path folder = opts_.dir / "models" / std::string(m.id);
  ProcessOptions p;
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
  if (m.active < m.params && estimate(m, probe(false)).mode != "gpu") p.argv.push_back("--cpu-moe");
  const Json st = state();
  for (const Json& a : array_or_empty(get_or_null(st, "server_args")))
    p.argv.push_back(a.is_string() ? a.get<std::string>() : dump_compact(a));
  p.cwd = bin->parent_path();
  p.output_file = opts_.dir / "server.log";
  // The build's shared libraries lie beside the server.
  const char* ld = std::getenv("LD_LIBRARY_PATH");
  p.env_set["LD_LIBRARY_PATH"] = bin->parent_path().string() + (ld && *ld ? ":" + std::string(ld) : "");
  std::string why;
  const pid_t pid = spawn_detached(p, &why);
  if (pid <= 0) return Json{{"error", "сервер llama.cpp не запустился: " + why}};
  save(Json{{"pid", pid}, {"model", m.id}, {"started", now_seconds()}});
  if (opts_.log)
    opts_.log("Локальная модель: запускаю " + name + " (pid " + std::to_string(pid) + ", порт " +
              std::to_string(opts_.port) + ")");
  const long long generation = ++generation_;
  wake_.notify_all();
  std::lock_guard l(threads_mutex_);
  if (!closing_) watchers_.emplace_back([this, &m, generation, pid] { watch_ready(m, generation, pid); });
  return Json{{"ok", true}};
}

bool LocalLLM::pause(std::chrono::milliseconds d, long long generation) {
  std::unique_lock l(wait_mutex_);
  return wake_.wait_for(l, d, [&] { return closing_ || generation_ != generation; });
}

void LocalLLM::watch_ready(const CatalogEntry& m, long long generation, int pid) {
  const auto ours = [&] {
    return !closing_ && generation_ == generation && task_.with([&](const std::optional<Json>& t) {
      return t && text_of(get_or_null(*t, "model")) == m.id;
    });
  };
  bool loading_noted = false;
  for (int i = 0; i < 600; ++i) {
    if (!ours()) return;
    if (!process_alive(pid)) {
      const std::string tail = log_tail(3);
      note("Сервер завершился: " + tail, "The server exited: " + tail);
      const std::vector<std::string> lines = split(tail, '\n');
      const std::string last =
          lines.empty() || trim(lines.back()).empty() ? "сервер завершился" : trim(lines.back());
      set_task([&](Json& t) {
        t["error"] = last;
        t["at"] = get_or_null(t, "phase");
        t["phase"] = "error";
      });
      return;
    }
    if (health_of(pid) == "ok") {
      if (opts_.on_ready) opts_.on_ready(url(), std::string(m.id), api_key());
      note("Готово: модель работает", "Done: the model is running", "done");
      while (process_alive(pid) && !pause(std::chrono::seconds(1), generation)) {
      }
      return;
    }
    if (!loading_noted) {
      note("Загружаю модель в память…", "Loading the model into memory…");
      loading_noted = true;
    }
    if (pause(std::chrono::seconds(1), generation)) return;
  }
  set_task([](Json& t) {
    t["error"] = "модель не загрузилась за 10 минут";
    t["at"] = get_or_null(t, "phase");
    t["phase"] = "error";
  });
}

std::optional<std::string> LocalLLM::health() { return health_of(stored_pid(state())); }

std::optional<std::string> LocalLLM::health_of(int pid) {
  if (!server_process(pid, opts_.port) || port_holder(opts_.port, pid) != PortHolder::Process) return std::nullopt;
  HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(opts_.port) + "/health";
  req.timeout = std::chrono::milliseconds(1500);
  req.use_proxy = false;
  req.headers = {"User-Agent: Montra"};
  const HttpAnswer a = http_request(req);
  if (!a.ok()) return std::nullopt;
  if (a.status == 200) return "ok";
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
  if (!run || (*run)["ready"] != true) return std::nullopt;
  return Json{{"url", url()}, {"model", (*run)["model"]}, {"key", api_key()}};
}

bool LocalLLM::stop() {
  const int pid = stored_pid(state());
  if (pid > 0 && server_process(pid, opts_.port)) {
    if (::kill(-pid, SIGTERM) != 0) ::kill(pid, SIGTERM);
    // The port is free for the next start only once the server has gone.
    for (int i = 0; i < 100 && process_alive(pid); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ++generation_;
  wake_.notify_all();
  save(Json{{"pid", nullptr}});
  return true;
}

bool LocalLLM::cancel() {
  const bool active =
      task_.with([](const std::optional<Json>& t) { return t && truthy(get_or_null(*t, "active")); });
  if (!active) return false;
  stop_ = true;
  { std::lock_guard l(wait_mutex_); }
  wake_.notify_all();
  return true;
}

Json LocalLLM::remove(const std::string& id) {
  const CatalogEntry* m = catalog_entry(id);
  if (!m) return Json{{"error", "нет такой модели"}};
  std::lock_guard l(action_mutex_);
  if (const auto run = running(); run && text_of(get_or_null(*run, "model")) == id) stop();
  std::error_code ec;
  fs::remove_all(opts_.dir / "models" / id, ec);
  if (text_of(get_or_null(state(), "model")) == id) save(Json{{"model", nullptr}});
  return Json{{"ok", true}};
}

std::string LocalLLM::log_tail(int n) {
  const fs::path path = opts_.dir / "server.log";
  std::string text = read_file(path).value_or("");
  if (text.size() > 8000) text = text.substr(text.size() - 8000);
  std::vector<std::string> lines = split(text, '\n');
  while (!lines.empty() && trim(lines.back()).empty()) lines.pop_back();
  const size_t from =
      lines.size() > static_cast<size_t>(std::max(n, 0)) ? lines.size() - static_cast<size_t>(n) : 0;
  std::string out;
  for (size_t i = from; i < lines.size(); ++i) out += (i > from ? "\n" : "") + lines[i];
  return out;
}

}  // namespace montra
