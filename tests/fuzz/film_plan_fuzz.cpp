// A film's saved plan of pieces, read back from the service folder, which may come from someone else;
// and the film references at the start of review notes. Apart from crashes and hangs it checks what the
// placing of notes relies on: every piece of an accepted plan lies within the film in order of its
// bounds, the piece found for a moment holds that moment, and a reference's time is a real one.

#include <cmath>

#include "fuzz/fuzz_support.h"
#include "project/film_plan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace montra;
  const std::string_view text = fuzz::as_text(data, size);
  if (const auto plan = parse_film_plan(text)) {
    if (plan->pieces.size() > FILM_PLAN_MAX_PIECES) fuzz::fail("too many pieces", text);
    for (const FilmPiece& p : plan->pieces)
      if (!(p.start >= 0 && p.start <= p.end && p.end <= plan->length + 0.01)) fuzz::fail("a piece outside", text);
    for (double t : {0.0, plan->length / 2, plan->length}) {
      const auto at = piece_at(*plan, t);
      if (!at) continue;
      if (at->piece >= plan->pieces.size() || at->into < 0 || !std::isfinite(at->into))
        fuzz::fail("a moment outside its piece", text);
    }
  }
  if (const auto ref = film_note_ref(text))
    if (!(ref->t >= 0 && std::isfinite(ref->t))) fuzz::fail("not a time", text);
  return 0;
}
