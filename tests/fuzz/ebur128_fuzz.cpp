// The error output of ffmpeg's ebur128 filter as the one loudness reader takes it: the import's
// integrated loudness and the storyboard's momentary profile with its summary.

#include <cmath>
#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "library/audio.h"
#include "project/sound.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace montra;
  const std::string_view err = fuzz::as_text(data, size);

  // Silence (below −60 LUFS, or −inf) is no measurement.
  if (auto lufs = loudness_from_log(err); lufs && (!std::isfinite(*lufs) || *lufs < -60))
    montra::fuzz::fail("loudness_from_log passes silence as a level", err);

  LoudnessProfile p = loudness_profile_from_log(err);
  if (p.integrated && (!std::isfinite(*p.integrated) || *p.integrated < -60))
    montra::fuzz::fail("loudness_profile_from_log passes silence as a level", err);
  // The dips are computed from what was read, as the sound tools do.
  loud_dips(p.integrated, p.momentary);
  loud_dips(p.integrated, p.momentary, 2.0, 1, 0.5);
  return 0;
}
