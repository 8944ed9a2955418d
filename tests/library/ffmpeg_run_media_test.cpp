// The ffmpeg run service against the real ffmpeg: how a run ends, what it reports and what the log
// lists, progress, and cancel groups.

#include "library/ffmpeg_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"
#include "fixtures/temp_dir.h"
#include "library/ffmpeg_log.h"

namespace montra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using End = FfmpegRunResult::End;

// ffmpeg reading a generated picture for `seconds` (in real time with `-re`), writing nothing.
std::vector<std::string> testsrc(double seconds, bool realtime = false) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-progress", "pipe:1"};
  if (realtime) argv.push_back("-re");
  for (std::string a : {std::string("-f"), std::string("lavfi"), std::string("-i"),
                        "testsrc=size=32x32:rate=25:duration=" + std::to_string(seconds), std::string("-f"),
                        std::string("null"), std::string("-")})
    argv.push_back(std::move(a));
  return argv;
}

TEST(FfmpegRun, EndsAndLogEntries) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::chrono::milliseconds timeout;
    End end;
    bool exited;            // the exit status is ffmpeg's own (else -1)
    const char* err_has;    // in the last error line ("" for none)
  };
  const Case cases[] = {
      {"ok", testsrc(0.2), 0ms, End::Ok, true, ""},
      {"failed", {"ffmpeg", "-nostdin", "-v", "error", "-i", "/nonexistent/in.mp4", "-f", "null", "-"}, 0ms,
       End::Failed, true, "No such file"},
      {"timed out", testsrc(30, true), 300ms, End::TimedOut, false, ""},
      {"not started", {"/nonexistent/ffmpeg", "-version"}, 0ms, End::FailedToStart, false, ""},
  };
  for (const Case& c : cases) {
    FfmpegLog log;
    FfmpegRunOptions o;
    o.argv = c.argv;
    o.timeout = c.timeout;
    o.log = &log;
    o.log_kind = "proxy";
    o.log_label = c.name;
    const FfmpegRunResult r = run_ffmpeg(o);
    EXPECT_EQ(r.end, c.end) << c.name << ": " << r.err << r.error;
    EXPECT_EQ(r.ok(), c.end == End::Ok) << c.name;
    if (c.exited) {
      EXPECT_EQ(r.exit_code == 0, c.end == End::Ok) << c.name;
    } else {
      EXPECT_EQ(r.exit_code, -1) << c.name;
    }
    EXPECT_NE(r.last_error_line().find(c.err_has), std::string::npos) << c.name << ": " << r.err;
    if (c.end == End::FailedToStart) {
      EXPECT_FALSE(r.error.empty()) << c.name;
    }

    // One entry, closed in the log's convention: the exit status, or -1 for any other end; the error
    // tail only for a run that did not succeed.
    const Json entries = log.since(0)["entries"];
    ASSERT_EQ(entries.size(), 1u) << c.name;
    EXPECT_EQ(entries[0]["label"], c.name);
    EXPECT_EQ(entries[0]["rc"], r.exit_code) << c.name;
    EXPECT_FALSE(entries[0]["dur"].is_null()) << c.name;
    if (c.end == End::Ok) {
      EXPECT_EQ(entries[0]["err"], "");
    }
    if (*c.err_has) {
      EXPECT_NE(entries[0]["err"].get<std::string>().find(c.err_has), std::string::npos);
    }
  }
}

TEST(FfmpegRun, ProgressInSecondsOfOutput) {
  FfmpegLog log;
  std::vector<double> seen;
  FfmpegRunOptions o;
  o.argv = testsrc(2);
  o.log = &log;
  o.on_progress = [&](double s) { seen.push_back(s); };
  const FfmpegRunResult r = run_ffmpeg(o);
  ASSERT_TRUE(r.ok()) << r.err;
  ASSERT_FALSE(seen.empty());
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i], seen[i - 1]);
  EXPECT_NEAR(seen.back(), 2.0, 0.1);
  EXPECT_TRUE(r.out.empty());                            // stdout was the progress report
  EXPECT_TRUE(log.since(0)["entries"].empty());  // no log kind: not listed
}

TEST(FfmpegRun, CapturesOutputWhenAsked) {
  FfmpegRunOptions o;
  o.argv = {"ffmpeg", "-nostdin", "-v",     "error",  "-f",  "lavfi", "-i", "testsrc=size=32x32:rate=25",
            "-frames:v", "1",    "-f", "rawvideo", "-pix_fmt", "rgb24", "-"};
  o.capture_stdout = true;
  const FfmpegRunResult r = run_ffmpeg(o);
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(r.out.size(), 32u * 32u * 3u);
}

TEST(FfmpegRun, CancelGroupEndsItsRunsAndRefusesNewOnes) {
  test::TempDir work;
  FfmpegLog log;
  CancelGroup group;
  std::atomic<bool> running{false};
  FfmpegRunOptions o;
  o.argv = testsrc(30, true);
  o.log = &log;
  o.log_kind = "render";
  o.owner = work.path();
  o.cancel = &group;
  o.on_progress = [&](double) { running = true; };

  std::vector<FfmpegRunResult> results(2);
  std::vector<std::thread> threads;
  for (auto& r : results) threads.emplace_back([&o, &r] { r = run_ffmpeg(o); });
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!(running && processes_with_env(FFMPEG_OWNER_ENV, work.path().string()).size() == 2) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  // Both runs carry the service folder they work for.
  ASSERT_EQ(processes_with_env(FFMPEG_OWNER_ENV, work.path().string()).size(), 2u);

  const auto asked = std::chrono::steady_clock::now();
  group.cancel();
  EXPECT_TRUE(group.cancelled());
  // cancel() returns once the children are gone.
  EXPECT_TRUE(processes_with_env(FFMPEG_OWNER_ENV, work.path().string()).empty());
  for (auto& t : threads) t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
  for (const auto& r : results) {
    EXPECT_EQ(r.end, End::Cancelled);
    EXPECT_EQ(r.exit_code, -1);
  }

  // Refused from now on, and not listed.
  o.argv = testsrc(0.2);
  o.on_progress = {};
  EXPECT_EQ(run_ffmpeg(o).end, End::Cancelled);
  Json entries = log.since(0)["entries"];
  ASSERT_EQ(entries.size(), 2u);
  for (const Json& e : entries) EXPECT_EQ(e["rc"], -1);

  group.reset();
  EXPECT_EQ(run_ffmpeg(o).end, End::Ok);
}

}  // namespace
}  // namespace montra
