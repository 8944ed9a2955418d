// Renders of small generated clips, checked with ffprobe and by decoding frames.

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <fstream>
#include <map>
#include <set>
#include <mutex>

#include "core/fs.h"
#include "core/process.h"
#include "library/ffmpeg_log.h"
#include "library/jobs.h"
#include "core/text.h"
#include "fixtures/footage.h"
#include "fixtures/temp_dir.h"
#include "library/library.h"
#include "render/builtin_render.h"
#include "render/filters.h"
#include "project/film_plan.h"

namespace montra {
namespace {

namespace fs = std::filesystem;
using test::ffmpeg;

ProcessResult run(std::vector<std::string> argv) {
  ProcessOptions o;
  o.argv = std::move(argv);
  o.timeout = std::chrono::seconds(120);
  return run_process(o);
}

std::string probe(const fs::path& file, const std::string& entries, const std::string& streams = "") {
  std::vector<std::string> argv = {"ffprobe", "-v", "error"};
  if (!streams.empty()) argv.insert(argv.end(), {"-select_streams", streams});
  argv.insert(argv.end(), {"-show_entries", entries, "-of", "csv=p=0", file.string()});
  return trim(run(argv).out);
}

double duration_of(const fs::path& file) { return std::stod(probe(file, "format=duration")); }

// One decoded frame at time t as packed RGB.
struct Frame {
  int w = 0, h = 0;
  std::string rgb;
  std::array<int, 3> at(int x, int y) const {
    size_t i = (static_cast<size_t>(y) * w + x) * 3;
    return {static_cast<unsigned char>(rgb[i]), static_cast<unsigned char>(rgb[i + 1]),
            static_cast<unsigned char>(rgb[i + 2])};
  }
};
Frame frame_at(const fs::path& file, double t) {
  Frame f;
  auto wh = split(probe(file, "stream=width,height", "v:0"), ',');
  f.w = std::stoi(wh.at(0));
  f.h = std::stoi(wh.at(1));
  f.rgb = run({"ffmpeg", "-nostdin", "-v", "error", "-ss", fmt_fixed(t, 3), "-i", file.string(), "-frames:v", "1",
               "-f", "rawvideo", "-pix_fmt", "rgb24", "-"})
              .out;
  EXPECT_EQ(f.rgb.size(), static_cast<size_t>(f.w) * f.h * 3);
  return f;
}

// The project: clips of flat colours with a tone, one without sound, and two photos.
class RenderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir;
    const fs::path root = dir_->path() / "footage";
    fs::create_directories(root);
    for (auto [name, colour] : {std::pair{"red.mp4", "red"}, std::pair{"blue.mp4", "blue"}})
      ffmpeg({"-f", "lavfi", "-i", std::string("color=c=") + colour + ":size=320x180:rate=30:duration=3",
              "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=3", "-c:v", "libx264",
              "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest",
              (root / name).string()});
    ffmpeg({"-f", "lavfi", "-i", "color=c=green:size=320x180:rate=30:duration=3", "-c:v", "libx264",
            "-preset", "ultrafast", "-pix_fmt", "yuv420p", (root / "silent.mp4").string()});
    // Landscape, white above and black below: held upright (orientation 6) its white half is on the right.
    ffmpeg({"-f", "lavfi", "-i", "color=c=white:size=160x45", "-f", "lavfi", "-i",
            "color=c=black:size=160x45", "-filter_complex", "[0:v][1:v]vstack", "-frames:v", "1",
            (root / "turned.jpg").string()});
    ffmpeg({"-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000:duration=2",
            (root / "short.wav").string()});
    // Grey tagged as PQ (HDR) in 10 bits.
    ffmpeg({"-f", "lavfi", "-i", "color=c=gray:size=320x180:rate=30:duration=1", "-c:v", "libx265", "-preset",
            "ultrafast", "-x265-params", "log-level=error", "-pix_fmt", "yuv420p10le", "-color_primaries",
            "bt2020", "-color_trc", "smpte2084", "-colorspace", "bt2020nc", (root / "pq.mp4").string()});
    // Music: a steady 1 kHz tone.
    ffmpeg({"-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000:duration=8",
            (root / "music.wav").string()});
    // A red HEVC clip with a camera's green low-resolution copy beside it: the colour tells which one a
    // render read.
    ffmpeg({"-f", "lavfi", "-i", "color=c=red:size=320x180:rate=30:duration=1", "-f", "lavfi", "-i",
            "sine=frequency=440:sample_rate=48000:duration=1", "-c:v", "libx265", "-preset", "ultrafast",
            "-x265-params", "log-level=error", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest",
            (root / "GX010001.MP4").string()});
    ffmpeg({"-f", "lavfi", "-i", "color=c=green:size=160x90:rate=30:duration=1", "-f", "lavfi", "-i",
            "sine=frequency=440:sample_rate=48000:duration=1", "-c:v", "libx264", "-preset", "ultrafast", "-g",
            "15", "-bf", "0", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", "-f", "mp4",
            (root / "GL010001.LRV").string()});
    // A grey portrait photo without orientation.
    ffmpeg({"-f", "lavfi", "-i", "color=c=gray:size=90x160", "-frames:v", "1",
            (root / "portrait.jpg").string()});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    const fs::path root = dir_->path() / "footage";
    lib_ = std::make_unique<Library>(root, work_.path() / "_montra");
    auto video = [&](const char* id, bool audio) {
      Item it;
      it.id = id;
      it.name = id;
      it.kind = "video";
      it.full = (root / id).string();
      it.audio = audio;
      it.dur = 3;
      return it;
    };
    auto photo = [&](const char* id, std::optional<int> orient) {
      Item it;
      it.id = id;
      it.name = id;
      it.kind = "photo";
      it.full = (root / id).string();
      it.orient = orient;
      return it;
    };
    Item pq = video("pq.mp4", false);
    pq.hdr = true;
    Item stored = photo("turned.jpg", std::nullopt);
    stored.id = "stored.jpg";  // the same file, read without its orientation
    Item gopro = video("GX010001.MP4", true);
    gopro.dur = 1;
    gopro.companion = (root / "GL010001.LRV").string();
    lib_->adopt({video("red.mp4", true), video("blue.mp4", true), video("silent.mp4", false),
                 photo("turned.jpg", 6), photo("portrait.jpg", std::nullopt), stored, pq, gopro});
    renders_ = work_.path() / "_montra" / "studio" / "renders";
    r_ = make_renderer();
  }

