#include "library/assets.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "core/crypto.h"
#include "core/fs.h"
#include "core/text.h"
#include "library/library.h"
#include "library/metadata.h"
#include "library/previews.h"

namespace montra {

namespace fs = std::filesystem;

namespace {

// The named file with every link resolved, when it exists and is a regular file lying inside the
// service or the project folder. Anything else — missing, a folder, a link leading out — is nothing.
std::optional<fs::path> contained_file(const Library& lib, const fs::path& candidate) {
  std::error_code ec;
  fs::path real = fs::canonical(candidate, ec);
  if (ec || !fs::is_regular_file(real, ec)) return std::nullopt;
  if (path_within(real, lib.work()) || path_within(real, lib.root())) return real;
  return std::nullopt;
}

std::optional<ResolvedFile> first_contained(const Library& lib, const std::vector<fs::path>& candidates) {
  for (const auto& c : candidates)
    if (auto real = contained_file(lib, c)) return ResolvedFile{canonical_path(lib, *real), *real};
  return std::nullopt;
}

// The text of a path as the storyboard or a request wrote it: trimmed, "\" taken for "/".
std::string normalized(std::string_view path) {
  std::string p = trim(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  return p;
}

}  // namespace

bool is_picture_type(std::string_view path) { return media_kind_of(path, ASSET) == MediaKind::Photo; }
bool is_asset_video_type(std::string_view path) { return media_kind_of(path, ASSET) == MediaKind::Video; }
bool is_asset_type(std::string_view path) { return media_type(path, ASSET) != nullptr; }
bool is_sound_type(std::string_view path) { return media_type(path, SOUND) != nullptr; }

std::string canonical_path(const Library& lib, const fs::path& resolved_full) {
  if (path_within(resolved_full, lib.work()))
    return resolved_full.lexically_relative(resolved(lib.work())).string();
  return resolved_full.string();
}

std::optional<ResolvedFile> resolve_asset(const Library& lib, std::string_view path) {
  const std::string p = normalized(path);
  if (p.empty() || !is_asset_type(p)) return std::nullopt;
  if (p.starts_with('/')) return first_contained(lib, {fs::path(p)});
  const std::string_view in_work =
      std::string_view(p).starts_with("_montra/") ? std::string_view(p).substr(8) : p;
  return first_contained(lib, {lib.work() / in_work, lib.work() / "studio" / in_work, lib.root() / p});
}

std::optional<ResolvedFile> resolve_audio(const Library& lib, std::string_view path) {
  const std::string p = normalized(path);
  if (p.empty()) return std::nullopt;
  if (!is_sound_type(p)) {
    // A file of the project that the scan found to hold only sound, whatever its name says.
    const std::string full = (p.starts_with('/') ? fs::path(p) : lib.root() / p).lexically_normal().string();
    const auto& sound = lib.sound_only();
    if (std::find(sound.begin(), sound.end(), full) == sound.end()) return std::nullopt;
  }
  if (p.starts_with('/')) return first_contained(lib, {fs::path(p)});
  return first_contained(lib, {lib.work() / p, lib.root() / p});
}

std::optional<Json> asset_info(const Library& lib, std::string_view path) {
  auto found = resolve_asset(lib, path);
  if (!found) return std::nullopt;
  const bool picture = is_picture_type(found->full.string());
  Json out{{"path", found->canonical},
           {"kind", picture ? "image" : "video"},
           {"name", found->full.filename().string()}};
  if (!picture) {
    Json probe = probe_video(found->full);
    out["dur"] = probe.value("dur", Json());
    out["w"] = probe.value("w", Json());
    out["h"] = probe.value("h", Json());
  }
  return out;
}

std::optional<fs::path> asset_thumb_path(const Library& lib, const fs::path& full) {
  auto mtime = mtime_of(full);
  if (!mtime) return std::nullopt;
  const std::string key = sha1_hex(full.string() + ":" + py_float(*mtime)).substr(0, 16);
  return lib.work() / "thumbs" / ("asset_" + key + ".jpg");
}

std::vector<std::string> asset_thumb_command(const fs::path& full, std::optional<double> seek,
                                             const fs::path& output) {
  std::vector<std::string> argv{"ffmpeg", "-nostdin", "-y", "-v", "error"};
  if (seek) {
    argv.push_back("-ss");
    argv.push_back(fmt_fixed(*seek, 2));
  }
  for (std::string& a : input_args(full)) argv.push_back(std::move(a));
  for (const char* a :
       {"-frames:v", "1", "-vf", "scale=360:360:force_original_aspect_ratio=decrease", "-q:v", "4"})
    argv.push_back(a);
  argv.push_back(output.string());
  return argv;
}

std::optional<fs::path> asset_thumb(const Library& lib, const fs::path& full, const RunPlace& place) {
  auto thumb = asset_thumb_path(lib, full);
  if (!thumb) return std::nullopt;
  std::error_code ec;
  if (fs::is_regular_file(*thumb, ec)) return thumb;

  std::optional<double> seek;
  if (is_asset_video_type(full.string())) {
    const Json dur = probe_video(full, place).value("dur", Json());
    seek = std::min(1.0, number_or(dur, 0) / 3);
  }
  // ffmpeg writes beside the thumbnail under a name of its own and the result is renamed into place, so
  // a failed run leaves nothing and two requests for the same asset never see each other's half file.
  fs::create_directories(thumb->parent_path(), ec);
  const fs::path part = thumb->parent_path() / (thumb->stem().string() + "." + unique_suffix() + ".part.jpg");
  const FfmpegRunResult r =
      run_ffmpeg(run_options(asset_thumb_command(full, seek, part), "thumb", full.filename().string(),
                             std::chrono::seconds(60), place));
  if (r.ok() && fs::is_regular_file(part, ec) && fs::file_size(part, ec) > 0) fs::rename(part, *thumb, ec);
  fs::remove(part, ec);
  if (fs::is_regular_file(*thumb, ec)) return thumb;
  return std::nullopt;
}

}  // namespace montra
