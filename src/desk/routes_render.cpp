// Version snapshots, the render listing and progress, the built-in renderer's start and stop, and the
// storyboard written out for other editors.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/said.h"
#include "core/text.h"
#include "desk/handler.h"
#include "desk/project.h"
#include "desk/request.h"
#include "desk/routes.h"
#include "desk/server_state.h"
#include "library/assets.h"
#include "library/audio.h"
#include "library/ffmpeg_log.h"
#include "library/library.h"
#include "render/builtin_render.h"
#include "render/timeline_export.h"
#include "studio/studio.h"

namespace montra {

namespace {

namespace fs = std::filesystem;

// How long the page keeps seeing a finished built-in render before the studio's progress returns.
constexpr double SHOW_FINISHED_SECONDS = 8.0;

void no_file(Request& req) { req.send_json(said_error({"render_no_file", Json::object(), "no file"}), 404); }

void unknown(Request& req) { req.send_json(Json{{"error", "unknown"}}, 404); }


// The brief the page sends with a render or a saved version: {md, json}, each optional.
struct Brief {
  std::optional<std::string> md;
  std::optional<Json> json;
};
Brief brief_of(const Json& body) {
  Brief b;
  const Json& brief = get_or_null(body, "brief");
  if (!brief.is_object()) return b;
  if (brief.contains("md") && brief["md"].is_string()) b.md = brief["md"].get<std::string>();
  if (brief.contains("json") && !brief["json"].is_null()) b.json = brief["json"];
  return b;
}

// Why a timeline could not be exported. The detail is a reason of its own (a field and its fault, a
// number beyond reach) and rides inside as `detail`, `detail_code`, `detail_args`.
Said export_error(const TimelineError& e) {
  const std::string n = std::to_string(e.number);
  auto with_detail = [&](Json args) {
    put_said(args, "detail", e.detail);
    return args;
  };
  switch (e.kind) {
    case TimelineError::Kind::NotObject:
      return {"render_export_not_object", Json::object(), "The export request must be a JSON object"};
    case TimelineError::Kind::Empty:
      return {"render_export_empty", Json::object(), "The storyboard is empty"};
    case TimelineError::Kind::BadSettings:
      return {"render_export_settings", with_detail(Json::object()), "Unusable frame settings: " + e.detail.en};
    case TimelineError::Kind::NoFile:
      return {"render_export_no_file", Json{{"n", e.number}}, "No file for piece " + n};
    case TimelineError::Kind::BadPiece:
      return {"render_export_piece", with_detail(Json{{"n", e.number}}), "Piece " + n + ": " + e.detail.en};
    case TimelineError::Kind::BadTrack:
      return {"render_export_track", with_detail(Json{{"n", e.number}}), "Sound track " + n + ": " + e.detail.en};
    case TimelineError::Kind::WriteFailed:
      break;
  }
  return {"render_export_write", with_detail(Json::object()), "Could not write the files: " + e.detail.en};
}

}  // namespace

void get_versions(Handler& h, Request& req, const RoutePath& path) {
  Studio& studio = *h.state().studio;
  if (path.segments.size() == 2) return req.send_json(studio.versions());
  if (path.segments.size() != 4) return unknown(req);
  auto file = studio.version_file(path.at(2), path.at(3));
  if (!file) return no_file(req);
  const bool md = file->extension() == ".md";
  req.send_file(*file, md ? "text/markdown; charset=utf-8" : "application/json; charset=utf-8", false);
}

// A version saved by hand: POST /api/versions/snapshot {label, brief}.
void post_version_snapshot(Handler& h, Request& req, const RoutePath&) {
  const Json body = req.json_body();
  Brief brief = brief_of(body);
  const std::string vid =
      h.state().studio->snapshot("manual", text_of(get_or_null(body, "label")), std::nullopt, "",
                                 std::move(brief.md), std::move(brief.json));
  req.send_json(Json{{"id", vid}});
}

// POST /api/versions/{version}/label {label}.
void post_version_label(Handler& h, Request& req, const RoutePath& path) {
  if (path.segments.size() != 4 || path.at(3) != "label") {
    req.discard_body();
    return unknown(req);
  }
  const Json body = req.json_body();
  h.state().studio->update_meta(path.at(2), {{"label", text_of(get_or_null(body, "label"))}});
  req.send_json(Json{{"ok", true}});
}

// The ffmpeg log since a revision the page already has: GET /api/fflog?since=N.
void get_fflog(Handler&, Request& req, const RoutePath&) {
  const auto q = req.query();
  const auto it = q.find("since");
  int64_t since = 0;
  if (it != q.end()) since = static_cast<int64_t>(to_number_or(Json(it->second), 0.0));
  req.send_json(fflog().since(since));
}

void get_renders(Handler& h, Request& req, const RoutePath&) {
  req.send_json(h.state().studio->list_renders());
}

void get_render_progress(Handler& h, Request& req, const RoutePath&) {
  BuiltinRender& builtin = *h.state().builtin;
  // The built-in renderer's last finished job rides along as `last`, however long ago it ended, so a
  // page that comes back later (a reload, another window) can still say the film is ready.
  Json last = nullptr;
  if (builtin.has_job()) {
    // One snapshot decides: asking busy() separately could see the job end after `st` was taken, and
    // then answer with the studio's idle progress instead of the job's last state.
    Json st = builtin.status();
    const Json& finished = st["finished"];
    if (st["active"] == Json(true) ||
        (finished.is_number() && now_seconds() - finished.get<double>() < SHOW_FINISHED_SECONDS))
      return req.send_json(st);
    if (finished.is_number()) last = std::move(st);
  }
  Json progress = h.state().studio->render_progress();
  if (progress.is_object()) progress["last"] = std::move(last);
  req.send_json(progress);
}

void get_music(Handler& h, Request& req, const RoutePath&) {
  const auto lib = h.state().lib.load();
  const fs::path root = lib->root();
  // The project's own sound under a video's name first, then the sound files around it.
  Json list = Json::array();
  for (const std::string& full : lib->sound_only()) {
    const fs::path f(full);
    list.push_back({{"path", full}, {"name", f.filename().string()}, {"dir", f.parent_path().string()}});
  }
  for (Json& entry : find_audio({root, root.parent_path(), home_dir() / "Music"})) list.push_back(std::move(entry));
  req.send_json(list);
}

// The music list offers the user's own files from beside the project and ~/Music, but the renderer only
// plays sound that lies inside the project. Such a file is brought in the way every outside sound is
// (a copy in audio/), so the choice plays and the project stays self-contained. Answers the import's
// error, or {} when there was nothing to do or the music now points at the copy.
namespace {
Json import_music(const Library& lib, Json& spec) {
  if (!spec.contains("music") || text_of(get_or_null(spec["music"], "path")).empty()) return Json::object();
  Json& music = spec["music"];
  const std::string p = music["path"].get<std::string>();
  if (resolve_audio(lib, p)) return Json::object();
  Json result = audio_import(lib, p, "", std::nullopt);
  if (!result.contains("error")) music["path"] = result["path"];
  return result.contains("error") ? result : Json::object();
}

// The music of a request (an object) made ready to play as above, after checking that its file is
// there. The error answer, or nothing.
std::optional<Json> prepare_music(const Library& lib, Json& request) {
  const Json music = request.value("music", Json());
  if (music.is_object() && music.contains("path") && music["path"].is_string() &&
      !music["path"].get<std::string>().empty()) {
    const std::string p = music["path"].get<std::string>();
    std::error_code ec;
    if (!fs::is_regular_file(expand_user(p), ec))
      return said_error({"render_no_music", Json{{"path", p}}, "No music file: " + p});
  }
  if (auto imported = import_music(lib, request); imported.contains("error")) return imported;
  return std::nullopt;
}
}  // namespace

void post_render_builtin(Handler& h, Request& req, const RoutePath&) {
  Json spec = req.json_body();
  ServerState& state = h.state();
  BuiltinRender& builtin = *state.builtin;
  const Said busy{"render_busy", Json::object(), "A render is already running"};
  if (builtin.busy()) return req.send_json(said_error(busy), 409);
  if (!spec.is_object()) spec = Json::object();

  const Library& lib = *state.lib.load();
  if (auto error = prepare_music(lib, spec)) return req.send_json(*error, 400);
  Json tracks = Json::array();
  if (spec.contains("audio") && spec["audio"].is_array()) {
    for (Json track : spec["audio"]) {
      if (!track.is_object() || !track.contains("path") || !track["path"].is_string()) continue;
      // A track whose file is gone goes on as it is: the renderer leaves it out and says so with the film.
      if (auto found = resolve_audio(lib, track["path"].get<std::string>())) track["path"] = found->full.string();
      tracks.push_back(std::move(track));
    }
  }
  spec["audio"] = std::move(tracks);

  const std::string kind = spec.value("kind", Json()) == Json("final") ? "final" : "preview";
  Studio& studio = *state.studio;
  Brief brief = brief_of(spec);
  const std::string vid =
      studio.snapshot("render", kind == "final" ? "Final render · built-in" : "Preview · built-in",
                      std::nullopt, "", std::move(brief.md), std::move(brief.json));
  const std::string name = vid + "_" + kind + ".mp4";
  const BuiltinRender::Started started = builtin.start_job(spec, name, vid);
  // Another request may have started a render between the check above and this start.
  if (started.busy) return req.send_json(said_error(busy), 409);
  if (!started.ok()) return req.send_json(started.json(), 400);
  studio.update_meta(vid, {{"renders", Json::array({name})}});
  req.send_json(started.json());
}

void post_render_builtin_stop(Handler& h, Request& req, const RoutePath&) {
  req.discard_body();
  req.send_json(Json{{"ok", h.state().builtin->stop()}});
}

// The storyboard for other editors: POST /api/export/timeline with the render request the page would
// render. Writes an MLT project and a CMX 3600 EDL into the export folder and answers {"ok": true,
// "mlt", "edl" (paths below the service folder), "dir" (the export folder), "dur" (film seconds)}.
void post_export_timeline(Handler& h, Request& req, const RoutePath&) {
  Json request = req.json_body();
  ServerState& state = h.state();
  const auto lib = state.lib.load();
  // The music plays in the export as it would in the render.
  if (request.is_object())
    if (auto error = prepare_music(*lib, request)) return req.send_json(*error, 400);
  TimelineExportOptions options;
  options.dir = state.studio->exports;
  options.name = project_name(state.root);
  const TimelineExport done = export_timeline(request, *lib, options);
  if (!done.ok()) {
    const bool ours = done.error->kind == TimelineError::Kind::WriteFailed;
    return req.send_json(said_error(export_error(*done.error)), ours ? 500 : 400);
  }
  auto below_work = [&](const fs::path& p) { return p.lexically_relative(lib->work()).generic_string(); };
  req.send_json(Json{{"ok", true},
                     {"mlt", below_work(done.mlt)},
                     {"edl", below_work(done.edl)},
                     {"dir", options.dir.string()},
                     {"dur", round_half_even(done.length, 3)}});
}

}  // namespace montra