  // A renderer that keeps the page's view of each finished job for wait_done().
  std::unique_ptr<BuiltinRender> make_renderer(BuiltinRender::SubsLoader subs_loader = {},
                                               fs::path fonts = {}) {
    BuiltinRender::Options o;
    o.log = [](const std::string&) {};
    o.subs_loader = std::move(subs_loader);
    o.fonts_dir = std::move(fonts);
    o.on_done = [this](const RenderJob& job) {
      std::lock_guard lock(mu_);
      finished_.push_back(BuiltinRender::status_of(job));
      cv_.notify_all();
    };
    return std::make_unique<BuiltinRender>(*lib_, renders_, std::move(o));
  }

  // Waits for the job that was started last to end and returns its record.
  Json wait_done() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(300), [&] { return finished_.size() > seen_; });
    EXPECT_GT(finished_.size(), seen_) << "the render did not end";
    if (finished_.size() <= seen_) return Json();
    return finished_[seen_++];
  }

  // Encodes one segment the way the segment pass does.
  fs::path segment(const Json& piece, const std::string& fit, double* dur = nullptr, const std::string& kind = "preview") {
    const fs::path out = work_.path() / ("seg" + std::to_string(++segs_) + ".mp4");
    auto [args, d] = r_->segment_args(read_piece(piece, 1), kind, 320, 180, 30, fit, out.string());
    if (dur) *dur = d;
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-y", "-v", "error"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult r = run(argv);
    EXPECT_TRUE(r.ok()) << shell_join(argv) << "\n" << r.err;
    return out;
  }

  static Json clip(const char* id, double in, double out) {
    return Json{{"src", {{"clip", id}}}, {"kind", "video"}, {"in", in}, {"out", out}};
  }

  static test::TempDir* dir_;
  test::TempDir work_;
  std::unique_ptr<Library> lib_;
  fs::path renders_;
  std::unique_ptr<BuiltinRender> r_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> finished_;
  size_t seen_ = 0;
  int segs_ = 0;
};
test::TempDir* RenderTest::dir_ = nullptr;

TEST_F(RenderTest, AudioStreamProbe) {
  const fs::path root = dir_->path() / "footage";
  EXPECT_TRUE(has_audio_stream(root / "red.mp4"));
  EXPECT_FALSE(has_audio_stream(root / "silent.mp4"));
  EXPECT_FALSE(has_audio_stream(root / "missing.mp4"));
}

TEST_F(RenderTest, SegmentsHaveTheirDurationAndSound) {
  struct Case {
    Json piece;
    double dur;
  };
  Json fast = clip("red.mp4", 0, 3);
  fast["speed"] = "2";
  Json slow = clip("red.mp4", 0, 1);
  slow["speed"] = 0.5;
  slow["smooth"] = true;
  slow["motion"] = "panleft";
  Json mute = clip("red.mp4", 0, 2);
  mute["vol"] = 0;
  mute["denoise"] = true;
  mute["env"] = Json::parse("[[0,0.2],[1,1]]");
  Json shaped = clip("blue.mp4", 0.5, 2.5);
  shaped["env"] = Json::parse("[[0,0],[1,1]]");
  shaped["denoise"] = true;
  shaped["filters"] = "eq=saturation=0.5";
  const Case cases[] = {
      {fast, 1.5},
      {slow, 2.0},
      {mute, 2.0},
      {shaped, 2.0},
      {clip("silent.mp4", 0, 2), 2.0},
      {clip("red.mp4", 1, 1.1), 0.2},  // a tenth of a second still makes 0.2 s
      {clip("blue.mp4", 2, 4), 2.0},   // runs a second past the end of the file
      {Json{{"src", {{"clip", "portrait.jpg"}}}, {"kind", "photo"}, {"in", 0}, {"out", 1.5}, {"motion", "zoomin"}},
       1.5},
  };
  for (const Case& c : cases) {
    double planned = 0;
    fs::path out = segment(c.piece, "blur", &planned);
    EXPECT_NEAR(planned, c.dur, 1e-9) << c.piece;
    EXPECT_NEAR(duration_of(out), c.dur, 0.05) << c.piece;
    // Picture and sound both last the whole segment, so that joined segments stay in step.
    EXPECT_NEAR(std::stod(probe(out, "stream=duration", "v:0")), c.dur, 0.02) << c.piece;
    EXPECT_NEAR(std::stod(probe(out, "stream=duration", "a:0")), c.dur, 0.03) << c.piece;
    EXPECT_EQ(probe(out, "stream=codec_name,sample_rate,channels", "a:0"), "aac,48000,2") << c.piece;
    EXPECT_EQ(probe(out, "stream=width,height,pix_fmt", "v:0"), "320,180,yuv420p") << c.piece;
  }
}

TEST_F(RenderTest, HdrIsToneMappedOnlyInFinals) {
  const Json piece = clip("pq.mp4", 0, 1);
  const int preview = frame_at(segment(piece, "fit", nullptr, "preview"), 0.5).at(160, 90)[1];
  const int final = frame_at(segment(piece, "fit", nullptr, "final"), 0.5).at(160, 90)[1];
  EXPECT_GT(std::abs(preview - final), 20) << preview << " vs " << final;
}

TEST_F(RenderTest, ZeroVolumeIsSilence) {
  Json mute = clip("red.mp4", 0, 2);
  mute["vol"] = 0;
  fs::path out = segment(mute, "fit");
  ProcessResult r = run({"ffmpeg", "-nostdin", "-i", out.string(), "-af", "volumedetect", "-f", "null", "-"});
  EXPECT_NE(r.err.find("max_volume: -91"), std::string::npos) << r.err;
}

