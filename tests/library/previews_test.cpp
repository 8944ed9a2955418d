// The preview makers' ffmpeg command lines and the percent of a proxy's progress.

#include "library/previews.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "library/library.h"
#include "library/metadata.h"

namespace montra {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The path is only text that the expected argument lists repeat, so no clip has to exist on disk.
// An empty dur means an unknown length.
Item video(std::optional<double> dur, std::optional<double> fps = 25.0) {
  Item it;
  it.key = "0123456789abcdef";
  it.id = "Day 1/clip.mkv";
  it.name = "clip.mkv";
  it.kind = "video";
  it.full = "/footage/Day 1/clip.mkv";
  it.dur = dur;
  it.fps = fps;
  return it;
}

Item photo(std::optional<int> orient) {
  Item it;
  it.key = "fedcba9876543210";
  it.name = "IMG_1.jpg";
  it.kind = "photo";
  it.full = "/footage/IMG_1.jpg";
  it.orient = orient;
  return it;
}

// The renderer and the previews both turn photos with this one table: the filters alone, and as the
// prefix of a thumbnail's filter chain.
TEST(RotationPrefix, EveryExifOrientation) {
  // A missing tag, 1 and the out-of-range 0 and 9 yield no filter. The prefix has its comma only
  // after a non-empty filter, since a lone comma would break the chain behind it.
  const struct {
    std::optional<int> orient;
    const char* filters;
    const char* prefix;
  } cases[] = {
      {std::nullopt, "", ""},
      {1, "", ""},
      {2, "hflip", "hflip,"},
      {3, "hflip,vflip", "hflip,vflip,"},
      {4, "vflip", "vflip,"},
      {5, "transpose=0", "transpose=0,"},
      {6, "transpose=1", "transpose=1,"},
      {7, "transpose=3", "transpose=3,"},
      {8, "transpose=2", "transpose=2,"},
      {0, "", ""},
      {9, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(upright_filters(c.orient), c.filters) << c.orient.value_or(-1);
    EXPECT_EQ(rotation_prefix(c.orient), c.prefix) << c.orient.value_or(-1);
  }
}

TEST(ThumbArgs, VideoSeeksToAThirdOfShortClipsAtMostOneSecond) {
  // The seek is a third of the duration, capped at 1 second and written with two decimals: 2.0 / 3
  // gives 0.67, and 600.0 hits the cap. Unknown and zero durations start at 0.00.
  const std::pair<std::optional<double>, const char*> cases[] = {
      {2.0, "0.67"}, {std::nullopt, "0.00"}, {0.0, "0.00"}, {3.0, "1.00"}, {600.0, "1.00"}, {0.1, "0.03"},
  };
  for (const auto& [dur, seek] : cases) {
    EXPECT_THAT(thumb_args(video(dur)),
                ElementsAre("-ss", seek, "-i", "/footage/Day 1/clip.mkv", "-frames:v", "1", "-vf",
                            "scale=360:360:force_original_aspect_ratio=decrease", "-q:v", "4"))
        << dur.value_or(-1);
  }
}

// -noautorotate keeps ffmpeg from applying the orientation by itself; together with the explicit
// transpose, the photo would be turned twice.
TEST(ThumbArgs, PhotoIsTurnedByItsOrientationOnlyAndReadAsOnePicture) {
  // "-pattern_type none": a "%" in a photo's name is no numbered-sequence pattern.
  EXPECT_THAT(thumb_args(photo(6)),
              ElementsAre("-noautorotate", "-f", "image2", "-pattern_type", "none", "-i", "/footage/IMG_1.jpg",
                          "-frames:v", "1", "-vf", "transpose=1,scale=360:360:force_original_aspect_ratio=decrease",
                          "-q:v", "4"));
  // Index 10 is the value after -vf.
  EXPECT_EQ(thumb_args(photo(std::nullopt))[10], "scale=360:360:force_original_aspect_ratio=decrease");
}

TEST(ProxyBox, SixteenNinthsOfTheHeightRoundedDownToEven) {
  // 500 * 16 / 9 is 888.9, cut to 888; 505 gives 897.8, cut to 897 and then lowered to the even
  // 896.
  const std::pair<int, int> cases[] = {{540, 960}, {720, 1280}, {1080, 1920},
                                       {360, 640}, {500, 888},  {505, 896}};
  for (const auto& [h, box] : cases) EXPECT_EQ(proxy_box(h), box) << h;
}

TEST(ProxyRate, AtMostThirtyWrittenAsADecimal) {
  // 31.0 passes through unchanged while 50.0 becomes 30, so the cut-off lies somewhere above 31.
  // Unknown and zero rates get 30 as well.
  const std::pair<std::optional<double>, const char*> cases[] = {
      {25.0, "25.0"}, {29.97, "29.97"},   {59.94, "30"},        {50.0, "30"}, {60.0, "30"},
      {31.0, "31.0"}, {23.976, "23.976"}, {std::nullopt, "30"}, {0.0, "30"},
  };
  for (const auto& [fps, rate] : cases) EXPECT_EQ(proxy_rate(fps), rate) << fps.value_or(-1);
}

TEST(ProxyArgs, LightH264WithFrequentKeyFrames) {
  // The box for 540 is a 960 square, so upright clips fit it as well as wide ones. The question
  // mark in 0:a:0? lets clips without sound through, yuv420p needs the even sides that
  // force_divisible_by=2 gives, and -g 15 puts key frames at most half a second apart at 30 fps.
  EXPECT_THAT(
      proxy_args(video(2.0, 59.94), 540),
      ElementsAre(
          "-i", "/footage/Day 1/clip.mkv", "-map", "0:v:0", "-map", "0:a:0?", "-vf",
          "scale=960:960:force_original_aspect_ratio=decrease:force_divisible_by=2,fps=30,format=yuv420p",
          "-c:v", "libx264", "-preset", "veryfast", "-crf", "28", "-g", "15", "-bf", "0", "-c:a", "aac",
          "-b:a", "96k", "-ac", "2", "-movflags", "+faststart"));
  EXPECT_EQ(
      proxy_args(video(2.0, 25.0), 720)[7],
      "scale=1280:1280:force_original_aspect_ratio=decrease:force_divisible_by=2,fps=25.0,format=yuv420p");
}

TEST(SpriteArgs, TenFramesOverTheClip) {
  // Ten frames divided by the duration is the sampling rate: a 2 second clip is sampled at 5 fps
  // and fills the 10x1 tile. An unknown duration counts as 1 second, and 0.1 is raised to 0.2.
  const std::pair<std::optional<double>, const char*> cases[] = {{2.0, "fps=10/2.000"},
                                                                 {std::nullopt, "fps=10/1.000"},
                                                                 {0.1, "fps=10/0.200"},
                                                                 {12.3456, "fps=10/12.346"}};
  for (const auto& [dur, head] : cases)
    EXPECT_EQ(sprite_filter(dur),
              std::string(head) + ",scale=180:180:force_original_aspect_ratio=decrease,tile=10x1");

  const char* filter = "fps=10/2.000,scale=180:180:force_original_aspect_ratio=decrease,tile=10x1";
  // With true, only key frames are decoded, which is cheap and suits proxies because their key
  // frames lie close together. -skip_frame applies to the input, so it must stand before -i.
  EXPECT_THAT(sprite_args("/w/proxies/k.mp4", 2.0, true),
              ElementsAre("-skip_frame", "nokey", "-i", "/w/proxies/k.mp4", "-an", "-sn", "-vf", filter,
                          "-frames:v", "1", "-q:v", "5"));
  EXPECT_THAT(sprite_args("/f/a.mov", 2.0, false),
              ElementsAre("-i", "/f/a.mov", "-an", "-sn", "-vf", filter, "-frames:v", "1", "-q:v", "5"));
}

TEST(PreviewCommand, ProgressGoesRightAfterTheLogLevel) {
  EXPECT_THAT(
      preview_command({"-i", "/a.mkv"}, "/w/thumbs/k.jpg.part.jpg", false),
      ElementsAre("ffmpeg", "-nostdin", "-y", "-v", "error", "-i", "/a.mkv", "/w/thumbs/k.jpg.part.jpg"));
  // pipe:1 sends the progress lines to standard output, apart from the errors on standard error.
  EXPECT_THAT(preview_command({"-i", "/a.mkv"}, "/w/p.mp4", true),
              ElementsAre("ffmpeg", "-nostdin", "-y", "-v", "error", "-progress", "pipe:1", "-i", "/a.mkv",
                          "/w/p.mp4"));
}

TEST(PartPath, KeepsTheRealExtensionLast) {
  // ffmpeg picks the output format from the last extension, so a bare k.jpg.part would not tell it
  // what to write.
  EXPECT_EQ(part_path("/w/thumbs/k.jpg"), fs::path("/w/thumbs/k.jpg.part.jpg"));
  EXPECT_EQ(part_path("/w/proxies/k.mp4"), fs::path("/w/proxies/k.mp4.part.mp4"));
}

// The seconds come from the -progress lines (see ffmpeg_run_test for the lines themselves).
TEST(ProgressPercent, OfAKnownDuration) {
  struct Case {
    double seconds;
    std::optional<double> dur;
    std::optional<int> pct;
  };
  // The percent is cut, not rounded, and held at 99: 1.999999 of 2.0 is 99.99995 and still gives
  // 99. A missing or zero duration gives no percent, as there is nothing to divide by.
  const Case cases[] = {
      {1.0, 2.0, 50},
      {1.999999, 2.0, 99},
      {5.0, 2.0, 99},  // ffmpeg runs a little past the probed duration
      {0.333333, 1.0, 33},
      {0.0, 2.0, 0},
      {1.5, 2.0, 75},
      {1.0, std::nullopt, std::nullopt},
      {1.0, 0.0, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(progress_percent(c.seconds, c.dur), c.pct) << c.seconds << " of " << c.dur.value_or(-1);
}

TEST(FfmpegFrameCommand, SeekOnlyWithATime) {
  EXPECT_THAT(ffmpeg_frame_command("/f/a.mp4", std::nullopt),
              ElementsAre("ffmpeg", "-nostdin", "-v", "error", "-i", "/f/a.mp4", "-frames:v", "1", "-vf",
                          "scale=640:-2", "-q:v", "5", "-f", "image2pipe", "-vcodec", "mjpeg", "-"));
  // The seek adds two arguments before -i, which moves the filter from index 9 to 11.
  auto cmd = ffmpeg_frame_command("/f/a.mp4", 1.234, 320);
  EXPECT_THAT(std::vector<std::string>(cmd.begin() + 4, cmd.begin() + 7), ElementsAre("-ss", "1.23", "-i"));
  EXPECT_EQ(cmd[11], "scale=320:-2");
}

TEST(FfmpegFrameCommand, NamesThatLookLikeProtocolsOrOptionsStayFiles) {
  for (const char* name : {"concat:/etc/passwd|x.mp4", "-version", "http://example.com/a.mp4"}) {
    // The name is expected joined to the working directory. An absolute path begins with a slash,
    // so ffmpeg sees neither a leading dash nor a protocol prefix in it.
    auto cmd = ffmpeg_frame_command(name, std::nullopt);
    ASSERT_EQ(cmd[4], "-i");
    EXPECT_EQ(cmd[5], (fs::current_path() / name).string()) << name;
  }
}

}  // namespace
}  // namespace montra
