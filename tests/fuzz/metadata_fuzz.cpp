// The reader of the metadata files ffmpeg's filters write for the footage analysis, and the rules that
// turn what it reads into bins, problem spots, best pieces and key frames. A row's time and values are
// whatever the file says, so the bins must hold for any of them.

#include <algorithm>

#include "analysis/measure.h"
#include "core/json.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace montra;
  const std::string_view text = fuzz::as_text(data, size);
  const std::vector<MetaRow> rows = parse_metadata(text);
  for (const MetaRow& row : rows)
    for (const auto& [name, value] : row.values)
      if (name.empty() || name.find('.') != std::string::npos)
        fuzz::fail("name keeps a dot or is empty", text);

  // The same rows as picture and sound, with and without a duration (the first value, when there is one).
  std::optional<double> dur;
  // Kept to an hour, so that one input cannot ask for millions of bins.
  if (!rows.empty() && !rows.front().values.empty())
    dur = std::min(3600.0, rows.front().values.begin()->second);
  for (const std::optional<double>& d : {dur, std::optional<double>()}) {
    const VideoMeasure m = measure_video(rows, rows, d);
    const size_t n = m.curves.luma.size();
    if (n == 0 || m.curves.audio.size() != n || m.curves.motion.size() != n)
      fuzz::fail("curves differ in length", text);
    const Json basic = video_basic(m, true);
    if (basic["bad"].size() != n) fuzz::fail("bad has another length", text);
    dump_compact(basic);
    key_frame_times(m.scenes, m.duration);
  }
  if (!rows.empty()) dump_compact(photo_basic(rows.front()));
  return 0;
}