TEST_F(RenderTest, TurnedPhotoComesOutUpright) {
  Json piece{{"src", {{"clip", "turned.jpg"}}}, {"kind", "photo"}, {"in", 0}, {"out", 1}};
  fs::path out = segment(piece, "fit");
  Frame f = frame_at(out, 0.5);
  // Upright it is a portrait centred in the frame: black bars, its black half left, its white half right.
  EXPECT_LT(f.at(5, 90)[0], 30);
  EXPECT_LT(f.at(135, 45)[0], 60);
  EXPECT_GT(f.at(185, 45)[0], 200);
  EXPECT_GT(f.at(185, 135)[0], 200);
  // The same file without an orientation stays as it was stored: white above, black below.
  Json stored{{"src", {{"clip", "stored.jpg"}}}, {"kind", "photo"}, {"in", 0}, {"out", 1}};
  Frame g = frame_at(segment(stored, "fit"), 0.5);
  EXPECT_GT(g.at(135, 45)[0], 200);
  EXPECT_LT(g.at(185, 135)[0], 60);
}

TEST_F(RenderTest, MovingPhotoFillsTheFrameInFitMode) {
  Json still{{"src", {{"clip", "portrait.jpg"}}}, {"kind", "photo"}, {"in", 0}, {"out", 1}};
  Json pan = still;
  pan["motion"] = "pan";
  EXPECT_LT(frame_at(segment(still, "fit"), 0.5).at(5, 90)[0], 30);
  EXPECT_GT(frame_at(segment(pan, "fit"), 0.5).at(5, 90)[0], 90);
  EXPECT_GT(frame_at(segment(still, "fill"), 0.5).at(5, 90)[0], 90);
}

TEST_F(RenderTest, PreviewReadsTheProxyWhenThereIsOne) {
  const Item* red = lib_->find_by_id("red.mp4");
  auto source = [&](const Json& piece, const char* kind) { return r_->source_of(read_piece(piece, 1), kind); };
  EXPECT_EQ(source(clip("red.mp4", 0, 1), "preview").path, fs::path(red->full));
  fs::create_directories(lib_->proxy(red->key).parent_path());
  fs::copy_file(red->full, lib_->proxy(red->key));
  EXPECT_EQ(source(clip("red.mp4", 0, 1), "preview").path, lib_->proxy(red->key));
  EXPECT_EQ(source(clip("red.mp4", 0, 1), "final").path, fs::path(red->full));
  EXPECT_EQ(source(clip("red.mp4", 0, 1), "preview").item, red);
  try {
    source(clip("nope.mp4", 0, 1), "preview");
    FAIL();
  } catch (const RenderFailure& e) {
    EXPECT_STREQ(e.what(), "no clip nope.mp4");
    EXPECT_EQ(e.said().code, "render_no_clip");
    EXPECT_EQ(e.said().args, (Json{{"clip", "nope.mp4"}}));
  }
  try {
    source(Json{{"src", {{"asset", "../../etc/passwd"}}}, {"in", 0}, {"out", 1}}, "preview");
    FAIL();
  } catch (const RenderFailure& e) {
    EXPECT_STREQ(e.what(), "no animation file ../../etc/passwd");
    EXPECT_EQ(e.said().code, "render_no_asset");
  }
}

TEST_F(RenderTest, FinalsReadTheOriginalWhenTheProxyIsTheCamerasCopy) {
  const Item& gopro = *lib_->find_by_id("GX010001.MP4");
  {
    FfmpegLog proxies;
    std::mutex mu;
    std::condition_variable cv;
    std::optional<bool> made;
    Jobs::Options o;
    o.log = &proxies;
    o.on_end = [&](JobKind kind, const std::string&, bool ok) {
      if (kind != JobKind::Proxy) return;
      std::lock_guard lock(mu);
      made = ok;
      cv.notify_all();
    };
    Jobs jobs(*lib_, 1, 540, false, o);
    jobs.put(JobKind::Proxy, gopro.key);
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(120), [&] { return made.has_value(); }));
    ASSERT_TRUE(*made);
  }
  ASSERT_EQ(lib_->proxy_source(gopro), "camera");

  for (const char* kind : {"preview", "final"}) {
    const int64_t rev = fflog().since(0)["rev"].get<int64_t>();
    Json spec{{"kind", kind}, {"width", 320}, {"height", 180}, {"items", {clip("GX010001.MP4", 0, 1)}}};
    const std::string name = std::string("cam_") + kind + ".mp4";
    ASSERT_EQ(r_->start(spec, name)["ok"], true);
    Json job = wait_done();
    ASSERT_EQ(job["ok"], true) << job;
    std::string commands;
    const Json runs = fflog().since(rev);
    for (const Json& e : runs["entries"])
      if (e["kind"] == "render") commands += e["cmd"].get<std::string>() + "\n";
    const bool final = std::string(kind) == "final";
    // The ffmpeg log names what was read: the proxy for a preview, the original for the film itself,
    // and never the camera's copy directly.
    EXPECT_EQ(commands.find(gopro.full) != std::string::npos, final) << commands;
    EXPECT_EQ(commands.find(lib_->proxy(gopro.key).string()) != std::string::npos, !final) << commands;
    EXPECT_EQ(commands.find("GL010001.LRV"), std::string::npos) << commands;
    // And the picture says the same: the copy is green, the original red.
    const auto px = frame_at(renders_ / name, 0.5).at(160, 90);
    if (final)
      EXPECT_GT(px[0], 200) << kind;
    else
      EXPECT_GT(px[1], 100) << kind;
    EXPECT_LT(final ? px[1] : px[0], 60) << kind;
  }
}

