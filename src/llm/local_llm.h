#pragma once
// `LocalLLM`, the local model runtime: installs a llama.cpp server build, downloads a catalogue model
// with resumption, starts the server as a process that outlives the desk, watches it become ready and
// stops it. Its files live in the `llm` folder of the per-user data folder: `llm.json` (the state,
// holding the server's access key, so readable by the user alone), `server.log`, `bin/` and `models/`.
//
// One task (a download or a start) runs at a time on a background thread; its record is read by the
// page through `status`. When the server answers its health check, `on_ready` gets the API address,
// the model id and the key.
//
// The server is ours only while its recorded process lives, is a model server for this port, and alone
// listens on the port (llm/port.h): another account may listen there whenever ours does not, so with no
// recorded process, or one that does not hold the port, nothing is sent there at all — neither the key
// nor the user's words, not even a health check. The server gets its key from a file in the llm folder
// that only the user can read (`server.key`), never on its command line. A model file takes its name
// only at the size, and with the SHA-256, the model hub publishes for it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/guarded.h"
#include "core/json.h"
#include "core/said.h"
#include "llm/hardware.h"
#include "llm/install.h"

namespace montra {

struct LocalLLMOptions {
  std::filesystem::path dir;  // the llm folder
  int port = 8792;            // MONTRA_LLM_PORT
  bool simulate = false;      // MONTRA_LLM_SIMULATE: nothing is fetched, a stand-in server is started
  // Where the release listing and the model files come from (settable so that tests serve them).
  std::string code_host = "https://api.github.com";  // MONTRA_LLM_CODE_HOST
  std::string model_hub = "https://huggingface.co";  // MONTRA_LLM_MODEL_HUB
  // The development stand-in server the simulation mode starts (a script of the source tree).
  std::filesystem::path standin;
  std::chrono::milliseconds sim_step{120};  // one of the 40 steps of a simulated download
  std::function<void(const std::string&)> log;
  std::function<void(const std::string& url, const std::string& model, const std::string& key)> on_ready;
  // The hardware probe of the llm folder; tests give their own machine.
  std::function<SystemInfo(const std::filesystem::path&)> probe;
};

// The options from the environment: the folder under data_dir(), the port, the simulation switch and
// the two base addresses.
LocalLLMOptions llm_options_from_env();

// The current task (a download or a start) as the page follows it. Everything the page shows of it is
// a code with arguments (core/said.h); the English words ride along for the log and outside clients.
struct LlmTask {
  bool active = false;
  std::string kind;                      // "download" or "start"
  std::string model, name;               // the catalogue id and the model's name
  Said stage;                            // what runs now
  std::string phase;                     // "server", "model", "start", "done" or "error"
  std::optional<std::string> at;         // the phase a failure happened in
  double done = 0, base = 0, total = 0;  // bytes: fetched, of files finished, to fetch
  std::string file;                      // the file being fetched
  double fdone = 0, ftotal = 0;          // its bytes
  double speed = 0;                      // MiB/s
  std::optional<Said> error;
  struct Step {
    double t = 0;  // seconds since the task started
    Said said;
  };
  std::vector<Step> log;  // the last 60 steps
  double started = 0;     // epoch seconds

  // {active, kind, model, name, stage, stage_code, stage_args, phase, at, done, base, total, file, fdone,
  // ftotal, speed, error (+ error_code, error_args, or null), log: [{t, text, text_code, text_args}],
  // started}.
  Json to_json() const;
};

class LocalLLM {
 public:
  // Creates the llm folder. Any thread.
  explicit LocalLLM(LocalLLMOptions options);
  // Cancels a running task and ends the background threads; a running server keeps running.
  ~LocalLLM();
  LocalLLM(const LocalLLM&) = delete;
  LocalLLM& operator=(const LocalLLM&) = delete;

