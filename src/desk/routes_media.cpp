// The library list and every media file the page shows or plays.

#include <mutex>

#include "analysis/indexer.h"
#include "core/fs.h"
#include "core/paths.h"
#include "core/text.h"
#include "desk/fonts.h"
#include "desk/help.h"
#include "desk/handler.h"
#include "desk/request.h"
#include "desk/routes.h"
#include "desk/server_state.h"
#include "library/assets.h"
#include "library/audio.h"
#include "library/jobs.h"
#include "library/library.h"
#include "library/media_types.h"
#include "library/transcripts.h"
#include "studio/studio.h"

namespace montra {

namespace {

constexpr std::string_view JPEG = "image/jpeg";

Library& lib_of(Handler& h) { return *h.state().lib.load(); }
Jobs& jobs_of(Handler& h) { return *h.state().jobs.load(); }

void not_found(Request& req) { req.send_json(Json{{"error", "not found"}}, 404); }

// The segments after the first, joined by "/".
std::string rest_of(const RoutePath& path) {
  std::string rest;
  for (size_t i = 1; i < path.segments.size(); ++i) {
    if (i > 1) rest += '/';
    rest += path.segments[i];
  }
  return rest;
}

// The last component of the requested name, so that nothing outside the folder can be named.
std::string last_component(const RoutePath& path) {
  return path.segments.size() < 2 ? std::string() : path.segments.back();
}

// A file below `folder` named by a relative path from a request; nothing when it would lie outside.
std::optional<fs::path> inside(const fs::path& folder, const std::string& relative) {
  if (relative.empty() || folder.empty()) return std::nullopt;
  fs::path candidate = folder / relative;
  if (!path_within(candidate, folder)) return std::nullopt;
  return candidate;
}

const Item& item_of(Handler& h, const RoutePath& path) { return *lib_of(h).find(path.key); }

}  // namespace

void get_library(Handler& h, Request& req, const RoutePath&) {
  Library& lib = lib_of(h);
  // The records are fixed once the scan is over and the preview states have their own lock: nothing to
  // hold here.
  Json items = Json::array();
  for (const auto& key : lib.order()) items.push_back(lib.public_record(*lib.find(key), &jobs_of(h)));
  req.send_json(Json{{"root", lib.root().string()},
                     {"work", lib.work().string()},
                     {"items", std::move(items)},
                     {"ver", lib.ver()},
                     {"tz", h.state().tz},
                     {"version", "1.5"}});
}

void get_progress(Handler& h, Request& req, const RoutePath&) { req.send_json(jobs_of(h).summary()); }

void get_transcript(Handler& h, Request& req, const RoutePath& path) {
  Library& lib = lib_of(h);
  // /api/transcript/{key}: the key is the third segment ("api" and "transcript" come first).
  const Item* item = lib.find(path.at(2));
  if (!item) {
    req.send_json(Json::array());
    return;
  }
  req.send_json(phrases_json(load_transcript(lib, *item)));
}

void post_bump(Handler& h, Request& req, const RoutePath& path) {
  jobs_of(h).bump(path.at(2));
  req.send_json(Json{{"ok", true}});
}

void get_font(Handler&, Request& req, const RoutePath& path) {
  // The name is decoded, so "%2F" arrives as a separator: a font is one plain file name, and even then
  // the file (links resolved) must lie in the fonts folder.
  std::string name = last_component(path);
  if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
    return not_found(req);
  auto file = inside(fonts_dir(), name);
  if (!file) return not_found(req);
  req.send_file(*file, "font/ttf", true);
}

void get_analysis_frame(Handler& h, Request& req, const RoutePath& path) {
  // Only the last component names the file, so nothing outside the frames folder can be named.
  const std::string name = last_component(path);
  const auto& index = h.state().index;
  if (!index || name.empty() || name == "." || name == "..") return not_found(req);
  auto file = inside(index->frames_dir(), name);
  std::error_code ec;
  if (!file || !fs::is_regular_file(*file, ec)) return not_found(req);
  req.send_file(*file, JPEG, true);
}

void get_help(Handler&, Request& req, const RoutePath& path) {
  auto file = help_path(help_dir(), rest_of(path));
  if (!file) return not_found(req);
  req.send_file(*file, content_type(file->string(), TUTORIAL).value_or("application/octet-stream"), false);
}

void get_help_index(Handler&, Request& req, const RoutePath&) {
  const std::string lang = req.query_value("lang");
  req.send_json(help_index(help_dir(), lang.empty() ? "en" : lang));
}

void get_audio(Handler& h, Request& req, const RoutePath&) {
  auto found = resolve_audio(lib_of(h), req.query_value("p"));
  if (!found) return not_found(req);
  req.send_file(found->full, audio_content_type(found->full.string()).value_or("audio/mpeg"), false);
}

void get_asset(Handler& h, Request& req, const RoutePath&) {
  auto found = resolve_asset(lib_of(h), req.query_value("p"));
  if (!found) return not_found(req);
  req.send_file(found->full, content_type(found->full.string(), ASSET).value_or("video/mp4"), false);
}

void get_asset_thumb(Handler& h, Request& req, const RoutePath&) {
  Library& lib = lib_of(h);
  auto found = resolve_asset(lib, req.query_value("p"));
  if (!found) return not_found(req);
  auto thumb = asset_thumb(lib, found->full);
  if (!thumb) {
    req.send_json(Json{{"error", "no thumb"}}, 404);
    return;
  }
  req.send_file(*thumb, JPEG, true);
}

void get_render(Handler& h, Request& req, const RoutePath& path) {
  const auto& studio = h.state().studio;
  auto file = studio ? studio->render_path(rest_of(path)) : std::nullopt;
  if (!file) return not_found(req);
  req.send_file(*file, player_type(file->string(), RENDER).value_or("video/mp4"), false);
}

void get_thumb(Handler& h, Request& req, const RoutePath& path) {
  auto file = lib_of(h).thumb(path.key);
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) {
    jobs_of(h).bump(path.key);
    req.send_json(Json{{"error", "pending"}}, 404);
    return;
  }
  req.send_file(file, JPEG, true);
}

void get_sprite(Handler& h, Request& req, const RoutePath& path) {
  auto file = lib_of(h).sprite(path.key);
  std::error_code ec;
  if (!fs::is_regular_file(file, ec) && item_of(h, path).is_video())
    jobs_of(h).put(JobKind::Sprite, path.key, job_priority::SPRITE_SOON);
  req.send_file(file, JPEG, true);
}

void get_video(Handler& h, Request& req, const RoutePath& path) {
  auto proxy = lib_of(h).proxy(path.key);
  std::error_code ec;
  Library& lib = lib_of(h);
  if (fs::is_regular_file(proxy, ec)) return req.send_file(proxy, "video/mp4", false, lib.work());
  jobs_of(h).bump(path.key);
  req.send_file(item_of(h, path).full, "video/mp4", false, lib.root());
}

void get_orig(Handler& h, Request& req, const RoutePath& path) {
  const Item& item = item_of(h, path);
  req.send_file(item.full, player_type(item.full, FOOTAGE).value_or("video/mp4"), false, lib_of(h).root());
}

}  // namespace montra
