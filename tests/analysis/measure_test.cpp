// The rules of the basic analysis on measurements made up for each case: reading ffmpeg's metadata
// files, bins, problem spots, best pieces and key-frame times.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "analysis/measure.h"

namespace montra {
namespace {

using ::testing::ElementsAre;

// Curves of n bins of well-lit, sharp, steady picture.
Curves clean(size_t n) {
  // Each value is well inside its limits: brightness 120 between 40 and 210, blur 3 under 8,
  // motion 5 under 35. The sound is silence, so a test changes just the curve it is about.
  Curves c;
  c.luma.assign(n, 120);
  c.sat.assign(n, 60);
  c.blur.assign(n, 3);
  c.motion.assign(n, 5);
  c.audio.assign(n, -90);
  return c;
}

TEST(Metadata, RowsStartAtFrameLinesAndKeepNumbersByTheirLastNamePart) {
  const auto rows = parse_metadata(
      "lavfi.signalstats.YAVG=99\n"  // before any frame: no row to add to
      "frame:0    pts:0       pts_time:0\n"
      "lavfi.signalstats.YAVG=120.831\n"
      "lavfi.blur=nan\n"
      "lavfi.scd.score=0.000\n"
      "frame:1    pts:1       pts_time:0.25\r\n"
      "lavfi.astats.Overall.RMS_level=-inf\n"
      "lavfi.astats.Overall.Peak_level=-16.5\r\n"
      "garbage without a value\n"
      "frame:2 pts:2\n"
      "=5\n"
      "plain=7");
  // Three frame lines make three rows; the brightness of 99 before the first of them is lost.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].t, 0);
  EXPECT_EQ(rows[0].get("YAVG"), 120.831);
  // Values that are not finite numbers, nan here and -inf below, are left out, so a reader sees
  // them as absent and not as zero.
  EXPECT_EQ(rows[0].get("blur"), std::nullopt);
  EXPECT_EQ(rows[0].get("score"), 0.0);
  // The line ends in a carriage return, which must not spoil the number.
  EXPECT_EQ(rows[1].t, 0.25);
  EXPECT_EQ(rows[1].get("RMS_level"), std::nullopt);
  EXPECT_EQ(rows[1].get("Peak_level"), -16.5);
  // A frame line without pts_time still opens a row, at time 0.
  EXPECT_EQ(rows[2].t, 0);
  EXPECT_EQ(rows[2].get("plain"), 7.0);
  // "=5" has no name and is not stored, so "plain" is the row's one value.
  EXPECT_EQ(rows[2].values.size(), 1u);
  EXPECT_TRUE(parse_metadata("").empty());
}

TEST(Bins, CountAndPlace) {
  struct Case {
    double duration;
    int n;
  } cases[] = {{20, 40}, {0.2, 1}, {0, 1}, {10.25, 20}, {10.3, 21}};
  // The duration is divided by 0.5 and rounded, with at least one bin: 10.3 s give 20.6 and so 21,
  // while the tie at 20.5 from 10.25 s goes to 20.
  for (const Case& c : cases) EXPECT_EQ(bin_count(c.duration), c.n) << c.duration;
  EXPECT_EQ(bin_of(19.9, 40), 39);
  // 25 s would be bin 50 and is held at the last one; a negative time goes to bin 0 in the same
  // way.
  EXPECT_EQ(bin_of(25, 40), 39);
  EXPECT_EQ(bin_of(0.49, 40), 0);
  EXPECT_EQ(bin_of(0.5, 40), 1);
  EXPECT_EQ(bin_of(-1, 40), 0);
}

TEST(Bins, MeasurementsAreAveragedPerBinAndSoundKeepsTheLastRow) {
  std::vector<MetaRow> picture;
  for (double t : {0.0, 0.25, 0.5, 0.75, 19.9})
    picture.push_back({t, {{"YAVG", t < 0.5 ? 100 : 50}, {"YDIF", 40}, {"SATAVG", 10.04}}});
  std::vector<MetaRow> sound{
      {0, {{"RMS_level", -20.04}}}, {0.4, {{"RMS_level", -30}}}, {1.0, {}}, {19.5, {{"RMS_level", -200}}}};
  // Frames at 0 and 0.25 s share bin 0, those at 0.5 and 0.75 s bin 1, and 19.9 s falls into bin
  // 39. In the sound, the row at 0.4 s replaces the one at 0 s, a row without a level leaves -90,
  // and -200 is raised to -90.
  const VideoMeasure m = measure_video(picture, sound, 20.0);
  ASSERT_EQ(m.curves.luma.size(), 40u);
  EXPECT_EQ(m.curves.luma[0], 100);
  EXPECT_EQ(m.curves.luma[1], 50);
  EXPECT_EQ(m.curves.luma[2], 0);  // no frames
  EXPECT_EQ(m.curves.luma[39], 50);
  EXPECT_EQ(m.curves.sat[0], 10.0);
  EXPECT_EQ(m.curves.motion[0], 0);  // frames up to 0.3 s have nothing to differ from
  EXPECT_EQ(m.curves.motion[1], 40);
  EXPECT_EQ(m.curves.audio[0], -30);
  EXPECT_EQ(m.curves.audio[2], -90);
  EXPECT_EQ(m.curves.audio[39], -90);
  // Without a duration, the last frame's time decides.
  EXPECT_EQ(measure_video(picture, {}, std::nullopt).curves.luma.size(), 40u);
}

TEST(Scenes, StrongChangesAfterHalfASecondAndApart) {
  std::vector<MetaRow> rows;
  for (auto [t, score] :
       {std::pair{0.25, 50.0}, {1.0, 20.0}, {2.0, 30.0}, {2.75, 30.0}, {3.0, 14.0}, {4.333, 15.0}})
    rows.push_back({t, {{"score", score}}});
  // 0.25 s is too early, 2.0 s is only 1 s after the scene at 1.0 s, and 3.0 s is too close to
  // 2.75 s. The score of 15 at 4.333 s is enough, and the time is rounded to hundredths.
  EXPECT_THAT(measure_video(rows, {}, 10.0).scenes, ElementsAre(1.0, 2.75, 4.33));
}

TEST(Defects, OneKindPerBinInOrder) {
  struct Case {
    double luma, blur, motion;
    std::string kind;
  } cases[] = {
      {35, 9, 50, "темно"},
      {0, 9, 0, "размыто"},
      {211, 9, 0, "пересвет"},
      {120, 8.1, 40, "размыто"},
      {120, 8, 36, "резкое движение"},
      {120, 8, 35, ""},
      {40, 0, 0, ""},
      {210, 0, 0, ""},
  };
  // The cases sit on the limits, which themselves still pass: blur 8, motion 35, brightness 40 and
  // 210. Exposure comes before blur and blur before motion, so 35 with blur 9 and motion 50 is
  // dark. Brightness 0 means no frames, not darkness, and leaves the blur to decide.
  for (const Case& c : cases) {
    Curves curves;
    curves.luma = {c.luma};
    curves.blur = {c.blur};
    curves.motion = {c.motion};
    EXPECT_EQ(bin_defects(curves), std::vector<std::string>{c.kind}) << c.luma << " " << c.blur;
  }
}

TEST(Defects, RunsOfTwoBinsBecomeIssues) {
  std::vector<std::string> d(12);
  d[1] = d[2] = "темно";           // 1.0 s: an issue
  d[4] = "темно";                  // 0.5 s: not
  d[6] = d[7] = d[8] = "размыто";  // 1.5 s
  d[9] = d[10] = "темно";
  // An issue ends where its last bin ends: bins 1 and 2 give 0.5 to 1.5 s. A change of kind splits
  // a run, so the blur of bins 6 to 8 ends at 4.5 s, where the dark begins.
  EXPECT_THAT(issues_of(d),
              ElementsAre(Issue{"темно", 0.5, 1.5}, Issue{"размыто", 3.0, 4.5}, Issue{"темно", 4.5, 5.5}));

  Curves c = clean(10);
  c.luma[4] = 20;
  // A single dark bin is too short to be listed as an issue but is still marked bad, so the choice
  // of best pieces can avoid it.
  const Json basic = video_basic({c, {}, 5.0}, false);
  EXPECT_EQ(basic["issues"], Json::array());
  EXPECT_EQ(basic["bad"][4], true);
  EXPECT_EQ(basic["bad"][3], false);
}

TEST(Best, WindowLengthAndCountFollowTheClipLength) {
  struct Case {
    double duration;
    size_t pieces;
    double length;
  } cases[] = {{10, 1, 3.0}, {3.5, 0, 0}, {4, 1, 3.0}, {20, 2, 6.0}, {40, 3, 6.0}};
  // Half a second at both ends is not used. A clip of 4 s leaves exactly the 3 s of the shortest
  // window, from 0.5 to 3.5 s, while 3.5 s leaves 2.5 s and gives no piece.
  for (const Case& c : cases) {
    const size_t n = static_cast<size_t>(bin_count(c.duration));
    const auto best = best_pieces(clean(n), std::vector<bool>(n, false), c.duration);
    ASSERT_EQ(best.size(), c.pieces) << c.duration;
    for (const BestPiece& p : best) {
      EXPECT_DOUBLE_EQ(p.b - p.a, c.length) << c.duration;
      EXPECT_GE(p.a, 0.5);
      EXPECT_LE(p.b, c.duration - 0.5);
      EXPECT_DOUBLE_EQ(p.score, 1.15);
    }
  }
}

TEST(Best, EqualScoresTakeTheLaterStartAndBadBinsAreAvoided) {
  // 10 s, window of 6 bins: all equal, so the last window that leaves out the final half second.
  auto best = best_pieces(clean(20), std::vector<bool>(20, false), 10);
  EXPECT_THAT(best, ElementsAre(BestPiece{6.5, 9.5, 1.15}));

  Curves c = clean(20);
  std::vector<bool> bad(20, false);
  // From bin 8, at 4.0 s, everything is bad, so the latest clean window is bins 2 to 7, or 1.0 to
  // 4.0 s.
  for (size_t i = 8; i < 20; ++i) bad[i] = true;
  best = best_pieces(c, bad, 10);
  EXPECT_THAT(best, ElementsAre(BestPiece{1.0, 4.0, 1.15}));

  // A bin without frames (luma 0) counts as badly exposed: the window leaves it out.
  c = clean(20);
  // Bin 15 begins at 7.5 s. Between its end and 9.5 s there is no room for a 3 s window, so the
  // best one ends just before it.
  c.luma[15] = 0;
  EXPECT_THAT(best_pieces(c, std::vector<bool>(20, false), 10), ElementsAre(BestPiece{4.5, 7.5, 1.15}));

  // Nothing good enough.
  EXPECT_TRUE(best_pieces(c, std::vector<bool>(20, true), 10).empty());
}

TEST(KeyFrames, MiddlesOfScenesOrThreePointsOfALongClip) {
  struct Case {
    std::vector<double> scenes;
    double duration;
    std::vector<double> times;
  } cases[] = {
      {{}, 40, {8, 20, 32}},
      {{}, 10, {5}},
      {{}, 0.5, {0.25}},
      {{}, 0, {0}},
      {{4, 8}, 12, {2, 6, 10}},
      {{10}, 20, {4, 10, 16}},  // two middles in a long clip
      {{1, 2, 3, 4, 5, 6, 7, 8}, 9, {0.5, 1.5, 3.5, 4.5, 6.5, 7.5}},
      {{0.5}, 10, {5.25}},  // half a second from the start: no middle there
  };
  // Without scenes, 40 s are sampled at 0.2, 0.5 and 0.8 of the length. Nine scenes are thinned to
  // six frames spread over the clip: the middles numbered 0, 1, 3, 4, 6 and 7.
  for (const Case& c : cases) EXPECT_EQ(key_frame_times(c.scenes, c.duration), c.times) << c.duration;
}

TEST(Photo, IssueWordsCanCombine) {
  struct Case {
    double luma, blur;
    Json issues;
  } cases[] = {{35, 9, Json{"темно", "размыто"}}, {211, 1, Json{"пересвет"}}, {120, 8, Json::array()}};
  for (const Case& c : cases) {
    // Unlike a video's bin, which gets one kind, a photo can be dark and blurred at once. The
    // limits are the same, so blur 8 is no issue.
    const Json basic = photo_basic({0, {{"YAVG", c.luma}, {"blur", c.blur}, {"SATAVG", 12.34}}});
    EXPECT_EQ(basic["issues"], c.issues) << c.luma;
    EXPECT_EQ(basic["sat"], 12.3);
  }
}

TEST(Record, SpeechyNeedsSoundAndThreeLoudBins) {
  Curves c = clean(10);
  c.audio[1] = c.audio[5] = -37.9;
  // Two bins above -38 are not enough. The third, at bin 7, makes it voice although the three are
  // not neighbours, and at exactly -38 it no longer counts.
  EXPECT_EQ(video_basic({c, {}, 5}, true)["speechy"], false);
  c.audio[7] = -10;
  EXPECT_EQ(video_basic({c, {}, 5}, true)["speechy"], true);
  EXPECT_EQ(video_basic({c, {}, 5}, false)["speechy"], false);
  c.audio[7] = -38;
  EXPECT_EQ(video_basic({c, {}, 5}, true)["speechy"], false);
}

TEST(Command, OnePassForPictureAndSound) {
  const auto args = video_measure_args("/f/a.mp4", true, "v.txt", "a.txt");
  // Both outputs go to ffmpeg's null format, so no media file is written and the input is decoded
  // once for the two graphs. Without sound the last five arguments fall away, which leaves nine.
  EXPECT_THAT(args, ElementsAre("-i", "/f/a.mp4", "-filter_complex",
                                video_graph("v.txt") + ";" + audio_graph("a.txt"), "-map", "[vo]", "-f",
                                "null", "-", "-map", "[ao]", "-f", "null", "-"));
  EXPECT_EQ(video_measure_args("/f/a.mp4", false, "v.txt", "a.txt").size(), 9u);
  const auto photo = photo_measure_args("/f/p.jpg", 6, "v.txt");
  // The filter below turns the picture itself, so ffmpeg's own turning is switched off, or the
  // photo could be turned twice. As an input option it has to come before -i.
  EXPECT_EQ(photo[0], "-noautorotate");
  EXPECT_THAT(photo, ::testing::Contains(::testing::StartsWith("transpose=1,scale=640:640")));
}

}  // namespace
}  // namespace montra
