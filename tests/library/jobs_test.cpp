// Preview jobs on real clips with the real ffmpeg: order, frame rates, direct play, the watcher,
// failures and stopping.

#include "library/jobs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/fs.h"
#include "fixtures/footage.h"
#include "fixtures/jpeg_writer.h"
#include "fixtures/temp_dir.h"
#include "library/ffmpeg_log.h"
#include "library/metadata.h"
#include "library/previews.h"

namespace montra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::ffmpeg;
using test::fixture_footage;

// Waits for a condition, polling; false when the deadline passed first.
bool await(const std::function<bool()>& done, std::chrono::seconds limit = 90s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Clips made once for the whole suite; each test copies the ones it needs into its own project.
class JobsOnFootage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    store_ = new test::TempDir;
    const fs::path s = store_->path();
    fs::copy_file(fixture_footage() / "plain.mp4", s / "plain.mp4");  // plays directly
    fs::copy_file(fixture_footage() / "plain.mkv", s / "plain.mkv");  // 25 fps, needs a proxy
    ffmpeg({"-i", (fixture_footage() / "ntsc.mp4").string(), "-c", "copy", (s / "ntsc.mkv").string()});
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=60000/1001:duration=1", "-c:v", "libx264",
            "-preset", "ultrafast", "-pix_fmt", "yuv420p", (s / "fast.mkv").string()});
    // An hour at one frame per second codes in a moment, but its proxy at 30 fps takes long enough to
    // be caught running.
    ffmpeg({"-f", "lavfi", "-i", "color=c=gray:size=32x18:rate=1:duration=3600", "-c:v", "libx264", "-preset",
            "ultrafast", "-pix_fmt", "yuv420p", (s / "long.mkv").string()});
    // A real picture with an EXIF block that says "turn right by 90 degrees".
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=1:duration=1", "-frames:v", "1",
            (s / "plain.jpg").string()});
    std::string jpeg = read_file_or_throw(s / "plain.jpg");
    test::JpegSpec spec;
    spec.orientation = 6;
    std::string tiff = test::tiff_bytes(spec);
    std::string app1 = "\xFF\xE1";
    size_t len = 2 + 6 + tiff.size();
    app1 += static_cast<char>(len >> 8);
    app1 += static_cast<char>(len & 0xFF);
    app1 += std::string("Exif\0\0", 6) + tiff;
    test::write_text(s / "turned.jpg", jpeg.substr(0, 2) + app1 + jpeg.substr(2));
    test::write_text(s / "broken.mkv", std::string(4096, 'x'));  // no video at all
  }
  static void TearDownTestSuite() {
    delete store_;
    store_ = nullptr;
  }

  // A project folder holding copies of the named clips, scanned.
  Library& project(std::initializer_list<const char*> clips) {
    for (const char* c : clips) fs::copy_file(store_->path() / c, dir_ / "footage" / c);
    lib_ = std::make_unique<Library>(dir_ / "footage", dir_ / "service");
    lib_->scan();
    return *lib_;
  }
  void SetUp() override { fs::create_directories(dir_ / "footage"); }

  const Item& item(const char* id) const {
    const Item* it = lib_->find_by_id(id);
    if (!it) throw std::runtime_error(std::string("no item ") + id);
    return *it;
  }

  // Every job ended and nothing is queued.
  static bool idle(const Jobs& jobs, const Library& lib, std::initializer_list<JobKind> kinds) {
    if (jobs.summary()["queue"] != 0) return false;
    for (const auto& key : lib.order())
      for (JobKind k : kinds) {
        std::string s = jobs.state(k, key);
        if (s == "queued" || s == "running") return false;
      }
    return true;
  }

  static inline test::TempDir* store_ = nullptr;
  test::TempDir dir_;
  std::unique_ptr<Library> lib_;
};

