// Speech recognition around the recogniser: the real install (a virtual environment and pip) of a
// stand-in faster-whisper built as a wheel and served from a local folder, finding the interpreter
// that loads it, and the real script's batch with its line protocol, a crash and a stop.

#include "analysis/speech.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <thread>

#include "core/fs.h"
#include "core/process.h"
#include "fixtures/footage.h"
#include "fixtures/temp_dir.h"

namespace montra {
namespace {

namespace fs = std::filesystem;

const fs::path SCRIPT = fs::path(MONTRA_TEST_SOURCE_DIR) / "data" / "montra_whisper.py";

// One environment with the stand-in installed, made once for the whole suite by the real installer.
class Speech : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir;
    const fs::path wheels = dir_->path() / "wheels";
    ProcessOptions w;
    w.argv = {"python3", MONTRA_TEST_SOURCE_DIR "/tools/faster-whisper-standin/build_wheel.py",
              wheels.string()};
    w.timeout = std::chrono::minutes(3);
    const ProcessResult built = run_process(w);
    // A failure here must fail every test (gtest would only skip them), so it is kept for them to report.
    setup_error_ = new std::string(built.ok() ? "" : "the stand-in wheel was not built: " + built.err);
    // pip looks in that folder only: nothing is downloaded.
    ::setenv("PIP_NO_INDEX", "1", 1);
    ::setenv("PIP_FIND_LINKS", wheels.c_str(), 1);
    ::setenv("PIP_DISABLE_PIP_VERSION_CHECK", "1", 1);
    installer_ = new SpeechInstaller(dir_->path() / "config");
    install_answer_ = new Json(installer_->start());
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (installer_->state().value("active", false) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  void SetUp() override { ASSERT_TRUE(setup_error_->empty()) << *setup_error_; }
  static void TearDownTestSuite() {
    delete setup_error_;
    delete installer_;
    delete install_answer_;
    delete dir_;
  }
  static fs::path python() { return venv_python(speech_venv(dir_->path() / "config")); }

  static test::TempDir* dir_;
  static SpeechInstaller* installer_;
  static Json* install_answer_;
  static std::string* setup_error_;
};
std::string* Speech::setup_error_ = nullptr;
test::TempDir* Speech::dir_ = nullptr;
SpeechInstaller* Speech::installer_ = nullptr;
Json* Speech::install_answer_ = nullptr;

TEST_F(Speech, TheInstallMakesAnEnvironmentThatLoadsTheRecogniser) {
  EXPECT_EQ(*install_answer_, Json({{"ok", true}}));
  const Json st = installer_->state();
  EXPECT_EQ(st["ok"], true) << st.dump();
  EXPECT_EQ(st["active"], false);
  EXPECT_EQ(st["tail"], "done");
  EXPECT_TRUE(st["error"].is_null());

  WhisperPython finder;
  const fs::path missing = dir_->path() / "no" / "python";
  // The system's own interpreter lacks the module and is passed over; the environment's is found.
  auto found = finder.find({missing, "/usr/bin/python3", python()});
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, python());
  EXPECT_FALSE(finder.find({missing, "/usr/bin/python3"}).has_value());
}

TEST_F(Speech, TheScriptTranscribesEachClipAndReportsAsItGoes) {
  const fs::path clip = dir_->path() / "talk.mp4";
  test::ffmpeg({"-f", "lavfi", "-i",
                "aevalsrc='if(between(t,1,2)+between(t,3.5,4.5),0.3*sin(2*PI*440*t),0)':s=16000:d=6", "-f",
                "lavfi", "-i", "color=c=blue:s=160x90:d=6", "-shortest", "-c:v", "libx264", "-c:a", "aac",
                clip.string()});
  std::vector<std::string> events;
  SpeechBatchOptions o;
  o.python = python();
  o.script = SCRIPT;
  o.jobs = {{"k1", clip, dir_->path() / "transcripts" / "talk.json"},
            {"k2", dir_->path() / "gone.mp4", dir_->path() / "transcripts" / "gone.json"}};
  o.on_start = [&](const std::string& k) { events.push_back("start " + k); };
  o.on_device = [&](const std::string& d, const std::string& m) {
    events.push_back("device " + d + " " + m);
  };
  o.on_done = [&](const std::string& k, const std::string& lang, int n) {
    events.push_back("done " + k + " " + lang + " " + std::to_string(n));
  };
  o.on_error = [&](const std::string& file, const std::string&) {
    events.push_back("error " + fs::path(file).filename().string());
  };
  const SpeechBatchResult r = run_speech_batch(o);
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(events, (std::vector<std::string>{"device cpu small", "start k1", "done k1 en 2", "start k2",
                                              "error gone.mp4"}));
  const Json transcript = read_json_file(dir_->path() / "transcripts" / "talk.json");
  ASSERT_EQ(transcript["segments"].size(), 2u);
  EXPECT_EQ(transcript["segments"][1]["start"], 3.5);
  EXPECT_EQ(transcript["segments"][1]["text"], "speech 2 at 3.5 s");
}

TEST_F(Speech, ACrashEndsTheBatchWithItsLastWordsAndAStopEndsItQuietly) {
  const fs::path crash = dir_->path() / "crash.py", hang = dir_->path() / "hang.py";
  atomic_write(crash,
               "import sys\nprint('{\"start\": \"k1\"}', "
               "flush=True)\nsys.stderr.write('one\\ntwo\\nthree\\nfour: out of memory\\n')\nsys.exit(3)\n");
  atomic_write(hang, "import time\nprint('{\"start\": \"k1\"}', flush=True)\ntime.sleep(600)\n");
  SpeechBatchOptions o;
  o.python = python();
  o.jobs = {{"k1", "/nowhere.mp4", dir_->path() / "t.json"}};
  o.script = crash;
  const SpeechBatchResult crashed = run_speech_batch(o);
  EXPECT_FALSE(crashed.ok);
  EXPECT_EQ(crashed.error, "two\nthree\nfour: out of memory");

  bool started = false;
  o.script = hang;
  o.on_start = [&](const std::string&) { started = true; };
  o.stopped = [&] { return started; };
  const SpeechBatchResult stopped = run_speech_batch(o);
  EXPECT_TRUE(stopped.ok);
  EXPECT_TRUE(stopped.stopped);
  EXPECT_TRUE(stopped.error.empty());
}

}  // namespace
}  // namespace montra
