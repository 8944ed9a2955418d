// Proxies from the cameras' low-resolution copies, on clips made by ffmpeg: a 4K HEVC GoPro clip with
// its H.264 copy, a DJI pair whose copy has no sound, a copy of another length and one whose key frames
// lie 4 s apart.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "core/fs.h"
#include "core/process.h"
#include "core/text.h"
#include "fixtures/footage.h"
#include "fixtures/temp_dir.h"
#include "library/companion.h"
#include "library/ffmpeg_log.h"
#include "library/jobs.h"
#include "library/metadata.h"

namespace montra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ffmpeg;

bool await(const std::function<bool()>& done, std::chrono::seconds limit = 180s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

ProcessResult run(std::vector<std::string> argv) {
  ProcessOptions o;
  o.argv = std::move(argv);
  o.timeout = std::chrono::seconds(120);
  return run_process(o);
}

std::string probe(const fs::path& file, const std::string& entries, const std::string& streams) {
  return trim(run({"ffprobe", "-v", "error", "-select_streams", streams, "-show_entries", entries, "-of",
                   "csv=p=0", file.string()})
                  .out);
}

// The checksum of a file's video packets: equal for a stream copied unchanged.
std::string video_packets_md5(const fs::path& file) {
  return trim(run({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-map", "0:v:0", "-c", "copy", "-f",
                   "md5", "-"})
                  .out);
}

// Times of the key frames of the first video stream.
std::vector<double> key_frames(const fs::path& file) {
  std::vector<double> out;
  for (const std::string& line :
       split(probe(file, "packet=pts_time,flags", "v:0"), '\n'))
    if (line.find(",K") != std::string::npos) out.push_back(std::stod(line));
  return out;
}

void h264_copy(const std::string& size, double dur, int gop, bool sound, const fs::path& out) {
  std::vector<std::string> args = {"-f", "lavfi", "-i",
                                   "testsrc2=size=" + size + ":rate=30:duration=" + fmt_fixed(dur, 1)};
  if (sound) args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=880:duration=" + fmt_fixed(dur, 1)});
  args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g",
                           std::to_string(gop), "-keyint_min", std::to_string(gop), "-sc_threshold", "0", "-bf",
                           "0"});
  if (sound) args.insert(args.end(), {"-c:a", "aac", "-ac", "2", "-shortest"});
  args.insert(args.end(), {"-f", "mp4", out.string()});
  ffmpeg(args);
}

void hevc_original(const std::string& size, double dur, const fs::path& out) {
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=30:duration=" + fmt_fixed(dur, 1), "-f", "lavfi",
          "-i", "sine=frequency=440:duration=" + fmt_fixed(dur, 1), "-c:v", "libx265", "-preset", "ultrafast",
          "-x265-params", "log-level=error", "-pix_fmt", "yuv420p", "-tag:v", "hvc1", "-c:a", "aac", "-shortest",
          out.string()});
}

