#pragma once
// Fonts for the film's on-screen texts: the system's families that can write Russian, and a fixed set
// of free families the user can fetch with one click into the program's own fonts folder, which the
// renderer and the page (/font/) use.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace montra {

struct FontFamily {
  std::string_view family;
  std::string_view files;  // paths under the collection's "ofl" folder; two are "regular|bold"
};

// The downloadable families, in the order they are offered.
extern const std::array<FontFamily, 27> FONT_FAMILIES;

// The downloaded fonts folder in the per-user data folder.
std::filesystem::path fonts_dir();

// The system's families that cover Russian, sorted without regard to case; worked out once per process.
std::vector<std::string> list_fonts();
// The families of `fc-list :lang=ru family` output: the first name of each line, without CJK and
// hidden ones; the fallback families when none is left.
std::vector<std::string> parse_font_list(std::string_view fc_list_output);

// The downloadable families as the page gets them: family, installed, files.
Json extra_fonts(const std::filesystem::path& dir);

// The sizes a fetched font file may have: anything smaller is no font, anything larger no font we offer.
constexpr uint64_t FONT_MIN_BYTES = 1024;
constexpr uint64_t FONT_MAX_BYTES = uint64_t{32} << 20;
// True when `head` (a file's first bytes) starts as a font does: TrueType (0x00010000 or "true"),
// OpenType ("OTTO"), a collection ("ttcf") or a web font ("wOFF", "wOF2").
bool font_magic(std::string_view head);

// Fetches the family's missing files into `dir` from `base_url` (the raw-file address of the font
// collection's repository; a setting so that tests can serve the files themselves). A file is stored
// only when it is a font (its magic) of a sane size. {"ok": true} or {"error": …} in the interface
// language.
Json install_font(std::string_view family, const std::filesystem::path& dir, std::string_view base_url);

// The repository's raw-file address: MONTRA_FONTS_URL when set, else the public one.
std::string font_repository();

}  // namespace montra
