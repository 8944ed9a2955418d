// Sound files and assets for the film: their descriptions and waveforms, bringing sound into the
// project, and the measurement behind the page's Level button.

#include <chrono>
#include <semaphore>
#include <stdexcept>

#include "core/json.h"
#include "core/said.h"
#include "core/text.h"
#include "desk/handler.h"
#include "desk/request.h"
#include "desk/routes.h"
#include "desk/server_state.h"
#include "library/assets.h"
#include "library/audio.h"
#include "library/library.h"
#include "project/sound.h"

namespace montra {

namespace {

const Library& lib_of(Handler& h) { return *h.state().lib.load(); }

void no_file(Request& req) { req.send_json(said_error({"no_file", {}, "no file"}), 404); }

// An import answers 400 when it carries an error, the import result otherwise.
void send_import(Request& req, const Json& result) {
  req.send_json(result, result.contains("error") ? 400 : 200);
}

// The descriptions and waveforms start ffprobe or ffmpeg for every file not yet cached. A burst of
// requests takes turns: a few processes at once, the others waiting for as long as their client does.
class ProbeTurn {
 public:
  explicit ProbeTurn(const Request& req) {
    while (!(held_ = slots().try_acquire_for(std::chrono::milliseconds(200))))
      if (req.client_gone()) return;
  }
  ~ProbeTurn() {
    if (held_) slots().release();
  }
  ProbeTurn(const ProbeTurn&) = delete;
  ProbeTurn& operator=(const ProbeTurn&) = delete;
  // False when the client left before its turn came: nothing is worth starting for it.
  bool held() const { return held_; }

 private:
  static std::counting_semaphore<>& slots() {
    static std::counting_semaphore<> s(4);
    return s;
  }
  bool held_ = false;
};

}  // namespace

void get_audio_info(Handler& h, Request& req, const RoutePath&) {
  auto found = resolve_audio(lib_of(h), req.query_value("p"));
  if (!found) return no_file(req);
  ProbeTurn turn(req);
  if (!turn.held()) return no_file(req);
  auto dur = audio_duration(found->full);
  req.send_json(Json{{"path", found->canonical},
                     {"name", found->full.filename().string()},
                     {"dur", dur ? Json(*dur) : Json(nullptr)}});
}

// Decoding a long file takes a while; the answer is cached per file state, so the page asks again freely.
void get_audio_peaks(Handler& h, Request& req, const RoutePath&) {
  const Library& lib = lib_of(h);
  auto found = resolve_audio(lib, req.query_value("p"));
  if (!found) return no_file(req);
  ProbeTurn turn(req);
  if (!turn.held()) return no_file(req);
  try {
    req.send_json(audio_peaks(lib, found->full));
  } catch (const std::runtime_error& e) {
    req.send_json(Json{{"error", e.what()}}, 500);
  }
}

void get_asset_info(Handler& h, Request& req, const RoutePath&) {
  std::string path = req.query_value("path");
  if (path.empty()) path = req.query_value("p");
  ProbeTurn turn(req);
  if (!turn.held()) return no_file(req);
  auto info = asset_info(lib_of(h), path);
  if (!info) return no_file(req);
  req.send_json(*info);
}

void post_audio_import(Handler& h, Request& req, const RoutePath&) {
  const Json body = req.json_body();
  const std::string source = text_of(get_or_null(body, "path"));
  if (trim(source).empty()) return req.send_json(said_error({"file_not_given", {}, "No file given"}), 400);
  send_import(req, audio_import(lib_of(h), source, "", std::nullopt));
}

void post_audio_upload(Handler& h, Request& req, const RoutePath&) {
  std::string name = req.query_value("name");
  if (name.empty()) name = "audio.mp3";
  const std::string& data = req.body();
  send_import(req, audio_import(lib_of(h), std::nullopt, name, data));
}

// Runs on the request thread: at most four ffmpeg runs at once, each bounded by its own time limit.
void post_audio_loudness(Handler& h, Request& req, const RoutePath&) {
  const Json request = req.json_body();
  Json answer;
  try {
    answer = measure_loudness(lib_of(h), request, [&req] { return req.client_gone(); });
  } catch (const MeasureError& e) {
    req.send_json(Json{{"error", e.what()}}, 400);
    return;
  }
  req.send_json(answer);
}

}  // namespace montra