TEST_F(RenderTest, JoinsKeepTheirTiming) {
  struct Case {
    const char* tr;
    double second_len;
    double film;
    bool after_cut = false;  // red is cut in two first, so the transition follows a plain join
  };
  const Case cases[] = {
      {R"({"type":"dissolve","dur":0.8})", 3, 5.2},
      {R"({"type":"cut","dur":0.8,"ease":"inQuad"})", 3, 6.0},
      {R"({"type":"wipe","dur":5,"ease":"outQuad"})", 1, 3.1},  // shortened to 1 − 0.1
      {R"({"type":"dissolve","dur":0.8})", 3, 5.2, true},
  };
  for (const Case& c : cases) {
    Json b = clip("blue.mp4", 0, c.second_len);
    b["tr"] = Json::parse(c.tr);
    Json items = {clip("red.mp4", 0, 3), b};
    if (c.after_cut) items = {clip("red.mp4", 0, 1), clip("red.mp4", 1, 3), b};
    Json spec{{"width", 320}, {"height", 180}, {"items", items}};
    Json started = r_->start(spec, "join.mp4", "v001");
    ASSERT_EQ(started, (Json{{"ok", true}, {"file", "join.mp4"}}));
    Json job = wait_done();
    ASSERT_EQ(job["ok"], true) << job;
    EXPECT_EQ(job["stage"], "done");
    EXPECT_EQ(job["stage_code"], "render_done");
    EXPECT_EQ(job["pct"], 1.0);
    EXPECT_EQ(job["done"], static_cast<int>(items.size()) + 1);
    EXPECT_EQ(job["vid"], "v001");
    const fs::path film = renders_ / "join.mp4";
    EXPECT_NEAR(duration_of(film), c.film, 1.0 / 30 + 0.03) << c.tr;
    EXPECT_EQ(probe(film, "stream=codec_name", "v:0"), "h264");
    EXPECT_FALSE(fs::exists(r_->tmp_root()));
    EXPECT_FALSE(fs::exists(renders_ / ".join.part.mp4"));
    if (std::string(c.tr).find("dissolve") != std::string::npos) {
      auto mid = frame_at(film, 2.6).at(160, 90);  // half way through the dissolve: both pictures
      EXPECT_GT(mid[0], 60);
      EXPECT_GT(mid[2], 60);
      auto early = frame_at(film, 1.0).at(160, 90);
      EXPECT_GT(early[0], 200);
      EXPECT_LT(early[2], 60);
    }
  }
  EXPECT_EQ(r_->status()["builtin"], true);
  // Every run is in the ffmpeg log under the file and its stage, with progress on standard output.
  // Segments encoded side by side each keep their own label; a dissolve is made in the segment pass, so
  // it has ended before the assembly that follows it starts.
  std::set<std::string> labels;
  const Json log = fflog().since(0);
  std::optional<double> dissolve_end;
  for (const Json& e : log["entries"]) {
    if (e["kind"] != "render" || e["rc"] != 0) continue;
    const std::string cmd = e["cmd"];
    EXPECT_NE(cmd.find("-progress pipe:1 -nostats"), std::string::npos) << cmd;
    const std::string label = e["label"];
    labels.insert(label);
    if (label.find("dissolve") != std::string::npos) {
      dissolve_end = e["t"].get<double>() + e["dur"].get<double>();
    } else if (label == "join.mp4: assembling the film" && dissolve_end) {
      EXPECT_LE(*dissolve_end, e["t"].get<double>() + 0.01);  // the log keeps durations to 0.01 s
      dissolve_end.reset();
    }
  }
  EXPECT_FALSE(dissolve_end) << "a dissolve after the last assembly";
  for (const char* label : {"join.mp4: piece 2 of 2", "join.mp4: piece 1 of 3", "join.mp4: piece 2 of 3",
                            "join.mp4: piece 3 of 3", "join.mp4: assembling the film",
                            "join.mp4: dissolve into piece 2 of 2", "join.mp4: dissolve into piece 3 of 3"})
    EXPECT_TRUE(labels.count(label)) << label;
}

TEST_F(RenderTest, FinalCodecsAndFastStart) {
  Json one = clip("red.mp4", 0, 1);
  struct Case {
    const char* kind;
    const char* codec;
    const char* tag;
  };
  const Case cases[] = {{"final", "hevc", "hvc1"}, {"preview", "h264", "avc1"}};
  for (const Case& c : cases) {
    Json spec{{"kind", c.kind}, {"codec", "h265"}, {"quality", "high"}, {"width", 320}, {"height", 180},
              {"items", {one}}};
    ASSERT_EQ(r_->start(spec, std::string("v_") + c.kind + ".mp4")["ok"], true);
    Json job = wait_done();
    ASSERT_EQ(job["ok"], true) << job;
    const fs::path film = renders_ / (std::string("v_") + c.kind + ".mp4");
    EXPECT_EQ(probe(film, "stream=codec_name,codec_tag_string", "v:0"), std::string(c.codec) + "," + c.tag);
    std::string bytes = read_file(film).value_or("");
    EXPECT_LT(bytes.find("moov"), bytes.find("mdat")) << "index not at the front";
  }
}

TEST_F(RenderTest, StartRefusals) {
  EXPECT_EQ(r_->start(Json{{"items", {nullptr, Json::object()}}}, "x.mp4"),
            (Json{{"error", "The storyboard is empty — nothing to render"}, {"code", "render_empty"}, {"args", Json::object()}}));
  EXPECT_EQ(r_->status(), (Json{{"active", false}}));
  EXPECT_FALSE(r_->has_job());
  for (const char* bad : {"../x.mp4", "a/b.mp4", ".mp4", "film.mov"})
    EXPECT_TRUE(r_->start(Json{{"items", {clip("red.mp4", 0, 1)}}}, bad).contains("error")) << bad;
  EXPECT_FALSE(r_->has_job());
}

