// The indexer on footage made by ffmpeg with known defects: what the basic stage measures and stores,
// the summary and counts built from the records, and runs with their refusals and stop.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <thread>

#include "analysis/indexer.h"
#include "analysis/measure.h"
#include "core/clock.h"
#include "core/fs.h"
#include "fixtures/footage.h"
#include "fixtures/temp_dir.h"
#include "library/ffmpeg_log.h"
#include "library/library.h"
#include "library/transcripts.h"

namespace montra {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// 14 s at 320×180: 3 s of sharp picture with a tone, then 2 s each of black, white, heavy blur and a
// shaking crop of a noise picture, then 3 s of sharp picture again; silence after the tone.
void defects_clip(const fs::path& out) {
  // The six pictures share one size and rate so that concat can join them. The crop's left edge
  // moves between 20 and 620 and its top between 10 and 350, which keeps the 320×180 window inside
  // the 960×540 picture. The sound is 3 s of tone and 11 s of silence, 14 s like the picture.
  test::ffmpeg({"-filter_complex",
                "testsrc2=size=320x180:rate=25:duration=3[a];"
                "color=c=black:size=320x180:rate=25:duration=2[b];"
                "color=c=white:size=320x180:rate=25:duration=2[c];"
                "testsrc2=size=320x180:rate=25:duration=2,boxblur=12:3[d];"
                "color=c=gray:size=960x540:rate=25:duration=2,noise=alls=100,"
                "crop=320:180:'320+300*sin(n*2.1)':'180+170*cos(n*1.7)'[e];"
                "testsrc2=size=320x180:rate=25:duration=3,hflip[f];"
                "[a][b][c][d][e][f]concat=n=6:v=1:a=0,format=yuv420p[v];"
                "sine=frequency=440:sample_rate=48000:duration=3[t];"
                "anullsrc=r=48000:cl=mono,atrim=duration=11[s];[t][s]concat=n=2:v=0:a=1[au]",
                "-map", "[v]", "-map", "[au]", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac",
                out.string()});
}

// 10 s: 5 s sharp, then 5 s blurred; silent sound track.
void half_blurred_clip(const fs::path& out) {
  // The silent track is there on purpose: the file has sound to measure, so a result of no voice
  // comes from the levels and not from a missing track.
  test::ffmpeg({"-filter_complex",
                "testsrc2=size=320x180:rate=25:duration=5[a];"
                "testsrc2=size=320x180:rate=25:duration=5,boxblur=12:3[b];"
                "[a][b]concat=n=2:v=1:a=0,format=yuv420p[v];anullsrc=r=48000:cl=mono,atrim=duration=10[s]",
                "-map", "[v]", "-map", "[s]", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac",
                out.string()});
}

void black_photo(const fs::path& out) {
  test::ffmpeg({"-f", "lavfi", "-i", "color=c=black:size=64x48", "-frames:v", "1", out.string()});
}

class Analysis : public ::testing::Test {
 protected:
  // Must stay the first member: root and work are built from it in order of declaration, and it is
  // destroyed after the library that uses its folder.
  test::TempDir tmp;
  fs::path root = tmp / "trip";
  fs::path work = root / "_montra";
  std::unique_ptr<Library> lib;
  FfmpegLog fflog;

