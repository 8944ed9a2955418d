#pragma once
// File helpers: the atomic replace used for every file the program owns, and small path utilities.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace montra {

namespace fs = std::filesystem;

// Replaces `path` in one step: creates the parent folders, writes `{path}.tmp`, flushes it to disk and
// renames it over `path`. Throws std::system_error on failure (the temporary file is removed).
void atomic_write(const fs::path& path, std::string_view text);
// The same for files that hold access keys: the file is created readable by the user alone (0600).
void atomic_write_private(const fs::path& path, std::string_view text);
// The same with a caller-chosen temporary name (for writers that may race on one target).
void atomic_write_via(const fs::path& path, const fs::path& tmp, std::string_view text,
                      bool private_mode = false);

// A part for the name of a temporary file ("{pid}-{n}") that no other thread of this process and no
// other process picks at the same moment, for writers that may race on one target. Any thread.
std::string unique_suffix();

// Whole file as bytes; nothing when it cannot be read.
std::optional<std::string> read_file(const fs::path& path);
// Whole file as bytes; throws std::runtime_error "{path}: {reason}" when it cannot be read.
std::string read_file_or_throw(const fs::path& path);

// The user's home folder: $HOME, else the password database.
fs::path home_dir();
// "~" and "~/x" expanded to the home folder; other paths unchanged.
fs::path expand_user(std::string_view path);
// Modification time in seconds since the epoch with nanoseconds as fraction; nothing when missing.
std::optional<double> mtime_of(const fs::path& path);
// Path with links resolved as far as it exists (never throws).
fs::path resolved(const fs::path& path);
// True when `path` (links resolved) lies inside `folder` (links resolved), or is the folder itself.
bool path_within(const fs::path& path, const fs::path& folder);

}  // namespace montra
