// The one reader of ffmpeg's -progress time lines, as the preview jobs, the renderer and the studio's
// progress file take them, and the reader of a whole progress file.

#include "library/ffmpeg_run.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace montra {
namespace {

TEST(ProgressLine, TimeKeys) {
  struct Case {
    std::string line;
    bool time_line;                  // a line of one of the two time keys
    std::optional<double> seconds;  // what it says, when it says a time
    bool legacy_key = false;
  };
  const Case cases[] = {
      {"out_time_us=1500000", true, 1.5},
      {"out_time_us=1000000", true, 1.0},
      {"out_time_ms=1000000", true, 1.0, true},  // older ffmpeg: the same microseconds, misnamed
      {"out_time_ms=1999999", true, 1.999999, true},
      {"out_time_ms=5000000", true, 5.0, true},
      {"out_time_ms=333333", true, 0.333333, true},
      {"out_time_ms=0", true, 0.0, true},
      {"out_time_ms=1500000\r", true, 1.5, true},
      {"out_time_ms=2250000\r", true, 2.25, true},
      // ffmpeg reports small negative times at the start of some streams: no output yet.
      {"out_time_ms=-23220", true, 0.0, true},
      {"out_time_us=-5", true, 0.0},
      // Before the first frame, and anything that is no whole number.
      {"out_time_ms=N/A", true, std::nullopt, true},
      {"out_time_us=N/A", true, std::nullopt},
      {"out_time_ms=", true, std::nullopt, true},
      {"out_time_us=", true, std::nullopt},
      {"out_time_ms=1.5", true, std::nullopt, true},
      {"out_time_us=" + std::string(400, '9'), true, std::nullopt},  // beyond a double
      // Other lines.
      {"out_time=00:00:01.500000", false, std::nullopt},
      {"progress=continue", false, std::nullopt},
      {"frame=12", false, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<ProgressTime> t = read_progress_line(c.line);
    ASSERT_EQ(t.has_value(), c.time_line) << c.line;
    EXPECT_EQ(progress_seconds(c.line), c.seconds) << c.line;
    if (!t) continue;
    EXPECT_EQ(t->seconds, c.seconds) << c.line;
    EXPECT_EQ(t->legacy_key, c.legacy_key) << c.line;
  }
}

// The tail of a progress file as the studio reads it: the last value of each key, the newer time key
// before the older, and whether the run said it has ended.
TEST(ProgressFile, LastValueOfEachKey) {
  const struct {
    std::string text;
    std::optional<double> t;
    std::optional<std::string> speed;
    bool end;
  } cases[] = {
      {"", std::nullopt, std::nullopt, false},
      {"out_time_us=1000000\nspeed=2.1x\nprogress=continue\n", 1.0, "2.1x", false},
      {"out_time_us=1000000\nout_time_us=2500000\nprogress=continue\nprogress=end\n", 2.5, std::nullopt,
       true},
      {"out_time_ms=9000000\nout_time_us=1000000\n", 1.0, std::nullopt, false},
      {"out_time_ms=3000000\r\nspeed=N/A\r\nprogress=end\r\n", 3.0, "N/A", true},
      {"time_us=5\nout_time_us=N/A\n", std::nullopt, std::nullopt, false},
      {"progress=end\nprogress=continue", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const FfmpegProgress p = read_ffmpeg_progress(c.text);
    EXPECT_EQ(p.t, c.t) << c.text;
    EXPECT_EQ(p.speed, c.speed) << c.text;
    EXPECT_EQ(p.end, c.end) << c.text;
  }
}

}  // namespace
}  // namespace montra