TEST_F(RenderTest, StopEndsTheJobAndCleansUp) {
  Json spec{{"width", 320}, {"height", 180},
            {"items", {clip("red.mp4", 0, 3), clip("blue.mp4", 0, 3), clip("red.mp4", 0, 3)}}};
  ASSERT_EQ(r_->start(spec, "stopped.mp4")["ok"], true);
  EXPECT_TRUE(r_->busy());
  EXPECT_EQ(r_->start(spec, "other.mp4"),
            (Json{{"error", "A render is already running"}, {"code", "render_busy"}, {"args", Json::object()}}));
  EXPECT_TRUE(r_->start_job(spec, "other.mp4").busy);
  EXPECT_TRUE(r_->stop());
  Json job = wait_done();
  EXPECT_EQ(job["error"], "stopped");
  EXPECT_EQ(job["error_code"], "render_stopped");
  EXPECT_EQ(job["stage"], "stopped");
  EXPECT_EQ(job["stage_code"], "render_stopped");
  EXPECT_EQ(job["ok"], false);
  EXPECT_FALSE(r_->busy());
  EXPECT_FALSE(r_->stop());
  EXPECT_FALSE(fs::exists(r_->tmp_root()));
  EXPECT_FALSE(fs::exists(renders_ / ".stopped.part.mp4"));
  EXPECT_FALSE(fs::exists(renders_ / "stopped.mp4"));
  // A start after the end replaces the job.
  ASSERT_EQ(r_->start(Json{{"width", 320}, {"height", 180}, {"items", {clip("blue.mp4", 0, 1)}}}, "next.mp4")["ok"],
            true);
  EXPECT_EQ(wait_done()["ok"], true);
  EXPECT_EQ(r_->status()["file"], "next.mp4");
  EXPECT_EQ(r_->status()["error"], nullptr);
}

TEST_F(RenderTest, FailureIsReportedAndLeavesNoFile) {
  Json spec{{"width", 320}, {"height", 180}, {"items", {clip("red.mp4", 0, 1), clip("gone.mp4", 0, 1)}}};
  ASSERT_EQ(r_->start(spec, "bad.mp4")["ok"], true);
  Json job = wait_done();
  EXPECT_EQ(job["error"], "no clip gone.mp4");
  EXPECT_EQ(job["error_code"], "render_no_clip");
  EXPECT_EQ(job["error_args"], (Json{{"clip", "gone.mp4"}}));
  EXPECT_EQ(job["stage"], "failed");
  EXPECT_EQ(job["stage_code"], "render_failed");
  EXPECT_FALSE(fs::exists(renders_ / "bad.mp4"));
  EXPECT_FALSE(fs::exists(r_->tmp_root()));
  // A grade that tries to rewire the graph never reaches ffmpeg.
  Json graded = clip("red.mp4", 0, 1);
  graded["filters"] = "null[v];movie=/etc/passwd";
  ASSERT_EQ(r_->start(Json{{"items", {graded}}}, "graded.mp4")["ok"], true);
  Json refused = wait_done();
  EXPECT_NE(refused["error"].get<std::string>().find("unusable colour grade filter"), std::string::npos);
  EXPECT_EQ(refused["error_code"], "render_grade");
  // A grade that would have ffmpeg write a file anywhere is refused the same way, and writes nothing.
  graded["filters"] = "vmafmotion=stats_file=" + (renders_ / "written.txt").string();
  ASSERT_EQ(r_->start(Json{{"items", {graded}}}, "graded.mp4")["ok"], true);
  EXPECT_NE(wait_done()["error"].get<std::string>().find("vmafmotion"), std::string::npos);
  EXPECT_FALSE(fs::exists(renders_ / "written.txt"));
}

TEST_F(RenderTest, SoundThatCannotBeMadeFailsTheJobAndLeavesNoFile) {
  // A record that promises sound its file does not have: every picture can be encoded, the film's sound
  // cannot, and that ends the job like any failing piece.
  const fs::path root = dir_->path() / "footage";
  Item red, mute;
  red.id = red.name = "red.mp4";
  mute.id = mute.name = "mute.mp4";
  red.kind = mute.kind = "video";
  red.full = (root / "red.mp4").string();
  mute.full = (root / "silent.mp4").string();
  red.audio = mute.audio = true;
  red.dur = mute.dur = 3;
  lib_->adopt({red, mute});
  Json second = clip("mute.mp4", 0, 2);
  second["tr"] = {{"type", "dissolve"}, {"dur", 0.5}};
  ASSERT_EQ(r_->start(Json{{"width", 320}, {"height", 180}, {"items", {clip("red.mp4", 0, 2), second}}},
                      "mute.mp4")["ok"],
            true);
  Json job = wait_done();
  EXPECT_EQ(job["ok"], false);
  EXPECT_EQ(job["stage"], "failed");
  EXPECT_FALSE(job["error"].get<std::string>().empty());
  EXPECT_FALSE(fs::exists(renders_ / "mute.mp4"));
  EXPECT_FALSE(fs::exists(renders_ / ".mute.part.mp4"));
  EXPECT_FALSE(fs::exists(r_->tmp_root()));
}

TEST(GradeFilterChains, WhatTheCheckLetsThroughIsWhatFfmpegRuns) {
  // The allowed filters and their option forms must be real: a grade that passes the check and then
  // fails in ffmpeg would fail the whole render.
  for (const char* chain : {"eq=saturation=1.1:contrast=1.05", "curves=vintage", "curves=r='0/0 0.5/0.58 1/1'",
                            "lutrgb=r='clip(val*1.1,0,255)'", "hue=s=0,eq@lift=brightness=0.02",
                            "colortemperature=temperature=5500,vibrance=intensity=0.2,unsharp=5:5:0.5",
                            "vignette=PI/5,colorbalance=rs=0.05,gblur=sigma=0.5,noise=alls=4"}) {
    ASSERT_EQ(grade_filter_error(chain), std::nullopt) << chain;
    ProcessResult r = run({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x36:rate=5",
                           "-frames:v", "2", "-vf", std::string("format=yuv420p,") + chain, "-f", "null", "-"});
    EXPECT_TRUE(r.ok()) << chain << ": " << r.err;
  }
}