struct Ended {
  std::mutex mu;
  std::vector<std::string> list;  // "{kind} {id}" in the order the jobs ended
  std::function<void(JobKind, const std::string&, bool)> hook(const Library& lib) {
    return [this, &lib](JobKind kind, const std::string& key, bool ok) {
      std::lock_guard lock(mu);
      list.push_back(std::string(job_kind_name(kind)) + " " + lib.find(key)->id + (ok ? "" : " failed"));
    };
  }
  std::vector<std::string> copy() {
    std::lock_guard lock(mu);
    return list;
  }
};

TEST_F(JobsOnFootage, ThumbnailsFirstAndTheBumpedClipJumpsAhead) {
  Library& lib = project({"plain.mp4", "plain.mkv", "ntsc.mkv", "turned.jpg"});
  FfmpegLog log;
  Ended ended;
  Jobs::Options opts;
  opts.start_threads = false;  // fill the whole queue before the one worker looks at it
  opts.log = &log;
  opts.on_end = ended.hook(lib);
  Jobs jobs(lib, 1, 90, false, opts);

  jobs.enqueue_all();
  EXPECT_EQ(jobs.summary(), Json::parse(R"({"ver":0,"thumbs":[0,4],"proxies":[0,2],"sprites":[0,3],
                                            "running":{},"queue":7})"));
  jobs.bump(item("plain.mkv").key);
  jobs.bump(item("plain.mp4").key);  // plays directly: only its thumbnail jumps ahead
  EXPECT_EQ(jobs.summary()["queue"], 10);
  EXPECT_EQ(jobs.proxy_state(item("plain.mkv").key), "queued");

  jobs.start();
  ASSERT_TRUE(await([&] {
    return ended.copy().size() == 9 && idle(jobs, lib, {JobKind::Thumb, JobKind::Proxy, JobKind::Sprite});
  })) << ::testing::PrintToString(ended.copy());
  EXPECT_THAT(ended.copy(),
              ::testing::ElementsAre(
                  // bumped: thumbnails at 0, the proxy at 1
                  "thumb plain.mkv", "thumb plain.mp4", "proxy plain.mkv",
                  // the remaining thumbnails at 10 (the bumped ones' second entries are dropped)
                  "thumb ntsc.mkv", "thumb turned.jpg",
                  // the sprite cut from the fresh proxy at 15, then the next proxy at 30
                  "sprite plain.mkv", "proxy ntsc.mkv", "sprite ntsc.mkv",
                  // the sprite of the clip that plays directly at 40
                  "sprite plain.mp4"));
  EXPECT_EQ(jobs.summary(), Json::parse(R"({"ver":9,"thumbs":[4,4],"proxies":[2,2],"sprites":[3,3],
                                            "running":{},"queue":0})"));
  EXPECT_EQ(jobs.proxy_state(item("plain.mkv").key), "done");
  EXPECT_EQ(jobs.state(JobKind::Thumb, item("turned.jpg").key), "done");
  for (const char* sub : {"thumbs", "sprites", "proxies"})
    for (const auto& name : files_in(lib.work() / sub))
      EXPECT_EQ(name.find(".part"), std::string::npos) << name;

  // The proxy runs are listed with their command, in the order they ran.
  Json entries = log.since(0)["entries"];
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["label"], "plain.mkv");
  EXPECT_EQ(entries[1]["label"], "ntsc.mkv");
  EXPECT_EQ(entries[0]["kind"], "proxy");
  EXPECT_EQ(entries[0]["rc"], 0);
  EXPECT_THAT(entries[0]["cmd"].get<std::string>(),
              ::testing::StartsWith("ffmpeg -nostdin -y -v error -progress pipe:1 -i "));

  // Nothing is missing any more: a second pass queues nothing that runs.
  jobs.enqueue_all();
  EXPECT_EQ(jobs.summary()["queue"], 0);
}

