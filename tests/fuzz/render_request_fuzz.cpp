// The render request as the page or an assistant sends it, read into the renderer's types. Apart from
// crashes and hangs it checks what the renderer relies on from a request that was read: speeds, levels
// and motion within their ranges, even frame sizes, and a refusal that names a field.

#include <cctype>

#include "core/json.h"
#include "fuzz/fuzz_support.h"
#include "render/request.h"

using namespace montra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const std::optional<Json> spec = try_parse_json(text);
  if (!spec) return 0;
  RenderRequest r;
  try {
    r = read_render_request(*spec);
  } catch (const RenderRequestError& e) {
    if (e.problem().field.empty() || e.problem().said().code != "render_request")
      fuzz::fail("a refusal without its field", text);
    return 0;
  }
  if (r.settings.width % 2 != 0 || r.settings.height % 2 != 0) fuzz::fail("an odd frame size", text);
  for (const RenderPiece& p : r.pieces) {
    if (!(p.speed >= 0.25 && p.speed <= 8)) fuzz::fail("a speed out of range", text);
    if (!(p.motion_amount >= 0.03 && p.motion_amount <= 0.4)) fuzz::fail("a motion out of range", text);
    if (!p.texts.is_array()) fuzz::fail("texts that are no list", text);
  }
  for (const SoundTrack& t : r.tracks) {
    if (!(t.vol >= 0 && t.vol <= 3)) fuzz::fail("a track level out of range", text);
    if (t.start < 0 || t.in < 0) fuzz::fail("a track before its start", text);
    for (char c : t.curve)
      if (!std::isalnum(static_cast<unsigned char>(c))) fuzz::fail("a curve that is no plain name", text);
  }
  return 0;
}