class CompanionOnFootage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    store_ = new test::TempDir;
    const fs::path s = store_->path();
    fs::create_directories(s / "GoPro");
    fs::create_directories(s / "DJI");
    fs::create_directories(s / "Other");
    // Kept to a second: a 4K HEVC encode is slow on a small machine.
    hevc_original("3840x2160", 1, s / "GoPro/GX010001.MP4");
    h264_copy("854x480", 1, 15, true, s / "GoPro/GL010001.LRV");  // a key frame every 0.5 s
    fs::copy_file(s / "GoPro/GX010001.MP4", s / "GoPro/GX010001.THM");
    hevc_original("640x360", 2, s / "DJI/DJI_0042.MP4");
    h264_copy("320x180", 2, 15, false, s / "DJI/DJI_0042.LRF");  // drones' copies may have no sound
    hevc_original("640x360", 1, s / "Other/GX010002.MP4");
    h264_copy("320x180", 2, 15, true, s / "Other/GL010002.LRV");  // twice as long: another clip
    hevc_original("640x360", 6, s / "Other/GX010003.MP4");
    h264_copy("320x180", 6, 120, true, s / "Other/GL010003.LRV");  // key frames 4 s apart
  }
  static void TearDownTestSuite() {
    delete store_;
    store_ = nullptr;
  }

  void SetUp() override {
    fs::copy(store_->path(), dir_ / "footage", fs::copy_options::recursive);
    lib_ = std::make_unique<Library>(dir_ / "footage", dir_ / "service");
    lib_->scan();
  }

  const Item& item(const char* id) const {
    const Item* it = lib_->find_by_id(id);
    if (!it) throw std::runtime_error(std::string("no item ") + id);
    return *it;
  }

  // The proxy runs of the log: label → command.
  static std::map<std::string, std::string> proxy_runs(const FfmpegLog& log) {
    std::map<std::string, std::string> out;
    const Json all = log.since(0);
    for (const Json& e : all["entries"])
      if (e["kind"] == "proxy") out[e["label"].get<std::string>()] = e["cmd"].get<std::string>();
    return out;
  }

  static inline test::TempDir* store_ = nullptr;
  test::TempDir dir_;
  std::unique_ptr<Library> lib_;
};

TEST_F(CompanionOnFootage, ProxiesComeFromTheCopiesThatFit) {
  Library& lib = *lib_;
  std::vector<std::string> ids;
  for (const auto& key : lib.order()) ids.push_back(lib.find(key)->id);
  EXPECT_EQ(ids, (std::vector<std::string>{"DJI/DJI_0042.MP4", "GoPro/GX010001.MP4", "Other/GX010002.MP4",
                                           "Other/GX010003.MP4"}));

  FfmpegLog log;
  Jobs::Options opts;
  opts.log = &log;
  Jobs jobs(lib, 2, 540, false, opts);
  ::testing::internal::CaptureStdout();
  jobs.enqueue_all();
  const bool all = await([&] { return jobs.summary()["proxies"] == Json::array({4, 4}); });
  const std::string said = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(all) << jobs.summary() << said;
  ASSERT_TRUE(await([&] { return jobs.summary()["sprites"] == Json::array({4, 4}); }));
  jobs.stop();

  // Which file each proxy was made from, and how.
  const auto runs = proxy_runs(log);
  struct Case {
    const char* id;
    const char* read;     // the proxy run's input
    bool copied;          // the picture copied rather than encoded
    const char* source;   // as the page is told
  };
  const Case cases[] = {
      {"GoPro/GX010001.MP4", "GL010001.LRV", true, "camera"},
      {"DJI/DJI_0042.MP4", "DJI_0042.LRF", true, "camera"},
      {"Other/GX010002.MP4", "GX010002.MP4", false, "original"},
      {"Other/GX010003.MP4", "GL010003.LRV", false, "camera_encoded"},
  };
  for (const Case& c : cases) {
    const Item& it = item(c.id);
    ASSERT_TRUE(runs.count(c.read)) << c.id << " was not made from " << c.read;
    const std::string& cmd = runs.at(c.read);
    EXPECT_EQ(cmd.find("-c:v copy") != std::string::npos, c.copied) << cmd;
    EXPECT_EQ(cmd.find("libx264") == std::string::npos, c.copied) << cmd;
    Json r = lib.public_record(it, &jobs);
    EXPECT_EQ(r["proxy"], "done") << c.id;
    EXPECT_EQ(r["proxy_src"], c.source) << c.id;

    // The proxy plays to its end without an error, in H.264 the page can play, with its index in front.
    const fs::path proxy = lib.proxy(it.key);
    ProcessResult decoded = run({"ffmpeg", "-nostdin", "-v", "error", "-i", proxy.string(), "-f", "null", "-"});
    EXPECT_TRUE(decoded.ok() && trim(decoded.err).empty()) << c.id << ": " << decoded.err;
    // (ffprobe prints the entries in its own order.)
    EXPECT_EQ(probe(proxy, "stream=codec_name,pix_fmt,has_b_frames", "v:0"), "h264,0,yuv420p") << c.id;
    EXPECT_NEAR(std::stod(probe(proxy, "format=duration", "v:0")), *it.dur, 0.1) << c.id;
    const std::string bytes = read_file_or_throw(proxy);
    EXPECT_LT(bytes.find("moov"), bytes.find("mdat")) << c.id;
    // It seeks well: a key frame at least every second.
    std::vector<double> keys = key_frames(proxy);
    ASSERT_FALSE(keys.empty()) << c.id;
    keys.push_back(*it.dur);
    for (size_t i = 1; i < keys.size(); ++i) EXPECT_LE(keys[i] - keys[i - 1], 1.0 + 1e-6) << c.id;
    // And a frame in the middle can be had.
    ProcessResult mid = run({"ffmpeg", "-nostdin", "-v", "error", "-ss", fmt_fixed(*it.dur / 2, 2), "-i",
                             proxy.string(), "-frames:v", "1", "-f", "null", "-"});
    EXPECT_TRUE(mid.ok()) << c.id << mid.err;
    // Sound as the original has it, stereo AAC.
    EXPECT_EQ(probe(proxy, "stream=codec_name,channels", "a:0"), "aac,2") << c.id;
  }

  // A copied picture is the camera's own, packet for packet.
  EXPECT_EQ(video_packets_md5(lib.proxy(item("GoPro/GX010001.MP4").key)),
            video_packets_md5(*item("GoPro/GX010001.MP4").companion));
  EXPECT_EQ(video_packets_md5(lib.proxy(item("DJI/DJI_0042.MP4").key)),
            video_packets_md5(*item("DJI/DJI_0042.MP4").companion));
  // The copy without sound got the original's.
  EXPECT_NE(runs.at("DJI_0042.LRF").find("DJI_0042.MP4"), std::string::npos);
  // The copy of another length is named in the log and left alone.
  EXPECT_NE(said.find("GL010002.LRV does not match"), std::string::npos) << said;
  EXPECT_EQ(runs.count("GL010002.LRV"), 0u);
  EXPECT_FALSE(fs::exists(lib.proxy_from(item("Other/GX010002.MP4").key)));
  // Thumbnails are there for every clip (from the copies where they fit).
  for (const auto& key : lib.order()) EXPECT_TRUE(fs::exists(lib.thumb(key))) << lib.find(key)->id;
}