TEST_F(JobsOnFootage, ProxiesKeepAtMostThirtyFramesPerSecond) {
  Library& lib = project({"fast.mkv", "ntsc.mkv", "plain.mkv"});
  FfmpegLog log;
  Jobs::Options opts;
  opts.log = &log;
  Jobs jobs(lib, 2, 90, false, opts);
  jobs.enqueue_all();
  ASSERT_TRUE(await([&] {
    return jobs.summary()["proxies"] == Json::array({3, 3}) &&
           idle(jobs, lib, {JobKind::Proxy, JobKind::Sprite});
  }));

  const struct {
    const char* id;
    double fps;
  } cases[] = {{"fast.mkv", 30.0}, {"ntsc.mkv", 29.97}, {"plain.mkv", 25.0}};
  for (const auto& c : cases) {
    Json probe = probe_video(lib.proxy(item(c.id).key));
    EXPECT_EQ(probe["fps"], c.fps) << c.id;
    EXPECT_EQ(probe["vcodec"], "h264") << c.id;
    EXPECT_EQ(probe["w"], 160) << c.id;  // fitted into the 160-pixel box of a 90-pixel proxy height
    EXPECT_EQ(probe["h"], 90) << c.id;
  }
  EXPECT_EQ(probe_video(lib.proxy(item("plain.mkv").key))["audio"], true);
  EXPECT_EQ(probe_video(lib.proxy(item("fast.mkv").key))["audio"], false);
}

TEST_F(JobsOnFootage, VideosWithoutProxyGetTheirSpriteFromTheFile) {
  const struct {
    const char* clip;
    bool no_proxy;
  } cases[] = {{"plain.mp4", false}, {"plain.mkv", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clip);
    test::TempDir dir;
    fs::copy_file(store_->path() / c.clip, dir / c.clip);
    Library lib(dir.path(), dir / "service");
    lib.scan();
    const Item& it = *lib.find_by_id(c.clip);
    Jobs jobs(lib, 1, 90, c.no_proxy);
    EXPECT_FALSE(jobs.needs_proxy(it));
    jobs.enqueue_all();
    jobs.bump(it.key);
    ASSERT_TRUE(await([&] {
      return fs::exists(lib.sprite(it.key)) && idle(jobs, lib, {JobKind::Thumb, JobKind::Sprite});
    }));
    EXPECT_EQ(jobs.proxy_state(it.key), "");
    EXPECT_THAT(files_in(lib.work() / "proxies"), ::testing::IsEmpty());
    EXPECT_EQ(lib.public_record(it, &jobs)["proxy"], "direct");
    EXPECT_EQ(jobs.summary()["proxies"], Json::array({0, 0}));
    // Ten frames of 160×90 fitted into 180×180, side by side.
    EXPECT_EQ(probe_video(lib.sprite(it.key))["w"], 1800);
  }
}

TEST_F(JobsOnFootage, PhotoThumbnailIsTurnedUpright) {
  Library& lib = project({"turned.jpg"});
  const Item& photo = item("turned.jpg");
  ASSERT_EQ(photo.orient, 6);
  Jobs jobs(lib, 1);
  jobs.enqueue_all();
  ASSERT_TRUE(await([&] { return jobs.state(JobKind::Thumb, photo.key) == "done"; }));
  Json thumb = probe_video(lib.thumb(photo.key));
  EXPECT_EQ(thumb["h"], 360);
  EXPECT_LT(thumb["w"].get<int>(), 360);
}

TEST_F(JobsOnFootage, WatcherRemakesDeletedPreviews) {
  Library& lib = project({"plain.mp4", "turned.jpg"});
  Jobs::Options opts;
  opts.watch_interval = 100ms;
  Jobs jobs(lib, 1, 90, false, opts);
  jobs.enqueue_all();
  auto all_there = [&] {
    Json s = jobs.summary();
    return s["thumbs"] == Json::array({2, 2}) && s["sprites"] == Json::array({1, 1});
  };
  ASSERT_TRUE(await(all_there));
  uint64_t ver = lib.ver();

  fs::remove_all(lib.work() / "thumbs");
  fs::remove(lib.sprite(item("plain.mp4").key));
  EXPECT_EQ(jobs.summary()["thumbs"], Json::array({0, 2}));
  ASSERT_TRUE(await(all_there));
  EXPECT_GE(lib.ver(), ver + 3);
}

