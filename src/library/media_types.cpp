/*
 * Sorts files by name alone: the last path component's extension is cut out, lowered and looked up
 * in the MEDIA_TYPES table. The path-taking lookups go through `media_type`, so they share one
 * rule for extensions and `uses`.
 */
#include "library/media_types.h"

#include "core/text.h"

namespace montra {

std::string lower_extension(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  // "clips/A.MP4" gives ".mp4", while ".mp4" alone, "clip." and "clip" give "".
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return "";
  return to_lower_ascii(name.substr(dot));
}

const MediaType* media_type_of_ext(std::string_view ext, unsigned uses) {
  // The first row with the extension decides, even when it lacks the use: ".avi" asked for SOUND
  // ends here with nullptr. A second row for one extension would never be reached.
  for (const MediaType& t : MEDIA_TYPES)
    if (t.ext == ext) return (t.uses & uses) ? &t : nullptr;
  return nullptr;
}

const MediaType* media_type(std::string_view path, unsigned uses) {
  return media_type_of_ext(lower_extension(path), uses);
}

std::optional<MediaKind> media_kind_of(std::string_view path, unsigned uses) {
  const MediaType* t = media_type(path, uses);
  if (!t) return std::nullopt;
  return t->kind;
}

std::optional<std::string_view> content_type(std::string_view path, unsigned uses) {
  const MediaType* t = media_type(path, uses);
  // An empty type, as ".avi" has, counts as no answer, so callers never get "".
  if (!t || t->type.empty()) return std::nullopt;
  return t->type;
}

std::optional<std::string_view> player_type(std::string_view path, unsigned uses) {
  const MediaType* t = media_type(path, uses);
  if (!t) return std::nullopt;
  return t->player;
}

std::string_view kind_name(MediaKind kind) {
  switch (kind) {
    case MediaKind::Video:
      return "video";
    case MediaKind::Photo:
      return "photo";
    case MediaKind::Audio:
      return "audio";
    case MediaKind::Text:
      return "text";
  }
  return "";
}

}  // namespace montra
