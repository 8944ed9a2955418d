#pragma once
// The built-in help: the tutorial's chapters (Markdown with pictures) in the program folder, English at
// the top level and Russian in `ru/`.

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/json.h"

namespace montra {

// The tutorial folder of the program.
std::filesystem::path help_dir();

// [{"file", "title"}] of the chapters in name order: the `ru` folder's (files prefixed "ru/") for "ru"
// when it exists, else the top level's. A chapter's title is its first "# " heading, else its file name.
// A missing folder gives an empty list.
Json help_index(const std::filesystem::path& dir, std::string_view lang);

// A file of the help folder named by a relative path, links resolved; nothing when it lies outside the
// folder or is no file.
std::optional<std::filesystem::path> help_path(const std::filesystem::path& dir, std::string_view relative);

}  // namespace montra
