// The quick render path against the reference path on a shortened version of the render benchmark's
// storyboard: the same film both ways, frame for frame (count, SSIM at every dissolve's midpoint, every
// text's first frame and a few frames between), and the same sound (loudness overall and where the music
// is ducked or not).

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <regex>

#include "core/fs.h"
#include "core/process.h"
#include "core/text.h"
#include "fixtures/footage.h"
#include "fixtures/temp_dir.h"
#include "library/library.h"
#include "render/builtin_render.h"

namespace montra {
namespace {

namespace fs = std::filesystem;
using test::ffmpeg;

ProcessResult run(std::vector<std::string> argv) {
  ProcessOptions o;
  o.argv = std::move(argv);
  o.timeout = std::chrono::seconds(300);
  return run_process(o);
}

int frame_count(const fs::path& film) {
  ProcessResult r = run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                         "stream=nb_read_frames", "-of", "csv=p=0", film.string()});
  return std::stoi(trim(r.out));
}

// SSIM ("All") of every frame of `a` against the frame `shift` places later in `b` (scaled to `a`'s size),
// by frame number of `a`.
std::vector<double> ssim_per_frame(const fs::path& a, const fs::path& b, const fs::path& stats, int shift = 0) {
  auto from = [](int skip) { return skip > 0 ? "trim=start_frame=" + std::to_string(skip) + ",setpts=PTS-STARTPTS," : std::string(); };
  ProcessResult r = run({"ffmpeg", "-nostdin", "-v", "error", "-i", a.string(), "-i", b.string(), "-lavfi",
                         "[0:v]" + from(-shift) + "null[a];[1:v]" + from(shift) +
                             "null[b0];[b0][a]scale2ref[b][a2];[a2][b]ssim=stats_file=" + stats.string(),
                         "-f", "null", "-"});
  EXPECT_TRUE(r.ok()) << r.err;
  std::vector<double> out;
  static const std::regex all(R"(All:([0-9.]+))");
  for (const std::string& line : split(read_file(stats).value_or(""), '\n')) {
    std::smatch m;
    if (std::regex_search(line, m, all)) out.push_back(std::stod(m[1]));
  }
  return out;
}

// Integrated loudness (LUFS) of the sound between `from` and `to` seconds (the whole film without them).
double loudness(const fs::path& film, std::optional<std::pair<double, double>> span = std::nullopt) {
  std::string filter = "ebur128=framelog=quiet";
  if (span) filter = "atrim=" + f3(span->first) + ":" + f3(span->second) + "," + filter;
  ProcessResult r = run({"ffmpeg", "-nostdin", "-nostats", "-i", film.string(), "-af", filter, "-f", "null", "-"});
  static const std::regex integrated(R"(I:\s+(-?[0-9.]+) LUFS)");
  std::smatch m;
  std::string err = r.err;
  std::string last;
  for (auto it = std::sregex_iterator(err.begin(), err.end(), integrated); it != std::sregex_iterator(); ++it)
    last = (*it)[1];
  EXPECT_FALSE(last.empty()) << r.err;
  return last.empty() ? 0.0 : std::stod(last);
}