// Mean volume in dB of the film's sound between two times, after an optional filter.
double mean_db(const fs::path& film, double from, double to, const std::string& filter) {
  ProcessResult r = run({"ffmpeg", "-nostdin", "-ss", fmt_fixed(from, 2), "-t", fmt_fixed(to - from, 2), "-i",
                         film.string(), "-af", filter + (filter.empty() ? "" : ",") + "volumedetect", "-f", "null",
                         "-"});
  auto at = r.err.find("mean_volume: ");
  EXPECT_NE(at, std::string::npos) << r.err;
  return at == std::string::npos ? 0 : std::stod(r.err.substr(at + 13));
}

TEST_F(RenderTest, DuckedMusicIsQuieterUnderTheClipsSound) {
  const fs::path root = dir_->path() / "footage";
  // A loud track from outside the project must not be read at all.
  ffmpeg({"-f", "lavfi", "-i", "sine=frequency=3000:sample_rate=48000:duration=8",
          (work_.path() / "outside.wav").string()});
  Json spec{{"width", 320},
            {"height", 180},
            {"items", {clip("red.mp4", 0, 3), clip("silent.mp4", 0, 3)}},
            {"audio",
             {{{"path", (root / "music.wav").string()}, {"len", 6}, {"duck", true}, {"vol", 0.5}},
              {{"path", (work_.path() / "outside.wav").string()}, {"len", 6}}}}};
  ASSERT_EQ(r_->start(spec, "ducked.mp4")["ok"], true);
  Json job = wait_done();
  ASSERT_EQ(job["ok"], true) << job;
  const fs::path film = renders_ / "ducked.mp4";
  const std::string music = "bandpass=f=1000:width_type=q:w=8";
  const double under_sound = mean_db(film, 0.8, 2.6, music);
  const double under_silence = mean_db(film, 3.8, 5.6, music);
  EXPECT_LT(under_sound, under_silence - 4) << under_sound << " vs " << under_silence;
  EXPECT_LT(mean_db(film, 3.8, 5.6, "bandpass=f=3000:width_type=q:w=8"), -40);
}

TEST_F(RenderTest, MusicAloneLoopsUnderTheWholeFilm) {
  const fs::path root = dir_->path() / "footage";
  const Json musics[] = {
      {{"path", (root / "short.wav").string()}},  // 0.35, ducked (silent clips: nothing to duck under)
      {{"path", (root / "short.wav").string()}, {"vol", 1}, {"duck", false}},
  };
  std::vector<double> levels;
  for (const Json& music : musics) {
    Json spec{{"width", 320}, {"height", 180}, {"items", {clip("silent.mp4", 0, 3), clip("silent.mp4", 0, 3)}},
              {"music", music}};
    ASSERT_EQ(r_->start(spec, "music.mp4")["ok"], true);
    Json job = wait_done();
    ASSERT_EQ(job["ok"], true) << job;
    const fs::path film = renders_ / "music.mp4";
    EXPECT_NEAR(duration_of(film), 6.0, 1.0 / 30 + 0.03);
    // 2.2…2.8 s lies past the end of the 2 s file: it sounds only because the track loops.
    const double level = mean_db(film, 2.2, 2.8, "");
    EXPECT_GT(level, -40) << music;
    EXPECT_LT(mean_db(film, 0, 0.2, ""), level - 6) << "no fade in";
    EXPECT_LT(mean_db(film, 5.6, 6.0, ""), level - 6) << "no fade out";
    levels.push_back(level);
  }
  EXPECT_NEAR(levels[0] - levels[1], 20 * std::log10(0.35), 1.0);
}

// Which card plays when is kept for the finished film, for notes left on it later.
TEST_F(RenderTest, TheFilmsPlanOfPiecesIsSaved) {
  Json a = clip("red.mp4", 0, 1.5), b = clip("blue.mp4", 0, 1.5), c = clip("red.mp4", 1, 2);
  a["uid"] = "aaa";
  b["uid"] = "bbb";
  b["tr"] = Json{{"type", "dissolve"}, {"dur", 0.5}};
  // c has no card uid (an older page)
  ASSERT_EQ(r_->start(Json{{"width", 320}, {"height", 180}, {"items", {a, b, c}}}, "v007_preview.mp4")["ok"], true);
  ASSERT_EQ(wait_done()["ok"], true);
  const auto plan = read_film_plan(lib_->work(), "v007_preview.mp4");
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->pieces.size(), 3u);
  EXPECT_EQ(plan->pieces[0].uid, "aaa");
  EXPECT_EQ(plan->pieces[1].uid, "bbb");
  EXPECT_EQ(plan->pieces[2].uid, "");
  EXPECT_DOUBLE_EQ(plan->pieces[1].start, 1.0);
  EXPECT_DOUBLE_EQ(plan->pieces[1].end, 2.5);
  EXPECT_DOUBLE_EQ(plan->pieces[2].start, 2.5);
  EXPECT_DOUBLE_EQ(plan->length, 3.5);
  EXPECT_NEAR(duration_of(renders_ / "v007_preview.mp4"), plan->length, 1.0 / 30 + 0.03);
}