TEST_F(JobsOnFootage, FailedJobsLeaveNothingBehind) {
  Library& lib = project({"broken.mkv", "plain.mp4"});
  const Item& broken = item("broken.mkv");
  FfmpegLog log;
  Jobs::Options opts;
  opts.log = &log;
  opts.watch_interval = 50ms;
  Jobs jobs(lib, 1, 90, false, opts);
  ASSERT_TRUE(jobs.needs_proxy(broken));
  jobs.enqueue_all();
  ASSERT_TRUE(await([&] {
    return idle(jobs, lib, {JobKind::Thumb, JobKind::Proxy, JobKind::Sprite}) &&
           jobs.state(JobKind::Sprite, item("plain.mp4").key) == "done";
  }));

  EXPECT_EQ(jobs.state(JobKind::Thumb, broken.key), "error");
  EXPECT_EQ(jobs.proxy_state(broken.key), "error");
  EXPECT_EQ(jobs.state(JobKind::Sprite, broken.key), "");  // waits for a proxy that never came
  EXPECT_EQ(lib.public_record(broken, &jobs)["proxy"], "error");
  for (const char* sub : {"thumbs", "sprites", "proxies"})
    for (const auto& name : files_in(lib.work() / sub))
      EXPECT_EQ(name.find(broken.key), std::string::npos) << sub << "/" << name;
  EXPECT_EQ(jobs.summary()["thumbs"], Json::array({1, 2}));

  Json entries = log.since(0)["entries"];
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["label"], "broken.mkv");
  EXPECT_NE(entries[0]["rc"], 0);
  EXPECT_NE(entries[0]["err"], "");

  // Asking again (the clip is shown) runs the failed jobs again.
  uint64_t ver = lib.ver();
  jobs.bump(broken.key);
  ASSERT_TRUE(await([&] { return lib.ver() == ver + 2 && jobs.proxy_state(broken.key) == "error"; }));
  EXPECT_EQ(log.since(0)["entries"].size(), 2u);
  EXPECT_EQ(jobs.state(JobKind::Thumb, broken.key), "error");
}

TEST_F(JobsOnFootage, StopEndsTheRunningProxy) {
  Library& lib = project({"long.mkv"});
  const Item& clip = item("long.mkv");
  FfmpegLog log;
  Jobs::Options opts;
  opts.log = &log;
  auto jobs = std::make_unique<Jobs>(lib, 1, 90, false, opts);
  jobs->put(JobKind::Proxy, clip.key);
  // The percent shows up while the proxy is made.
  ASSERT_TRUE(await([&] { return jobs->summary()["running"].contains(clip.key); }));
  int pct = jobs->summary()["running"].value(clip.key, -1);
  EXPECT_GE(pct, 0);
  EXPECT_LE(pct, 99);

  jobs->stop();
  EXPECT_EQ(jobs->proxy_state(clip.key), "error");
  EXPECT_THAT(files_in(lib.work() / "proxies"), ::testing::IsEmpty());
  Json entry = log.since(0)["entries"][0];
  EXPECT_NE(entry["rc"], 0);
  EXPECT_FALSE(entry["rc"].is_null());

  // Nothing starts after the stop.
  jobs->put(JobKind::Thumb, clip.key);
  jobs.reset();
  EXPECT_FALSE(fs::exists(lib.thumb(clip.key)));
}

TEST_F(JobsOnFootage, FrameGrabberGivesJpegBytes) {
  auto frame = ffmpeg_frame(store_->path() / "plain.mp4", 1.0, 64);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->substr(0, 2), "\xFF\xD8");
  EXPECT_TRUE(ffmpeg_frame(store_->path() / "turned.jpg", std::nullopt).has_value());
  EXPECT_FALSE(ffmpeg_frame(store_->path() / "broken.mkv", 0.5).has_value());
  EXPECT_FALSE(ffmpeg_frame(store_->path() / "missing.mp4", std::nullopt).has_value());
}

}  // namespace
}  // namespace montra