  // The status answer: {system, backend, models, server, running, port_taken, active, task, frames,
  // port}, `port_taken` being the words (with `port_taken_code` "llm_port_taken" and `port_taken_args`
  // {port}) when another program listens on the model port, else null. The
  // hardware probe is cached for 30 s unless `refresh`. Any thread.
  Json status(std::optional<long long> frames, bool refresh);
  // Installs the server when needed, downloads the model and starts it, on a background thread:
  // {"ok": true} or an error answer {"error", "code", "args"} (core/said.h). Any thread.
  Json download(const std::string& id);
  // {"ok": true}, {"ok": true, "already": true} or an error answer. Any thread.
  Json start(const std::string& id);
  // Ends the recorded server (its process group) and forgets its pid. Any thread.
  bool stop();
  // Asks an active task to stop before its next chunk; false when none is active. Any thread.
  bool cancel();
  // Stops the model when it runs and removes its files: {"ok": true} or an error answer. Any thread.
  Json remove(const std::string& id);
  // {model, pid, ready, loading, port, url} of our live server, or nothing. Any thread.
  std::optional<Json> running();
  // "ok", "loading" or nothing, of our server; another listener on the port is not asked. Any thread.
  std::optional<std::string> health();
  // The endpoint of a running model that is ready: {url, model, key}; nothing otherwise. Any thread.
  std::optional<Json> local_info();
  std::string api_key();
  std::optional<std::filesystem::path> server_bin();
  bool downloaded(const CatalogEntry& m);
  // The last `n` lines of the last 8000 bytes of server.log.
  std::string log_tail(int n = 20);
  // The stored state (llm.json), for tests and the page.
  Json state();
  const std::filesystem::path& dir() const { return opts_.dir; }
  int port() const { return opts_.port; }
  std::string url() const;

 private:
  struct Cancelled {};
  SystemInfo probe(bool refresh);
  void save(const Json& patch);
  // A step of the task's log (and a line of the desk's log), moving to `phase` when given.
  void note(const Said& said, const std::string& phase = "");
  // fn(task) under the lock, when there is a task.
  void set_task(const std::function<void(LlmTask&)>& fn);
  Json start_locked(const CatalogEntry& m, bool after_download);
  void download_worker(const CatalogEntry& m);
  // The first step of installing the server, in both ways of installing it.
  void look_for_build();
  void install_server();
  void install_simulated();
  // What a fetched file must be to take its name.
  struct Expected {
    uint64_t size = 0;             // bytes: published when `exact`, else the catalogue's (within 5 %)
    bool exact = false;
    std::string digest;            // "sha256:…" as published; "" when none is
    bool digest_required = false;  // no published digest refuses the file
    std::optional<Said> refusal;   // the error of a refused file; none for the usual one
  };
  // The model hub's listing of the model's repository, by path; empty when it cannot be read.
  std::map<std::string, HubFile> hub_files(const CatalogEntry& m);
  void fetch(const std::string& url, const std::filesystem::path& dest, const std::string& label,
             const Expected& want);
  void fetch_simulated(const std::filesystem::path& dest, const std::string& label, uint64_t expected);
  // Puts the file about to be fetched in the task record; the bytes done before it.
  double begin_file(const std::string& label, uint64_t expected);
  void watch_ready(const CatalogEntry& m, long long generation, int pid);
  // The health of the server `pid`, asked only when it is ours.
  std::optional<std::string> health_of(int pid);
  // Waits up to `d`, waking early when the manager closes or the start generation moves on.
  bool pause(std::chrono::milliseconds d, long long generation);
  void join_threads();

  LocalLLMOptions opts_;
  std::mutex state_mutex_;   // llm.json
  std::mutex action_mutex_;  // start, stop and delete one at a time
  struct Probe {
    std::optional<SystemInfo> info;
    std::chrono::steady_clock::time_point at;
  };
  Guarded<Probe> probe_;
  Guarded<std::optional<LlmTask>> task_;  // the record without the stop flag
  std::atomic<bool> stop_{false};
  std::mutex wait_mutex_;
  std::condition_variable wake_;
  std::atomic<bool> closing_{false};
  std::atomic<long long> generation_{0};
  std::mutex threads_mutex_;
  std::thread worker_;
  std::vector<std::thread> watchers_;
};

}  // namespace montra