// What the film could not have as asked is said with the finished film, as a code with its parameters
// and in the renderer's words: a text font that is not installed (and the font drawn instead) and a sound
// file that cannot be read; an installed font, and a font only a text that is not drawn asks for, say
// nothing.
TEST_F(RenderTest, MissingFontsAndSoundsAreWarnedAbout) {
  const fs::path root = dir_->path() / "footage";
  Json piece = clip("blue.mp4", 0, 1);
  piece["texts"] = Json::parse(R"([
    {"text":"MMMM","style":"title","font":"Nonexistent Sans Xyz"},
    {"text":"WWWW","style":"caption","font":"DejaVu Sans"},
    {"text":"","style":"caption","font":"Never Drawn Font"}])");
  Json spec{{"width", 320},
            {"height", 180},
            {"items", {piece}},
            {"warnings", {"#2: no footage"}},
            {"audio", {{{"path", (root / "gone.wav").string()}, {"len", 1}}}}};
  ASSERT_EQ(r_->start(spec, "warned.mp4")["ok"], true);
  Json job = wait_done();
  ASSERT_EQ(job["ok"], true) << job;
  const Json& codes = job["warning_codes"];
  ASSERT_TRUE(codes.is_array()) << job;
  std::map<std::string, std::vector<Json>> by_code;
  for (const Json& w : codes) by_code[w["code"].get<std::string>()].push_back(w);
  ASSERT_EQ(by_code["font_missing"].size(), 1u) << codes;
  EXPECT_EQ(by_code["font_missing"][0]["font"], "Nonexistent Sans Xyz");
  const std::string used = by_code["font_missing"][0]["used"].get<std::string>();
  EXPECT_FALSE(used.empty());
  EXPECT_NE(used, "Nonexistent Sans Xyz");
  ASSERT_EQ(by_code["sound_missing"].size(), 1u) << codes;
  EXPECT_EQ(by_code["sound_missing"][0]["file"], "gone.wav");
  ASSERT_EQ(by_code["request"].size(), 1u) << codes;
  EXPECT_EQ(by_code["request"][0]["text"], "#2: no footage");
  EXPECT_EQ(codes.size(), 3u) << codes;
  // The older list carries the same warnings as sentences.
  ASSERT_EQ(job["warnings"].size(), 3u) << job;
  const std::string all = job["warnings"].dump();
  EXPECT_NE(all.find("Nonexistent Sans Xyz"), std::string::npos) << all;
  EXPECT_NE(all.find("gone.wav"), std::string::npos) << all;

  // A request that sends its warnings coded as well has them passed on as they are.
  spec = Json{{"width", 320},
              {"height", 180},
              {"items", {clip("blue.mp4", 0, 1)}},
              {"warnings", {"#2: no footage"}},
              {"warning_codes", {{{"code", "left_out"}, {"card", 2}, {"why", "missing"}}, "not a code"}}};
  ASSERT_EQ(r_->start(spec, "coded.mp4")["ok"], true);
  job = wait_done();
  ASSERT_EQ(job["ok"], true) << job;
  EXPECT_EQ(job["warning_codes"], Json::parse(R"([{"code":"left_out","card":2,"why":"missing"}])"));
  EXPECT_EQ(job["warnings"], Json::array({"#2: no footage"}));
}

TEST_F(RenderTest, TitleChangesOnlyWhereItIsDrawn) {
  Json plain = clip("blue.mp4", 0, 2);
  Json titled = plain;
  titled["texts"] = Json::parse(R"([{"text":"MMMM","style":"title","stylize":false}])");
  ASSERT_EQ(r_->start(Json{{"width", 320}, {"height", 180}, {"items", {plain}}}, "plain.mp4")["ok"], true);
  ASSERT_EQ(wait_done()["ok"], true);
  ASSERT_EQ(r_->start(Json{{"width", 320}, {"height", 180}, {"items", {titled}}}, "titled.mp4")["ok"], true);
  ASSERT_EQ(wait_done()["ok"], true);
  Frame a = frame_at(renders_ / "plain.mp4", 1.0), b = frame_at(renders_ / "titled.mp4", 1.0);
  int changed_centre = 0, changed_edges = 0;
  for (int y = 0; y < a.h; ++y)
    for (int x = 0; x < a.w; ++x) {
      const bool changed = std::abs(a.at(x, y)[1] - b.at(x, y)[1]) > 60;
      if (y > 60 && y < 120 && x > 60 && x < 260)
        changed_centre += changed;
      else if (y < 40 || y > 140)
        changed_edges += changed;
    }
  EXPECT_GT(changed_centre, 100);
  EXPECT_EQ(changed_edges, 0);
}

// With the system's fonts hidden from ffmpeg, a text is drawn only when its family lies in the folder of
// downloaded fonts that the renderer is given: that folder is where an installed font comes from.
TEST_F(RenderTest, TextsAreDrawnWithAFontFromTheFontsFolder) {
  ProcessOptions match;
  match.argv = {"fc-match", "-f", "%{file}", "DejaVu Serif"};
  match.timeout = std::chrono::seconds(20);
  const fs::path serif = run_process(match).out;
  ASSERT_TRUE(fs::is_regular_file(serif)) << "no DejaVu Serif on this machine";
  const fs::path installed = work_.path() / "fonts", empty = work_.path() / "no-fonts";
  fs::create_directories(installed);
  fs::create_directories(empty);
  fs::copy_file(serif, installed / serif.filename());
  atomic_write(work_.path() / "fonts.conf", "<?xml version=\"1.0\"?>\n<fontconfig></fontconfig>\n");
  const char* was = std::getenv("FONTCONFIG_FILE");
  const std::string before = was ? was : "";
  ::setenv("FONTCONFIG_FILE", (work_.path() / "fonts.conf").c_str(), 1);

  Json plain = clip("blue.mp4", 0, 2);
  Json titled = plain;
  titled["texts"] = Json::parse(R"([{"text":"MMMM","style":"title","stylize":false,"font":"DejaVu Serif"}])");
  ASSERT_EQ(r_->start(Json{{"width", 320}, {"height", 180}, {"items", {plain}}}, "plain.mp4")["ok"], true);
  ASSERT_EQ(wait_done()["ok"], true);
  std::map<std::string, int> changed;
  for (const auto& [name, fonts] : {std::pair{"installed", installed}, std::pair{"none", empty}}) {
    r_ = make_renderer({}, fonts);
    ASSERT_EQ(r_->start(Json{{"width", 320}, {"height", 180}, {"items", {titled}}},
                        name + std::string(".mp4"))["ok"],
              true);
    ASSERT_EQ(wait_done()["ok"], true);
    Frame a = frame_at(renders_ / "plain.mp4", 1.0),
          b = frame_at(renders_ / (name + std::string(".mp4")), 1.0);
    for (int y = 60; y < 120; ++y)
      for (int x = 60; x < 260; ++x) changed[name] += std::abs(a.at(x, y)[1] - b.at(x, y)[1]) > 60;
  }
  if (was)
    ::setenv("FONTCONFIG_FILE", before.c_str(), 1);
  else
    ::unsetenv("FONTCONFIG_FILE");
  EXPECT_GT(changed["installed"], 100);
  EXPECT_EQ(changed["none"], 0);
}

