// Metadata of real clips made by tools/make-footage, read by the real ffprobe.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/process.h"
#include "fixtures/fake_ffprobe.h"
#include "fixtures/footage.h"
#include "fixtures/temp_dir.h"
#include "library/library.h"
#include "library/metadata.h"

namespace montra {
namespace {

namespace fs = std::filesystem;

using test::fixture_footage;

// Checks metadata first from probe_video alone, then through a whole Library scan. The second part
// wraps the real ffprobe in a recorder that counts its calls, so a second Library on the same
// service folder can be shown to start none and still give the same items. ProbeCase pairs a clip
// with the members it must report.
struct ProbeCase {
  const char* file;
  Json expected;  // members checked; all others must be as in the empty record where listed
};

TEST(ProbeVideo, RealClips) {
  // Sizes are upright, so the clip with rot 90 reports 90 by 160. Rates are compared exactly,
  // which means 30000/1001 has to arrive rounded to 29.97. A file with sound only has null picture
  // members.
  const ProbeCase cases[] = {
      {"plain.mp4",
       {{"w", 160},
        {"h", 90},
        {"fps", 25.0},
        {"vcodec", "h264"},
        {"pix", "yuv420p"},
        {"audio", true},
        {"rot", 0},
        {"hdr", false},
        {"creation", "2024-05-12T08:30:15.000000Z"}}},
      {"silent.mp4", {{"w", 160}, {"h", 90}, {"audio", false}, {"hdr", false}}},
      {"rotated.mp4", {{"w", 90}, {"h", 160}, {"rot", 90}, {"audio", true}}},
      {"ntsc.mp4", {{"fps", 29.97}, {"w", 160}, {"h", 90}}},
      {"hlg.mp4", {{"vcodec", "hevc"}, {"hdr", true}, {"pix", "yuv420p10le"}}},
      {"pq.mkv", {{"vcodec", "h264"}, {"hdr", true}}},
      {"epoch.mkv", {{"creation", "1970-01-01T00:00:00.000000Z"}}},
      {"song.mp3",
       {{"w", nullptr}, {"h", nullptr}, {"fps", nullptr}, {"vcodec", nullptr}, {"audio", true}, {"rot", 0}}},
  };
  for (const auto& c : cases) {
    Json r = probe_video(fixture_footage() / c.file);
    for (auto& [k, v] : c.expected.items())
      EXPECT_EQ(r[k], v) << c.file << " member " << k << " in " << r.dump();
    // Stops here on a null duration, since get<double>() below would throw.
    ASSERT_TRUE(r["dur"].is_number()) << c.file;
    EXPECT_NEAR(r["dur"].get<double>(), 2.0, 0.1) << c.file;
  }
}

TEST(ProbeVideo, MissingFileGivesEmptyRecord) {
  EXPECT_EQ(probe_video(fixture_footage() / "no-such-clip.mp4"), empty_probe());
}

TEST(LibraryOnFootage, RescanOfUnchangedFolderRunsNoFfprobe) {
  auto real = find_executable("ffprobe");
  ASSERT_TRUE(real.has_value());
  test::FakeFfprobe recorder(*real);
  test::TempDir tmp;

  // The service folder is new and temporary, so the first scan finds no stored metadata and must
  // probe each clip.
  Library lib(fixture_footage(), tmp / "service");
  lib.scan();
  const size_t videos = recorder.calls().size();
  EXPECT_EQ(videos, lib.items().size());  // song.mp3 is no footage; everything else is video

  const Item& upright = *lib.find_by_id("rotated.mp4");
  EXPECT_EQ(upright.w, 90);
  EXPECT_EQ(upright.h, 160);
  EXPECT_EQ(lib.find_by_id("UPPER.MP4")->direct, true);
  // The container alone can rule out direct play, and so can the content: hlg.mp4 is an mp4 but
  // holds HDR hevc.
  EXPECT_EQ(lib.find_by_id("plain.mkv")->direct, false);
  EXPECT_EQ(lib.find_by_id("hlg.mp4")->direct, false);
  EXPECT_EQ(lib.find_by_id("plain.mp4")->tsrc, "meta-utc");
  EXPECT_EQ(lib.find_by_id("plain.mp4")->t_utc, 1715502615.0);  // 2024-05-12T08:30:15Z
  // Its creation tag is 1970-01-01, which counts as no date, so the time comes from the file
  // instead.
  EXPECT_EQ(lib.find_by_id("epoch.mkv")->tsrc, "mtime");
  EXPECT_EQ(lib.find_by_id("silent.mp4")->audio, false);
  EXPECT_EQ(lib.find_by_id("song.mp3"), nullptr);

  // Shares only the folders with the first library, so what it knows without probing comes from
  // the service folder.
  Library again(fixture_footage(), tmp / "service");
  again.scan();
  EXPECT_EQ(recorder.calls().size(), videos);
  EXPECT_EQ(again.order(), lib.order());
  for (const auto& key : lib.order()) {
    const Item& a = *lib.find(key);
    const Item& b = *again.find(key);
    EXPECT_EQ(a.w, b.w);
    // Exact equality on doubles: stored values must read back without losing digits.
    EXPECT_EQ(a.fps, b.fps);
    EXPECT_EQ(a.dur, b.dur);
    EXPECT_EQ(a.hdr, b.hdr);
    EXPECT_EQ(a.t_utc, b.t_utc);
    EXPECT_EQ(a.direct, b.direct);
  }
}

}  // namespace
}  // namespace montra
