// ffmpeg's `-progress` output through the one line reader every caller uses: the run service line by
// line (with the preview jobs' percent on top), and the studio from the tail of a progress file. ffmpeg
// writes it, but a damaged file or another ffmpeg version writes something else.

#include <cmath>
#include <cstdlib>
#include <optional>

#include "fuzz/fuzz_support.h"
#include "library/ffmpeg_run.h"
#include "library/previews.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace montra;
  const std::string_view text = fuzz::as_text(data, size);

  for (std::string_view line : fuzz::lines_of(text)) {
    // Progress only moves a clock forward: a time must be a finite, non-negative number of seconds.
    const std::optional<ProgressTime> t = read_progress_line(line);
    if (t && t->seconds && (!std::isfinite(*t->seconds) || *t->seconds < 0))
      montra::fuzz::fail("read_progress_line gives no time", line);
    if (progress_seconds(line) != (t ? t->seconds : std::nullopt))
      montra::fuzz::fail("progress_seconds differs from read_progress_line", line);
    if (!t || !t->seconds) continue;
    for (std::optional<double> dur : {std::optional<double>(2.5), std::optional<double>(1e-9),
                                      std::optional<double>(0.0), std::optional<double>()}) {
      if (auto pct = progress_percent(*t->seconds, dur); pct && (*pct < 0 || *pct > 99))
        montra::fuzz::fail("progress_percent outside 0-99", line);
    }
  }

  FfmpegProgress p = read_ffmpeg_progress(text);
  if (p.t && (!std::isfinite(*p.t) || *p.t < 0)) montra::fuzz::fail("read_ffmpeg_progress gives no time", text);
  return 0;
}
