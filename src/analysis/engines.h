#pragma once
// The analysis's speech and vision stages on their engines: the recogniser script under a Python that
// can load faster-whisper, and a vision model behind an OpenAI-compatible server, both set in
// `ml.json`. Each writes its results into the items' analysis records through the indexer it is
// attached to once that exists.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "analysis/indexer.h"
#include "analysis/speech.h"
#include "analysis/vision.h"
#include "core/guarded.h"

namespace montra {

struct EngineOptions {
  std::filesystem::path config_dir;  // ml.json and the speech environment
  std::filesystem::path script;      // the recogniser script (data/montra_whisper.py)
  std::filesystem::path work;        // the service folder (transcripts/)
  std::function<void(const std::string&)> log;
};

class WhisperSpeech : public SpeechEngine {
 public:
  explicit WhisperSpeech(EngineOptions options);
  // Where results go; until then `transcribe` refuses.
  void attach(Indexer* index) { index_ = index; }

  bool available() override;
  void transcribe(const std::vector<const Item*>& items, StageRun& run) override;
  // {ok, python, model, device, install}.
  Json report(bool refresh) override;
  // Starts building the speech environment: {"ok": true} or {"error"}.
  Json install() { return installer_.start(); }

 private:
  std::optional<std::filesystem::path> python();
  EngineOptions opts_;
  WhisperPython finder_;
  SpeechInstaller installer_;
  Indexer* index_ = nullptr;
};

class LocalVision : public VisionEngine {
 public:
  explicit LocalVision(EngineOptions options);
  void attach(Indexer* index) { index_ = index; }

  Json check(bool force) override;
  bool current(const Json& vision) const override;
  void describe(const Item& item, int max_frames, StageRun& run) override;
  // Forgets the last check (the settings changed).
  void forget();
  // Asked before anything (the key, frames) goes to the configured address: a reason means nothing is
  // sent there. The desk withholds the local model's port while our server does not hold it. Set once,
  // before the engine is used.
  using Withhold = std::function<std::optional<std::string>(const std::string& url)>;
  void withhold(Withhold fn) { withhold_ = std::move(fn); }

 private:
  std::optional<std::string> withheld(const Json& settings) const;

  EngineOptions opts_;
  Withhold withhold_;
  Guarded<std::optional<Json>> checked_;
  Indexer* index_ = nullptr;
};

}  // namespace montra
