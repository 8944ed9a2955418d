#pragma once
// The file types the program knows, as one table: extension → kind → content type, with the places
// that take each type. Every decision by file name (what the scan takes as footage, what may be an
// asset or a sound, what the music search lists, what content type a route serves) reads this table.
// Pure; any thread may call these.

#include <optional>
#include <string>
#include <string_view>

namespace montra {

enum class MediaKind { Video, Photo, Audio, Text };

// Where a type is taken. A route serves a file with its row's type only when the row carries that
// route's use; anything else gets the route's fallback.
enum MediaUse : unsigned {
  FOOTAGE = 1u << 0,   // the library scan takes the file as footage
  ASSET = 1u << 1,     // a picture or a short video placed on the storyboard
  SOUND = 1u << 2,     // a sound for the film: sound files, and the asset videos as sound sources
  RENDER = 1u << 3,    // listed among the renders, and served from there with its player type
  TUTORIAL = 1u << 4,  // served from the tutorial folder with its type
  DIRECT = 1u << 5,    // an MP4-family container the page plays without a proxy when its codec allows
};

struct MediaType {
  std::string_view ext;  // lower case, with its dot
  MediaKind kind;
  // The file's content type, as the asset, sound and tutorial routes serve it; "" when no route names
  // it (a footage format the page only ever plays through the player type).
  std::string_view type;
  // The content type the footage and render routes send: every video but QuickTime and WebM goes out
  // as video/mp4 there, while the asset and sound routes send Matroska as itself.
  std::string_view player;
  unsigned uses;
};

inline constexpr MediaType MEDIA_TYPES[] = {
    {".mp4", MediaKind::Video, "video/mp4", "video/mp4", FOOTAGE | ASSET | SOUND | RENDER | TUTORIAL | DIRECT},
    {".m4v", MediaKind::Video, "video/mp4", "video/mp4", FOOTAGE | ASSET | SOUND | RENDER | DIRECT},
    {".mov", MediaKind::Video, "video/quicktime", "video/quicktime",
     FOOTAGE | ASSET | SOUND | RENDER | DIRECT},
    {".webm", MediaKind::Video, "video/webm", "video/webm", FOOTAGE | ASSET | SOUND | RENDER},
    {".mkv", MediaKind::Video, "video/x-matroska", "video/mp4", FOOTAGE | ASSET | SOUND | RENDER},
    {".3gp", MediaKind::Video, "", "video/mp4", FOOTAGE},
    {".avi", MediaKind::Video, "", "video/mp4", FOOTAGE},
    {".mts", MediaKind::Video, "", "video/mp4", FOOTAGE},
    {".m2ts", MediaKind::Video, "", "video/mp4", FOOTAGE},
    {".jpg", MediaKind::Photo, "image/jpeg", "image/jpeg", FOOTAGE | ASSET | RENDER | TUTORIAL},
    {".jpeg", MediaKind::Photo, "image/jpeg", "image/jpeg", FOOTAGE | ASSET | RENDER},
    {".png", MediaKind::Photo, "image/png", "image/png", FOOTAGE | ASSET | RENDER | TUTORIAL},
    {".webp", MediaKind::Photo, "image/webp", "image/webp", FOOTAGE | ASSET | TUTORIAL},
    {".gif", MediaKind::Photo, "image/gif", "image/gif", ASSET | RENDER | TUTORIAL},
    {".mp3", MediaKind::Audio, "audio/mpeg", "audio/mpeg", SOUND},
    {".m4a", MediaKind::Audio, "audio/mp4", "audio/mp4", SOUND},
    {".aac", MediaKind::Audio, "audio/aac", "audio/aac", SOUND},
    {".wav", MediaKind::Audio, "audio/wav", "audio/wav", SOUND},
    {".flac", MediaKind::Audio, "audio/flac", "audio/flac", SOUND},
    {".ogg", MediaKind::Audio, "audio/ogg", "audio/ogg", SOUND},
    {".opus", MediaKind::Audio, "audio/ogg", "audio/ogg", SOUND},
    {".srt", MediaKind::Text, "text/plain; charset=utf-8", "text/plain; charset=utf-8", RENDER},
    {".vtt", MediaKind::Text, "text/vtt; charset=utf-8", "text/vtt; charset=utf-8", RENDER},
    {".md", MediaKind::Text, "text/markdown; charset=utf-8", "text/markdown; charset=utf-8", TUTORIAL},
};

// The extension of a file name (the last component of `path`) with its dot, in lower case; "" when it
// has none (a dot that starts the name or ends it starts no extension).
std::string lower_extension(std::string_view path);

// The row of an extension as `lower_extension` gives it (compared exactly) that carries any of `uses`;
// nothing when the extension has no row or its row carries none of them.
const MediaType* media_type_of_ext(std::string_view ext, unsigned uses = ~0u);
// The same for a file's extension, compared in ASCII lower case.
const MediaType* media_type(std::string_view path, unsigned uses = ~0u);

// The row's kind and content types, by the same rule; nothing where `media_type` finds nothing or the
// row names no such type.
std::optional<MediaKind> media_kind_of(std::string_view path, unsigned uses = ~0u);
std::optional<std::string_view> content_type(std::string_view path, unsigned uses = ~0u);
std::optional<std::string_view> player_type(std::string_view path, unsigned uses = ~0u);

// "video", "photo", "audio", "text": the kind as item records and the page name it.
std::string_view kind_name(MediaKind kind);

}  // namespace montra
