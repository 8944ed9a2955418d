// ffmpeg's `-progress` output as each reader takes it: the renderer and the preview jobs line by line,
// the studio from the tail of a progress file. ffmpeg writes it, but a damaged file or another ffmpeg
// version writes something else.

#include <cmath>
#include <cstdlib>
#include <optional>

#include "fuzz/fuzz_support.h"
#include "library/previews.h"
#include "render/builtin_render.h"
#include "studio/studio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace montra;
  const std::string_view text = fuzz::as_text(data, size);

  for (std::string_view line : fuzz::lines_of(text)) {
    // Progress only moves the render's clock: a time must be a finite number of seconds.
    if (auto s = progress_seconds(line); s && (!std::isfinite(*s) || *s < 0))
      montra::fuzz::fail("progress_seconds gives no time", line);
    for (std::optional<double> dur : {std::optional<double>(2.5), std::optional<double>(1e-9),
                                      std::optional<double>(0.0), std::optional<double>()}) {
      if (auto pct = progress_percent(line, dur); pct && (*pct < 0 || *pct > 99))
        montra::fuzz::fail("progress_percent outside 0-99", line);
    }
  }

  FfmpegProgress p = read_ffmpeg_progress(text);
  if (p.t && !std::isfinite(*p.t)) montra::fuzz::fail("read_ffmpeg_progress gives no time", text);
  return 0;
}