class RenderPaths : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir;
    const fs::path root = dir_->path() / "footage";
    fs::create_directories(root);
    // Busy, moving pictures, so that a frame off in time shows; a tone in two of them, none in the third.
    const char* pictures[] = {"testsrc2", "testsrc", "testsrc2"};
    for (int n = 0; n < 3; ++n) {
      const fs::path out = root / ("clip_" + std::to_string(n) + ".mp4");
      std::vector<std::string> args = {"-f", "lavfi", "-i",
                                       std::string(pictures[n]) + "=size=320x180:rate=30"};
      if (n < 2)
        args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=" + std::to_string(330 * (n + 1)) +
                                                          ":sample_rate=48000:duration=6"});
      args.insert(args.end(), {"-t", "6", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
      if (n < 2) args.insert(args.end(), {"-c:a", "aac", "-shortest"});
      args.push_back(out.string());
      ffmpeg(args);
    }
    ffmpeg({"-f", "lavfi", "-i", "anoisesrc=color=pink:amplitude=0.3:sample_rate=48000:duration=20",
            (root / "music.wav").string()});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    const fs::path root = dir_->path() / "footage";
    lib_ = std::make_unique<Library>(root, work_.path() / "_montra");
    std::vector<Item> items;
    for (int n = 0; n < 3; ++n) {
      Item it;
      it.id = "clip_" + std::to_string(n) + ".mp4";
      it.name = it.id;
      it.kind = "video";
      it.full = (root / it.id).string();
      it.dur = 6;
      it.fps = 30;
      it.w = 320;
      it.h = 180;
      it.audio = n < 2;
      items.push_back(it);
    }
    lib_->adopt(items);
  }

  // The benchmark's storyboard, shortened: pieces walking through the clips, every third join a 0.6 s
  // dissolve, a title on the first piece and a caption across a later dissolve, ducked music.
  Json storyboard(const std::string& kind) const {
    Json pieces = Json::array();
    for (int i = 0; i < PIECES; ++i) {
      const double in = std::fmod(i * 1.3, 3.5);
      Json p{{"src", {{"clip", "clip_" + std::to_string(i % 3) + ".mp4"}}}, {"kind", "video"},
             {"in", std::round(in * 100) / 100}, {"out", std::round((in + LEN) * 100) / 100}};
      if (i % 3 == 1) p["tr"] = {{"type", "dissolve"}, {"dur", 0.6}};
      if (i == 0) p["texts"] = Json::parse(R"([{"text":"Перевал\nДень 2","style":"title","dur":1.5}])");
      if (i == 3) p["texts"] = Json::parse(R"([{"text":"Вершина","style":"caption","start":0.5,"dur":2.5}])");
      pieces.push_back(p);
    }
    return Json{{"kind", kind},
                {"width", 640},
                {"height", 360},
                {"items", pieces},
                {"music", {{"path", (dir_->path() / "footage" / "music.wav").string()}, {"vol", 0.5}}}};
  }

  fs::path render(const std::string& kind, bool reference) {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Json> done;
    BuiltinRender::Options o;
    o.log = [](const std::string&) {};
    o.reference_path = reference;
    o.on_done = [&](const RenderJob& job) {
      std::lock_guard lock(mu);
      done = BuiltinRender::status_of(job);
      cv.notify_all();
    };
    const fs::path renders = work_.path() / "renders";
    BuiltinRender r(*lib_, renders, std::move(o));
    const std::string name = kind + (reference ? "_reference.mp4" : "_quick.mp4");
    Json started = r.start(storyboard(kind), name);
    EXPECT_EQ(started["ok"], true) << started;
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(600), [&] { return done.has_value(); }));
    EXPECT_EQ((*done)["ok"], true) << *done;
    return renders / name;
  }

  static constexpr int PIECES = 8;
  static constexpr double LEN = 1.5;
  static inline test::TempDir* dir_ = nullptr;
  test::TempDir work_;
  std::unique_ptr<Library> lib_;
};

