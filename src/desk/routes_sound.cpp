// Sound measurement for the page's Level button.

#include "core/json.h"
#include "desk/handler.h"
#include "desk/request.h"
#include "desk/routes.h"
#include "desk/server_state.h"
#include "library/library.h"
#include "project/sound.h"

namespace montra {

// Runs on the request thread: at most four ffmpeg runs at once, each bounded by its own time limit.
void post_audio_loudness(Handler& h, Request& req, const RoutePath&) {
  const Json request = req.json_body();
  Json answer;
  try {
    answer = measure_loudness(*h.state().lib.load(), request, [&req] { return req.client_gone(); });
  } catch (const MeasureError& e) {
    req.send_json(Json{{"error", e.what()}}, 400);
    return;
  }
  req.send_json(answer);
}

}  // namespace montra
