// The media type table: the rules its rows keep, and the lookups that read it by a file's extension.

#include "library/media_types.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace montra {
namespace {

TEST(MediaTypes, RowsAreUniqueLowerCaseAndServable) {
  std::set<std::string_view> seen;
  for (const MediaType& t : MEDIA_TYPES) {
    EXPECT_TRUE(seen.insert(t.ext).second) << t.ext << " has two rows";
    // The x gives the row's extension a stem to follow, since a bare .mp3 counts as a name without
    // extension. Equality shows that the row starts with its dot and has no capitals.
    EXPECT_EQ(lower_extension("x" + std::string(t.ext)), t.ext) << "not a lower-case extension";
    // uses is a set of bits that a lookup compares with the caller's mask. A row without a bit
    // could not be found even with ~0u.
    EXPECT_NE(t.uses, 0u) << t.ext;
    EXPECT_FALSE(t.player.empty()) << t.ext;
    // The asset, sound and tutorial routes send the row's own type.
    if (t.uses & (ASSET | SOUND | TUTORIAL)) {
      EXPECT_FALSE(t.type.empty()) << t.ext;
    }
  }
}

TEST(MediaTypes, LookupsByExtensionInAnyCase) {
  const struct {
    const char* path;
    unsigned uses;
    std::optional<MediaKind> kind;
    std::optional<std::string_view> type, player;
  } cases[] = {
      {"clip.MKV", ~0u, MediaKind::Video, "video/x-matroska", "video/mp4"},
      {"dir/Song.Mp3", SOUND, MediaKind::Audio, "audio/mpeg", "audio/mpeg"},
      {"a.mp3", FOOTAGE, std::nullopt, std::nullopt, std::nullopt},
      {"a.AVI", FOOTAGE, MediaKind::Video, std::nullopt, "video/mp4"},
      {"a.gif", FOOTAGE, std::nullopt, std::nullopt, std::nullopt},
      {"a.gif", ASSET | FOOTAGE, MediaKind::Photo, "image/gif", "image/gif"},
      {"renders/film.srt", RENDER, MediaKind::Text, "text/plain; charset=utf-8", "text/plain; charset=utf-8"},
      {"a.heic", ~0u, std::nullopt, std::nullopt, std::nullopt},
      {".mp3", ~0u, std::nullopt, std::nullopt, std::nullopt},
      {"x.", ~0u, std::nullopt, std::nullopt, std::nullopt},
      {"dir.mp3/x", ~0u, std::nullopt, std::nullopt, std::nullopt},
  };
  // The four lookups must agree on whether there is a row: a.mp3 is known as SOUND but unknown as
  // FOOTAGE. The .avi row shows that a row may lack a type of its own, so content_type is empty
  // there while kind and player type are still given.
  for (const auto& c : cases) {
    EXPECT_EQ(media_kind_of(c.path, c.uses), c.kind) << c.path;
    EXPECT_EQ(content_type(c.path, c.uses), c.type) << c.path;
    EXPECT_EQ(player_type(c.path, c.uses), c.player) << c.path;
    EXPECT_EQ(media_type(c.path, c.uses) != nullptr, c.kind.has_value()) << c.path;
  }
  // An extension on its own is compared as given.
  EXPECT_NE(media_type_of_ext(".mov", DIRECT), nullptr);
  // Unlike the lookups by path, this one does not lower the case, so callers must do that first.
  EXPECT_EQ(media_type_of_ext(".MOV", DIRECT), nullptr);
  EXPECT_EQ(media_type_of_ext(".mkv", DIRECT), nullptr);
  EXPECT_EQ(kind_name(MediaKind::Photo), "photo");
  EXPECT_EQ(kind_name(MediaKind::Audio), "audio");
}

}  // namespace
}  // namespace montra
