#pragma once
// The server-wide state every request thread reads. The start-up fills the start fields before the
// first connection is accepted; the project-opening thread publishes components one by one and sets
// `ready` last (release). Request threads touch project components only after seeing `ready`
// (acquire), except `/api/ping`, which reads the library's scan progress through `lib`.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/said.h"
#include "desk/args.h"

namespace montra {

class BuiltinRender;
class Indexer;
class Jobs;
class LocalVision;
class Library;
class LocalLLM;
class Store;
class Studio;
class UiBridge;
class WhisperSpeech;

struct ServerState {
  DeskArgs args;
  int port = 0;
  std::string root;  // the project folder; "" before start-up sets it
  double tz = 0.0;
  double boot = 0.0;  // start time, seconds since the epoch
  Json code;          // the code stamp taken at start

  // Published while the project opens; `lib` as soon as the scan starts.
  std::atomic<std::shared_ptr<Library>> lib;
  std::string work;  // the service folder, set before `ready`
  // Published while the project opens, read only after `ready`.
  // Atomic as well: shutdown ends its running ffmpeg processes from the signal thread at any moment.
  std::atomic<std::shared_ptr<Jobs>> jobs;
  std::shared_ptr<Store> store;
  std::shared_ptr<UiBridge> ui;  // the window command queue
  std::shared_ptr<Studio> studio;
  std::shared_ptr<BuiltinRender> builtin;  // the built-in renderer
  std::shared_ptr<Indexer> index;          // the footage analysis
  std::shared_ptr<WhisperSpeech> speech;   // its speech recogniser
  std::shared_ptr<LocalVision> vision;     // its shot descriptions
  std::shared_ptr<LocalLLM> llm;           // the local model runtime

  std::atomic<bool> ready{false};

  // Set before the server serves. The in-place restart on a folder, given by the process shell; empty
  // when the desk runs without one (then nothing can restart it).
  std::function<void(const std::filesystem::path& root)> restart;
  // Whether an assistant run is going, which a restart must not cut off; empty means none can be. The
  // start-up asks the studio once the project is ready.
  std::function<bool()> assistant_busy;
  bool assistant_running() const { return assistant_busy && assistant_busy(); }

  void set_load_error(Said message) {
    std::lock_guard l(mutex_);
    load_error_ = std::move(message);
  }
  std::optional<Said> load_error() const {
    std::lock_guard l(mutex_);
    return load_error_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<Said> load_error_;
};

}  // namespace montra