TEST_F(RenderPaths, QuickPathMakesTheSameFilm) {
  for (const std::string kind : {"final", "preview"}) {
    const fs::path quick = render(kind, false);
    const fs::path reference = render(kind, true);
    ASSERT_TRUE(fs::exists(quick) && fs::exists(reference)) << kind;

    const TimingPlan plan = plan_timing(read_render_request(storyboard(kind)).pieces);
    // The quick film has exactly the planned frames; the reference may hold one more (see below).
    const int frames = frame_count(quick);
    EXPECT_EQ(frames, static_cast<int>(std::lround(plan.length * 30))) << kind;
    EXPECT_NEAR(frame_count(reference), frames, 1) << kind;

    // Every dissolve's midpoint, every text's first frame, and every piece's middle.
    std::vector<std::pair<std::string, double>> samples = {{"title", 0.0}, {"caption", plan.s[3] + 0.5}};
    for (int i = 1; i < PIECES; ++i)
      if (plan.o[i] > 0) samples.push_back({"dissolve " + std::to_string(i), plan.s[i] + plan.o[i] / 2});
    for (int i = 0; i < PIECES; ++i) samples.push_back({"piece " + std::to_string(i), plan.s[i] + plan.d[i] / 2});
    const fs::path stats = work_.path() / "renders" / "ssim.log";
    const std::vector<double> ssim = ssim_per_frame(quick, reference, stats);
    ASSERT_GE(static_cast<int>(ssim.size()), frames - 1) << kind;
    // The reference path's dissolve chain can put a piece one frame late (its timestamps are rounded onto
    // the frame grid again after each join), so a reference frame next door counts too; which of the two
    // has the timing right is checked against the clips themselves below.
    const std::vector<double> later = ssim_per_frame(quick, reference, stats, 1);
    const std::vector<double> earlier = ssim_per_frame(quick, reference, stats, -1);
    for (const auto& [what, t] : samples) {
      const size_t k = static_cast<size_t>(std::lround(t * 30));
      ASSERT_LT(k, ssim.size()) << what;
      double best = ssim[k];
      if (k < later.size()) best = std::max(best, later[k]);
      if (k >= 1 && k - 1 < earlier.size()) best = std::max(best, earlier[k - 1]);
      EXPECT_GE(best, 0.97) << kind << ", " << what << " at " << t << " s (frame " << k << ")";
    }

    // The quick film's timing against the clips: in the middle of each piece the film shows the clip's
    // frame that the plan puts there, not its neighbour.
    if (kind == "final") {
      const Json board = storyboard(kind);
      for (int i = 0; i < PIECES; ++i) {
        const Json& p = board["items"][i];
        const double t = plan.s[i] + plan.d[i] / 2;
        const int k = static_cast<int>(std::lround(t * 30));
        const int j = static_cast<int>(std::lround((p["in"].get<double>() + k / 30.0 - plan.s[i]) * 30));
        const fs::path clip = dir_->path() / "footage" / p["src"]["clip"].get<std::string>();
        std::vector<double> near;
        for (int d : {-1, 0, 1}) {
          ProcessResult r = run({"ffmpeg", "-nostdin", "-i", quick.string(), "-i", clip.string(), "-lavfi",
                                 "[0:v]select=eq(n\\," + std::to_string(k) + "),setpts=N[a0];[1:v]select=eq(n\\," +
                                     std::to_string(j + d) + "),setpts=N[b0];[b0][a0]scale2ref[b][a];[a][b]ssim",
                                 "-f", "null", "-"});
          std::smatch m;
          static const std::regex all(R"(All:([0-9.]+))");
          ASSERT_TRUE(std::regex_search(r.err, m, all)) << r.err;
          near.push_back(std::stod(m[1]));
        }
        EXPECT_GT(near[1], near[0]) << "piece " << i << " is a frame late";
        EXPECT_GT(near[1], near[2]) << "piece " << i << " is a frame early";
      }
    }

    // The same sound: the whole film, a stretch where the clip's tone ducks the music, and one over the
    // silent clip where the music plays alone.
    EXPECT_NEAR(loudness(quick), loudness(reference), 0.5) << kind;
    const double ducked = plan.s[0] + 0.2, alone = plan.s[2] + 0.2;
    for (const auto& span : {std::pair{ducked, ducked + 1.0}, std::pair{alone, alone + 1.0}})
      EXPECT_NEAR(loudness(quick, span), loudness(reference, span), 0.5) << kind << " " << span.first;
  }
}

TEST(RenderPlan, PieceFramesAndCoveredFrames) {
  // Three 3 s pieces, a 0.6 s dissolve into the second: 18 frames blend, each side keeps its own.
  TimingPlan plan = plan_piece_timing({{3.0, false, 0.8}, {3.0, true, 0.6}, {3.0, false, 0.8}});
  auto parts = piece_frames(plan, 30);
  ASSERT_TRUE(parts);
  EXPECT_EQ((*parts)[0].total, 90);
  EXPECT_EQ((*parts)[0].head, 0);
  EXPECT_EQ((*parts)[0].tail, 18);
  EXPECT_EQ((*parts)[1].head, 18);
  EXPECT_EQ((*parts)[1].tail, 0);
  EXPECT_EQ((*parts)[2].head + (*parts)[2].tail, 0);
  // A piece that dissolves in and out with nothing of its own between is joined the reference way.
  EXPECT_FALSE(piece_frames(plan_piece_timing({{1.0, false, 0.8}, {1.0, true, 0.8}, {1.0, true, 0.8}}), 30));
  // A fraction of a frame still makes one.
  EXPECT_EQ((*piece_frames(plan_piece_timing({{2.35, false, 0.8}}), 30))[0].total, 71);

  EXPECT_TRUE(covers_frame(1920, 1080, 1280, 720));
  EXPECT_TRUE(covers_frame(3840, 2160, 1920, 1080));
  EXPECT_FALSE(covers_frame(1440, 1080, 1280, 720));  // 4:3: the blurred sides show
  EXPECT_FALSE(covers_frame(1080, 1920, 1280, 720));  // portrait
  EXPECT_FALSE(covers_frame(std::nullopt, 1080, 1280, 720));
  EXPECT_FALSE(covers_frame(0, 0, 1280, 720));
}

}  // namespace
}  // namespace montra