  // Call it once the test's files are written, since the items come from this scan. A second call
  // replaces the library, and with it the items that item() handed out.
  void scan() {
    lib = std::make_unique<Library>(root, work);
    lib->scan();
  }
  // Needs scan() first, as the indexer and the default transcript loader both work on the library.
  // A loader given by the test is kept, while the ffmpeg log and the silent logger are set in any
  // case.
  std::unique_ptr<Indexer> indexer(IndexerOptions o = {}) {
    o.fflog = &fflog;
    o.log = [](const std::string&) {};
    if (!o.load_transcript) o.load_transcript = [this](const Item& it) { return load_transcript(*lib, it); };
    return std::make_unique<Indexer>(*lib, std::move(o));
  }
  // The id must be one that scan() found, because the result is dereferenced at once.
  const Item& item(const std::string& id) { return *lib->find_by_id(id); }
};

// Gives the first issue of the kind, or null when there is none. The pointer leads into `basic`,
// which has to outlive it.
const Json* issue(const Json& basic, std::string_view kind) {
  for (const Json& i : basic["issues"])
    if (i["kind"] == kind) return &i;
  return nullptr;
}

TEST_F(Analysis, FindsEachDefectWhereItIs) {
  fs::create_directories(root);
  defects_clip(root / "d.mp4");
  scan();
  auto ix = indexer();
  const Item& it = item("d.mp4");
  // Runs the stage directly in the test's thread, so the record can be read as soon as the call
  // returns.
  ix->basic_stage(it);

  const auto rec = ix->get(it.key);
  ASSERT_TRUE(rec);
  // The signature ties the record to the file as it was measured, and the version to the rules it
  // was measured by.
  EXPECT_EQ((*rec)["sig"], Indexer::signature(it));
  EXPECT_EQ((*rec)["v"], ANALYSIS_VERSION);
  const Json& basic = (*rec)["basic"];
  // Bins are half a second long, so 14 s give about 28. The count is taken from the duration the
  // library found, which the encoding may shift a little.
  const size_t n = static_cast<size_t>(bin_count(*it.dur));
  EXPECT_EQ(basic["luma"].size(), n);
  EXPECT_EQ(basic["audio"].size(), n);
  EXPECT_EQ(basic["bad"].size(), n);

  // The times follow from the lengths in defects_clip: black begins after the 3 s of picture, and
  // each later defect 2 s after the one before. One bin of tolerance allows for a frame that falls
  // across a border.
  struct Expect {
    std::string_view kind;
    double a, b;
  } expected[] = {{DARK, 3.0, 5.0}, {BLOWN, 5.0, 7.0}, {BLURRY, 7.0, 9.0}, {SHAKY, 9.0, 11.0}};
  for (const Expect& e : expected) {
    const Json* found = issue(basic, e.kind);
    ASSERT_TRUE(found) << e.kind << " missing in " << basic["issues"].dump();
    EXPECT_NEAR((*found)["a"].get<double>(), e.a, 0.5) << e.kind;
    EXPECT_NEAR((*found)["b"].get<double>(), e.b, 0.5) << e.kind;
  }
  // Bins 0 to 4 end at 2.5 s. Bins 5 and 6 lie on either side of the cut at 3 s and are left
  // unchecked, as a frame over the border could change them.
  for (size_t bin = 0; bin < 5; ++bin) EXPECT_EQ(basic["bad"][bin], false) << bin;
  // From 3.5 s to 8.5 s the picture is black, white, then blurred, so the bad bins run on without
  // a gap although the kind changes twice.
  for (size_t bin = 7; bin < 17; ++bin) EXPECT_EQ(basic["bad"][bin], true) << bin;

  // The hard cut from picture to black.
  bool cut = false;
  for (const Json& t : basic["scenes"]) cut = cut || std::abs(t.get<double>() - 3.0) <= 0.3;
  EXPECT_TRUE(cut) << basic["scenes"].dump();
  // Three seconds of tone: voice.
  EXPECT_EQ(basic["speechy"], true);
  // The tone has to be louder than -38, the level above which a bin counts towards voice; the
  // silent end sits at the floor of -90.
  EXPECT_GT(basic["audio"][0].get<double>(), -38);
  EXPECT_EQ(basic["audio"][n - 1], -90);

  // Key frames: one file per time, made by ffmpeg into the frames folder.
  const auto times = key_frame_times(basic["scenes"].get<std::vector<double>>(), *it.dur);
  // The expected times are worked out from the scenes just stored, so the test holds wherever the
  // scene detection put its cuts.
  ASSERT_EQ((*rec)["frames"].size(), times.size());
  for (const Json& f : (*rec)["frames"]) {
    ASSERT_TRUE(f["file"].is_string()) << f.dump();
    EXPECT_TRUE(fs::is_regular_file(ix->frames_dir() / f["file"].get<std::string>()));
  }
  // The item's temporary folder must be gone once its frames are in place.
  EXPECT_FALSE(fs::exists(ix->dir() / (".tmp_" + it.key)));

  // Every run is in the ffmpeg log under the item's id.
  const Json log = fflog.since(0)["entries"];
  // An empty log would let the loop below pass without checking a single run.
  ASSERT_FALSE(log.empty());
  for (const Json& e : log) {
    EXPECT_EQ(e["kind"], "analysis");
    EXPECT_EQ(e["label"], "d.mp4");
    EXPECT_EQ(e["rc"], 0);
  }

  // The summary and the counts read the record.
  const Json s = ix->short_of(it);
  EXPECT_EQ(s["issues"], basic["issues"]);
  EXPECT_EQ(s["voice"], true);
  EXPECT_EQ(s["scenes"], basic["scenes"].size());
  // A voice was heard but there is no transcript, so the summary has "voice" and no "speech".
  EXPECT_FALSE(s.contains("speech"));
  EXPECT_EQ(ix->summary(), Json({{"d.mp4", s}}));
  // Speech stays at 0 although the clip is measured: it has a voice that has not been searched for
  // words yet.
  EXPECT_EQ(ix->counts(), Json::parse(R"({"basic":1,"speech":0,"vision":0,"total":1,"videos":1})"));

  // A record on disk is read back by a new indexer the same.
  EXPECT_EQ(indexer()->get(it.key), rec);
}

TEST_F(Analysis, BestPieceAvoidsTheBlurAndSilenceMeansNoVoice) {
  fs::create_directories(root);
  half_blurred_clip(root / "h.mp4");
  scan();
  auto ix = indexer();
  const Item& it = item("h.mp4");
  ix->basic_stage(it);
  const Json basic = (*ix->get(it.key))["basic"];
  ASSERT_EQ(basic["best"].size(), 1u) << basic.dump();
  // Six bins of equal score in the sharp half: the latest of them.
  EXPECT_EQ(basic["best"][0]["a"], 2.0);
  EXPECT_EQ(basic["best"][0]["b"], 5.0);
  EXPECT_EQ(basic["speechy"], false);
  // A clip measured as silent has no words to look for, so its speech counts as done without a
  // transcript, and the count below includes it.
  EXPECT_TRUE(ix->speech_done(it, ix->get(it.key)));
  EXPECT_EQ(ix->counts()["speech"], 1);
}

TEST_F(Analysis, PhotoIssuesAreWordsAndItsKeyFrameIsAtZero) {
  fs::create_directories(root);
  black_photo(root / "p.jpg");
  scan();
  auto ix = indexer();
  const Item& it = item("p.jpg");
  ix->basic_stage(it);
  const Json rec = *ix->get(it.key);
  // A photo has no timeline, so its issues are plain words instead of the spans with start and end
  // that a video gets.
  EXPECT_EQ(rec["basic"]["issues"], Json{"темно"});
  ASSERT_EQ(rec["frames"].size(), 1u);
  EXPECT_EQ(rec["frames"][0]["t"], 0);
  EXPECT_EQ(rec["frames"][0]["file"], it.key + "_00000.jpg");
  // Voice, scenes and best pieces belong to videos and are left out here, not given as empty
  // values.
  EXPECT_EQ(ix->short_of(it), Json({{"issues", {"темно"}}}));
  EXPECT_EQ(ix->vision_frames(), 1);
}

TEST_F(Analysis, AChangedFileMakesTheRecordStaleAndAnUnreadableOneIsAbsent) {
  fs::create_directories(root);
  black_photo(root / "p.jpg");
  scan();
  auto ix = indexer();
  const Item& it = item("p.jpg");
  ix->basic_stage(it);
  ASSERT_TRUE(ix->fresh(it, ix->get(it.key), "basic"));

  struct utimbuf times {
    1000, 1000
  };
  // Only the file's times change; its content and the scanned item stay the same. The library is
  // not scanned again, so the record goes stale by what is on the disk now.
  ASSERT_EQ(::utime(it.full.c_str(), &times), 0);
  EXPECT_FALSE(ix->fresh(it, ix->get(it.key), "basic"));
  // A stale record gives an empty summary, although get() still returns it.
  EXPECT_EQ(ix->short_of(it), Json::object());
  EXPECT_EQ(ix->counts()["basic"], 0);

  test::write_text(ix->path(it.key), "{not json");
  // A new indexer has to read the damaged file from the disk, and it reports no record instead of
  // throwing.
  EXPECT_EQ(indexer()->get(it.key), std::nullopt);
}

TEST_F(Analysis, SummaryTakesTheRecordOnlyWhileCurrentAndTheTranscriptAlways) {
  fs::create_directories(root);
  half_blurred_clip(root / "h.mp4");
  // The transcript is found by the clip's name, h.json for h.mp4, and is written before the scan.
  test::write_text(work / "transcripts" / "h.json",
                   R"({"segments":[{"start":1,"end":2,"text":"hello"},{"start":3,"end":4,"text":"there"}]})");
  scan();
  auto ix = indexer();
  const Item& it = item("h.mp4");
  ix->basic_stage(it);
  Json rec = *ix->get(it.key);
  // The description is written into the record by hand, since no vision engine is set in this
  // test. It sits beside the basic part under the same signature, so both go stale together.
  rec["vision"] = {{"desc", "A test pattern"}, {"tags", {"pattern"}}, {"by", "claude"}, {"model", "claude"}};
  ix->put(it.key, rec);

  Json s = ix->short_of(it);
  EXPECT_EQ(s["issues"], rec["basic"]["issues"]);
  EXPECT_EQ(s["best"], rec["basic"]["best"]);
  EXPECT_FALSE(s.contains("voice"));  // silence
  EXPECT_EQ(s["desc"], "A test pattern");
  EXPECT_EQ(s["desc_by"], "claude");
  EXPECT_EQ(s["tags"], Json{"pattern"});
  // The texts of the two segments are joined with a space.
  EXPECT_EQ(s["speech"], "hello there");
  EXPECT_TRUE(ix->fresh(it, ix->get(it.key), "vision"));
  EXPECT_EQ(ix->counts()["vision"], 1);
  // The transcript marks the speech as searched for.
  EXPECT_TRUE(ix->speech_done(it, std::nullopt));

  struct utimbuf times {
    1000, 1000
  };
  ASSERT_EQ(::utime(it.full.c_str(), &times), 0);
  // The record's issues, best pieces and description all drop out once the file has changed, while
  // the transcript, which is kept apart from the record, remains.
  EXPECT_EQ(ix->short_of(it), Json({{"speech", "hello there"}}));
  EXPECT_EQ(ix->counts()["vision"], 0);
  EXPECT_FALSE(ix->fresh(it, ix->get(it.key), "vision"));
}

// A vision engine whose check fails with the given message.
class FailingVision : public VisionEngine {
 public:
  explicit FailingVision(std::string error) : error_(std::move(error)) {}
  Json check(bool) override {
    Json j{{"ok", false}};
    // An empty message leaves the key out altogether, so the indexer has to come up with a text of
    // its own.
    if (!error_.empty()) j["error"] = error_;
    return j;
  }
  bool current(const Json&) const override { return false; }
  void describe(const Item&, int, StageRun&) override {}

