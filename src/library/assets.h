#pragma once
// Side files a project places on the storyboard or under the film: assets (pictures and short videos
// that are not footage, such as title cards the assistant made in its studio folder) and sound files.
// Both may only come from inside the project folder or the service folder: every path is resolved with
// its links followed, and whatever lands outside those two folders does not exist for the program.
// Every function here may be called from any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "library/ffmpeg_run.h"
#include "library/media_types.h"

namespace montra {

class Library;

// By the media type table (library/media_types.h): pictures are the photo rows marked ASSET (.gif .jpg
// .png .jpeg .webp), asset videos the video rows marked ASSET (.m4v .mkv .mov .mp4 .webm), sound the
// rows marked SOUND (.aac .m4a .mp3 .ogg .wav .flac .opus and, as sound sources, the asset videos).
bool is_picture_type(std::string_view path);
bool is_asset_video_type(std::string_view path);
bool is_asset_type(std::string_view path);
bool is_sound_type(std::string_view path);

// A side file found inside the project: `canonical` is what the storyboard and the render
// specification store (the path below the service folder with "/" separators when it lies there, else
// the full path with links resolved); `full` is the resolved full path to open.
struct ResolvedFile {
  std::string canonical;
  std::filesystem::path full;
  bool operator==(const ResolvedFile&) const = default;
};

// The canonical form of a path whose links are already resolved.
std::string canonical_path(const Library& lib, const std::filesystem::path& resolved_full);

// An asset named as the storyboard, the page or an assistant wrote it ("\" is taken for "/"). An
// absolute path is tried alone; a relative one, with a leading "_montra/" dropped, inside the service
// folder, then inside its studio folder (where the assistant works), then as given inside the project
// folder. The first candidate that is an existing file of an asset type lying, links resolved, inside the
// service or the project folder wins. Nothing otherwise.
std::optional<ResolvedFile> resolve_asset(const Library& lib, std::string_view path);
// The same for sound: sound types, and only two relative candidates (service folder, project folder).
std::optional<ResolvedFile> resolve_audio(const Library& lib, std::string_view path);

// {"path": canonical, "kind": "image" or "video", "name": base name} and for videos "dur", "w", "h"
// from the probe; nothing when the asset does not resolve.
std::optional<Json> asset_info(const Library& lib, std::string_view path);

// thumbs/asset_{key}.jpg, where the key follows the file's path and modification time, so that an asset
// changed on disk gets a new thumbnail; nothing when the file is missing.
std::optional<std::filesystem::path> asset_thumb_path(const Library& lib, const std::filesystem::path& full);
// The ffmpeg command that makes an asset thumbnail (`seek` only for videos).
std::vector<std::string> asset_thumb_command(const std::filesystem::path& full, std::optional<double> seek,
                                             const std::filesystem::path& output);
// The thumbnail of a resolved asset, made when it is missing (ffmpeg, at most 60 s, listed as "thumb";
// a video is shown at a third of its length, at most 1 s in, from a probe in the same place). Nothing when
// it cannot be made; a failed run leaves no file.
std::optional<std::filesystem::path> asset_thumb(const Library& lib, const std::filesystem::path& full,
                                                 const RunPlace& place = {});

}  // namespace montra
