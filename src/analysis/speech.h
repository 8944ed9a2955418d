#pragma once
// Speech recognition around faster-whisper, which runs under a Python interpreter of its own: finding an
// interpreter that can load it, installing one into a virtual environment of the program's, and running
// the recogniser's script over a batch of clips with its line protocol.

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/guarded.h"
#include "core/json.h"

namespace montra {

// The speech environment the program makes: `ml-venv` in the per-user configuration folder.
std::filesystem::path speech_venv(const std::filesystem::path& config_dir);
std::filesystem::path venv_python(const std::filesystem::path& venv);

// Finds the interpreter that can import faster_whisper, trying the candidates in order (missing files
// are passed over). Each candidate's import test (at most 60 s) is remembered until `forget()`.
class WhisperPython {
 public:
  std::optional<std::filesystem::path> find(const std::vector<std::filesystem::path>& candidates);
  void forget();

 private:
  struct Tests {
    std::map<std::string, bool> known;
    int generation = 0;  // moved on by forget(), so a test begun before it is not remembered after it
  };
  Guarded<Tests> tested_;
};

// Builds the speech environment in the background: the venv, an up-to-date pip, then faster-whisper
// (with NVIDIA's libraries when `nvidia-smi` is on the search path). State: {active, ok, error, tail},
// where `tail` is the step being run or its last output line (its last 160 characters).
class SpeechInstaller {
 public:
  explicit SpeechInstaller(std::filesystem::path config_dir, std::function<void(const std::string&)> log = {},
                           std::function<void()> on_success = {});
  ~SpeechInstaller();
  // {"ok": true} when the install began, else {"error"} in the interface language.
  Json start();
  // The install state, or null when none was ever started.
  Json state() const;

 private:
  void run(std::filesystem::path base);
  std::filesystem::path config_dir_;
  std::function<void(const std::string&)> log_;
  std::function<void()> on_success_;
  Guarded<Json> state_;
  std::thread thread_;
};

// One clip for the recogniser: the library key, the footage file, the transcript to write.
struct SpeechJob {
  std::string key;
  std::filesystem::path src, out;
};

struct SpeechBatchOptions {
  std::filesystem::path python, script;
  std::string model = "small", device = "auto";
  std::vector<SpeechJob> jobs;
  std::function<void(const std::string& key)> on_start;
  std::function<void(const std::string& device, const std::string& model)> on_device;
  std::function<void(const std::string& key, const std::string& lang, int segments)> on_done;
  std::function<void(const std::string& file, const std::string& error)> on_error;
  std::function<bool()> stopped;  // polled; true ends the script and the batch without an error
};

struct SpeechBatchResult {
  bool ok = false;
  bool stopped = false;
  std::string error;  // when the script ended badly: the last lines of its error output, or its exit code
};

// Runs the script over the jobs and reports its lines as they come.
SpeechBatchResult run_speech_batch(const SpeechBatchOptions& options);

}  // namespace montra
