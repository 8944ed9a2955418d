// The reader of ffprobe's answer about a camera's low-resolution copy, and the rules that decide what the
// copy is used for. The answer comes from a file the user brought, so any shape must give a probe the
// rules can judge.

#include <cmath>

#include "core/json.h"
#include "fuzz/fuzz_support.h"
#include "library/companion.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace montra;
  const std::string_view text = fuzz::as_text(data, size);
  const std::optional<Json> ff = try_parse_json(text);
  if (!ff) return 0;
  const CompanionProbe p = companion_from_json(*ff);
  if (p.dur && !(std::isfinite(*p.dur) && *p.dur > 0)) fuzz::fail("duration not positive", text);
  if (p.max_key_gap && !(std::isfinite(*p.max_key_gap) && *p.max_key_gap >= 0))
    fuzz::fail("key-frame distance negative", text);
  if (p.w < 0 || p.h < 0 || p.channels < 0 || p.has_b_frames < 0) fuzz::fail("negative size", text);
  for (std::optional<double> original : {p.dur, std::optional<double>(), std::optional<double>(1.0)}) {
    const CompanionVerdict v = judge_companion(p, original);
    if ((v.use == CompanionUse::Proxy) != v.why.empty()) fuzz::fail("verdict without its reason", text);
  }
  companion_audio_fits(p);
  return 0;
}