TEST_F(CompanionOnFootage, BoundedProbeOfTheCopies) {
  struct Case {
    const char* id;
    double gap_at_least, gap_at_most;
    CompanionUse use;
  };
  const Case cases[] = {
      {"GoPro/GX010001.MP4", 0.4, 0.6, CompanionUse::Proxy},
      {"DJI/DJI_0042.MP4", 0.4, 0.6, CompanionUse::Proxy},
      {"Other/GX010002.MP4", 0.4, 0.6, CompanionUse::Ignore},
      {"Other/GX010003.MP4", 3.9, 4.1, CompanionUse::Input},
  };
  for (const Case& c : cases) {
    const Item& it = item(c.id);
    ASSERT_TRUE(it.companion) << c.id;
    const CompanionProbe p = probe_companion(*it.companion);
    ASSERT_TRUE(p.max_key_gap) << c.id;
    EXPECT_GE(*p.max_key_gap, c.gap_at_least) << c.id;
    EXPECT_LE(*p.max_key_gap, c.gap_at_most) << c.id;
    // The read stops near its bound even in a longer file.
    EXPECT_LE(p.read_span, COMPANION_READ_SECONDS + 0.5) << c.id;
    EXPECT_EQ(judge_companion(p, it.dur).use, c.use) << c.id;
  }
}

}  // namespace
}  // namespace montra