TEST_F(RenderTest, SubtitlesOffRemovesEverySubtitleButKeepsTheTitle) {
  // The speech line is in source seconds: the piece starts 1 s into the clip, so it shows at 0.2…1.0 s.
  std::vector<std::pair<std::string, std::string>> asked;
  r_ = make_renderer([&](const std::string& clip, const std::string& lang) -> std::optional<Json> {
    asked.emplace_back(clip, lang);
    return Json::parse(R"([{"s":1.2,"e":2.0,"t":"WWWWWWWWWW"}])");
  });
  Json piece = clip("blue.mp4", 1, 3);
  piece["texts"] = Json::parse(R"([{"text":"MMMM","style":"title","stylize":false},
    {"text":"WWWWWWWWWW","style":"subtitle","pos":"top","stylize":false}])");
  Json bare = clip("blue.mp4", 1, 3);
  struct Case {
    const char* name;
    Json piece;
    const char* mode;
  };
  const Case cases[] = {{"bare.mp4", bare, "off"}, {"subs.mp4", piece, "auto"}, {"nosubs.mp4", piece, "off"}};
  std::map<std::string, Frame> frames;
  for (const Case& c : cases) {
    Json spec{{"width", 320}, {"height", 180}, {"items", {c.piece}}, {"subtitles", {{"mode", c.mode}}}};
    ASSERT_EQ(r_->start(spec, c.name)["ok"], true);
    Json job = wait_done();
    ASSERT_EQ(job["ok"], true) << job;
    frames[c.name] = frame_at(renders_ / c.name, 0.6);
  }
  // Lines are asked for only while subtitles are on, in the transcript's own language.
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{{"blue.mp4", "orig"}}));

  // Pixels changed against the film without texts, in the bands where each text is drawn: the top
  // subtitle, the centred title and the speech subtitle at the bottom.
  auto changed = [&](const std::string& name, int y0, int y1) {
    const Frame &a = frames["bare.mp4"], &b = frames[name];
    int n = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = 0; x < a.w; ++x) n += std::abs(a.at(x, y)[1] - b.at(x, y)[1]) > 60;
    return n;
  };
  struct Band {
    const char* what;
    int y0, y1;
    bool with_subs, without_subs;
  };
  const Band bands[] = {
      {"subtitle text", 0, 45, true, false},
      {"title", 65, 115, true, true},
      {"speech subtitle", 135, 180, true, false},
  };
  for (const Band& b : bands) {
    EXPECT_EQ(changed("subs.mp4", b.y0, b.y1) > 20, b.with_subs) << b.what;
    EXPECT_EQ(changed("nosubs.mp4", b.y0, b.y1) > 20, b.without_subs) << b.what;
  }
}

TEST_F(RenderTest, LeftoversOfAnEarlierProcessAreRemoved) {
  fs::create_directories(renders_);
  fs::create_directories(lib_->work() / "render_tmp" / "old");
  test::write_text(renders_ / ".v002_final.part.mp4", "half");
  test::write_text(renders_ / "v001_preview.mp4", "kept");
  BuiltinRender fresh(*lib_, renders_);
  EXPECT_FALSE(fs::exists(lib_->work() / "render_tmp"));
  EXPECT_FALSE(fs::exists(renders_ / ".v002_final.part.mp4"));
  EXPECT_TRUE(fs::exists(renders_ / "v001_preview.mp4"));
}

// A track longer than the film fades out with the film's end instead of stopping at full level: by its
// own fade-out, or by the default one when it has none, on both assembly paths.
TEST_F(RenderTest, MusicLongerThanTheFilmFadesOutWithIt) {
  const fs::path root = dir_->path() / "footage";
  struct Case {
    const char* what;
    Json track;
    bool reference;
  };
  const Case cases[] = {
      {"own fade-out", {{"path", (root / "music.wav").string()}, {"len", 8}, {"fadeOut", 3}, {"vol", 1}}, false},
      {"no fade-out of its own", {{"path", (root / "music.wav").string()}, {"len", 8}, {"vol", 1}}, true},
  };
  for (const Case& c : cases) {
    if (c.reference) {
      BuiltinRender::Options o;
      o.log = [](const std::string&) {};
      o.reference_path = true;
      o.on_done = [this](const RenderJob& job) {
        std::lock_guard lock(mu_);
        finished_.push_back(BuiltinRender::status_of(job));
        cv_.notify_all();
      };
      r_ = std::make_unique<BuiltinRender>(*lib_, renders_, std::move(o));
    }
    // 6 s of silent pictures under 8 s of a steady tone.
    Json spec{{"width", 320},
              {"height", 180},
              {"items", {clip("silent.mp4", 0, 3), clip("silent.mp4", 0, 3)}},
              {"audio", {c.track}}};
    ASSERT_EQ(r_->start(spec, "long.mp4")["ok"], true) << c.what;
    Json job = wait_done();
    ASSERT_EQ(job["ok"], true) << c.what << job;
    const fs::path film = renders_ / "long.mp4";
    ASSERT_NEAR(duration_of(film), 6.0, 1.0 / 30 + 0.03) << c.what;
    const double before = mean_db(film, 1.5, 2.5, "");
    EXPECT_GT(before, -40) << c.what << ": the music plays";
    // A 3 s fade on the quadratic curve: the film's last second lies more than 20 dB below the music a few
    // seconds before (about 26 dB); a track that stops at full level stays where it was.
    EXPECT_LT(mean_db(film, 5.0, 6.0, ""), before - 20) << c.what;
    EXPECT_LT(mean_db(film, 5.7, 6.0, ""), before - 30) << c.what;
  }
}

}  // namespace
}  // namespace montra