 private:
  std::string error_;
};

// A vision model that describes every item it is given, counting the frames asked for.
class CountingVision : public VisionEngine {
 public:
  explicit CountingVision(bool ok) : ok_(ok) {}
  Json check(bool) override { return Json{{"ok", ok_}}; }
  bool current(const Json&) const override { return true; }
  void describe(const Item& item, int max_frames, StageRun&) override {
    // Thrown before the item is noted down, so `asked` holds just the items that were described.
    if (item.id == "broken.mp4") throw std::runtime_error("the model gave up");
    asked.push_back({item.id, max_frames});
  }
  std::vector<std::pair<std::string, int>> asked;

 private:
  bool ok_;
};

TEST_F(Analysis, DescribeNowMeasuresWhatIsMissingAndCountsTheDescribed) {
  fs::create_directories(root);
  half_blurred_clip(root / "a.mp4");
  // This file is a proper video despite its name: it can be measured, and the failure comes from
  // the model alone.
  half_blurred_clip(root / "broken.mp4");
  scan();
  auto model = std::make_shared<CountingVision>(true);
  IndexerOptions o;
  // The test keeps its own share of the model to read `asked` after the indexer has used it.
  o.vision = model;
  auto ix = indexer(std::move(o));
  const std::vector<const Item*> items{&item("a.mp4"), &item("broken.mp4")};
  // The deadline is a point in time in clock seconds, not a length, hence now plus 600.
  EXPECT_EQ(ix->describe_now(items, 3, now_seconds() + 600), 1);  // the failing one is logged and passed over
  EXPECT_EQ(model->asked, (std::vector<std::pair<std::string, int>>{{"a.mp4", 3}}));
  EXPECT_TRUE(ix->fresh(item("a.mp4"), ix->get(item("a.mp4").key), "basic"));  // measured first
  // A deadline already passed describes nothing; so does a model whose check is not ok.
  EXPECT_EQ(ix->describe_now(items, 3, now_seconds() - 1), 0);
  IndexerOptions off;
  off.vision = std::make_shared<CountingVision>(false);
  EXPECT_EQ(indexer(std::move(off))->describe_now(items, 3, now_seconds() + 600), 0);
}

// An empty set of ids selects nothing and is refused, while no set at all selects all items. When
// vision and speech are both unavailable, the refusal names vision.
TEST_F(Analysis, StartRefusesWithoutStartingAThread) {
  fs::create_directories(root);
  black_photo(root / "p.jpg");
  scan();
  struct Case {
    std::shared_ptr<VisionEngine> vision;
    Json stages;
    std::optional<std::set<std::string>> ids;
    std::string error;
  } cases[] = {
      {nullptr, Json::array({"basic"}), std::set<std::string>{}, "no files to analyse"},
      {nullptr, Json::array({"basic"}), std::set<std::string>{"other.mp4"}, "no files to analyse"},
      {nullptr, Json::array({"speech"}), std::nullopt, "speech recognition is not installed"},
      {nullptr, Json::array({"vision", "speech"}), std::nullopt,
       "Shot descriptions: the model is not available"},
      {std::make_shared<FailingVision>(""), Json::array({"vision"}), std::nullopt,
       "Shot descriptions: the model is not available"},
      {std::make_shared<FailingVision>("сервер модели не отвечает"), Json::array({"vision"}), std::nullopt,
       "Shot descriptions: сервер модели не отвечает"},
  };
  for (const Case& c : cases) {
    IndexerOptions o;
    o.vision = c.vision;
    auto ix = indexer(o);
    const Json refused = ix->start(c.stages, c.ids);
    EXPECT_EQ(refused["error"], c.error) << c.stages.dump();
    EXPECT_TRUE(refused["code"].is_string() && !refused["code"].get<std::string>().empty()) << refused.dump();
    // The status has no stage, count or finish time of a run, which shows that the refused start
    // left nothing behind.
    EXPECT_EQ(ix->status(), Json({{"active", false}, {"counts", ix->counts()}}));
  }
}

// Polls the indexer's status until `done` holds for it (or a minute has passed).
Json wait_status(const Indexer& ix, const std::function<bool(const Json&)>& done) {
  // The steady clock keeps the limit at a minute even if the system time is changed meanwhile.
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  Json st = ix.status();
  while (!done(st) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    st = ix.status();
  }
  // After a timeout this is the last status seen, for which `done` may not hold, so callers check
  // the condition again themselves.
  return st;
}

TEST_F(Analysis, IndexerRunAnalysesTheItemsInScopeOnce) {
  fs::create_directories(root);
  black_photo(root / "p.jpg");
  half_blurred_clip(root / "h.mp4");
  // Its name makes the library take it as a video, but ffmpeg cannot read it, which gives the run
  // one item that fails.
  test::write_text(root / "broken.mp4", "not a video");
  scan();
  auto ix = indexer();
  ASSERT_EQ(ix->start(std::nullopt, std::nullopt), Json({{"ok", true}}));
  // The second call comes straight after the first, so the run has to count as active by the time
  // start() returns.
  EXPECT_EQ(ix->start(std::nullopt, std::nullopt),
            Json({{"error", "an analysis is already running"}, {"code", "analysis_busy"}, {"args", Json::object()}}));
  Json st = wait_status(*ix, [](const Json& s) { return s["active"] == false; });
  ASSERT_EQ(st["active"], false) << st.dump();
  // With no engine set and no stages named, the run is left with the basic stage.
  EXPECT_EQ(st["stages"], Json{"basic"});
  EXPECT_EQ(st["stage"], "basic");
  EXPECT_EQ(st["n"], 3);
  // The failed item is counted as passed too, so i reaches n. It adds to "errors", while "error"
  // stays null because the run itself went through.
  EXPECT_EQ(st["i"], 3);
  EXPECT_EQ(st["errors"], 1);  // the file that is no video
  EXPECT_TRUE(st["error"].is_null());
  EXPECT_TRUE(st["current"].is_null());
  EXPECT_TRUE(st["finished"].is_number());
  EXPECT_EQ(st["counts"]["basic"], 2);

  // A second run over fresh records measures nothing again.
  const size_t runs = fflog.since(0)["entries"].size();
  // The unknown stage is dropped without a refusal as long as a known one is left.
  ASSERT_EQ(ix->start(Json::array({"basic", "nonsense"}), std::set<std::string>{"h.mp4"}),
            Json({{"ok", true}}));
  st = wait_status(*ix, [](const Json& s) { return s["active"] == false; });
  // Items with a fresh record are taken out before counting, so n is 0 and not 1, and the ffmpeg
  // log does not grow.
  EXPECT_EQ(st["n"], 0);
  EXPECT_EQ(st["errors"], 0);
  EXPECT_EQ(fflog.since(0)["entries"].size(), runs);
}

TEST_F(Analysis, IndexerRunStopEndsTheRunningMeasurement) {
  fs::create_directories(root);
  // Long enough that the stop lands while ffmpeg measures it.
  test::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=120", "-c:v", "libx264",
                "-preset", "ultrafast", (root / "long.mp4").string()});
  scan();
  auto ix = indexer();
  // With no run there is nothing to stop, and the answer is false; the same holds again after the
  // run has ended.
  EXPECT_FALSE(ix->stop());
  ASSERT_EQ(ix->start(std::nullopt, std::nullopt), Json({{"ok", true}}));
  // Stopping before the item is under way would not test the interruption of ffmpeg, so the test
  // waits until the status names it.
  Json st = wait_status(*ix, [](const Json& s) { return s["current"] == "long.mp4"; });
  ASSERT_EQ(st["current"], "long.mp4");
  EXPECT_TRUE(ix->stop());
  st = wait_status(*ix, [](const Json& s) { return s["active"] == false; });
  EXPECT_EQ(st["active"], false);
  // The interrupted item counts as an error of that item, not of the run.
  EXPECT_EQ(st["errors"], 1);
  EXPECT_TRUE(st["error"].is_null());
  // A measurement cut short must leave no record, or the clip would later pass as analysed. The
  // library's one item is the first in order.
  EXPECT_EQ(ix->get(lib->order()[0]), std::nullopt);
  EXPECT_FALSE(ix->stop());
}

}  // namespace
}  // namespace montra
