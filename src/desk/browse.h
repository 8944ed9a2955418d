#pragma once
// Browsing for a project: the recent projects as the page shows them, places to start from, folder
// listings that mark which folders are projects and how much footage they hold, a bounded look into a
// folder before it is opened, and the system folder dialog. Every function reads the disk afresh and
// may be called from any thread.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/said.h"

namespace montra {

// The recent list as the page gets it: root, last ("" when absent), title (the project title or the
// folder's name), exists, current (it is `current`).
Json recent_public(const std::filesystem::path& current);

// The existing places among home, Videos, Desktop, Pictures and Downloads, as [{name, path}] with the
// name in the interface language and the path as written ("~", "~/Videos", …); then the removable
// volumes mounted under `mount_roots` (each root's folder of this user holds them, or they lie in the
// root itself), named by their folder, with "removable": true.
Json browse_places(const std::vector<std::filesystem::path>& mount_roots = {"/media", "/run/media"});

// Where browsing starts when the page names no folder: the folder above `current`, or the home folder
// when there is no current project.
std::filesystem::path browse_start(const std::filesystem::path& current);

// The number of files directly inside `dir` (links followed) whose names do not begin with "." and
// that are footage by their extension; 0 on any error.
int media_in_dir(const std::filesystem::path& dir);

struct ListLimits {
  size_t entries = 500;  // folders described
  size_t counted = 300;  // folders whose footage is counted
};
// A folder listing: {path, parent (null at the root), dirs: [{name, path, project, title, media}],
// more, media, project, title}, or {error} when the folder is missing or cannot be read. "~" is
// expanded, an empty path is the home folder and a file stands for its folder. Never throws.
Json list_dir(std::string_view path, const ListLimits& limits = {});

// Up to 10 projects below `root`, looking two levels deep, as [{path, title, name}] in path order.
// Unreadable folders are skipped.
Json sub_projects(const std::filesystem::path& root);

struct PeekLimits {
  size_t files = 20000;
  std::chrono::milliseconds time{2000};
};
// A quick survey of the project a path means: {root, name, media, capped, project, title, subprojects,
// writable}, with "error" instead of the rest when it is no folder. The walk stops after `limits.files`
// files or `limits.time` and says so with capped. Never throws.
Json peek_dir(std::string_view path, const PeekLimits& limits = {});

struct PickResult {
  std::optional<std::string> path;   // the chosen folder; nothing when the user cancelled
  std::optional<Said> error;  // the dialog could not be shown
};

// A folder dialog of the program's own window: shown at `start` (none when empty) with `title`, it
// answers the chosen folder or nothing when cancelled. Blocks the calling thread until the user answers.
using FolderDialog = PickResult (*)(const std::filesystem::path& start, const std::string& title);
// Puts `dialog` in place of the system one (nullptr: the system one again). The shell sets it once its
// window is known, before the server takes requests; any thread.
void set_folder_dialog(FolderDialog dialog);

// True when a folder dialog can be shown: the window's own, or zenity on the search path.
bool native_pick_available();

// Shows the folder dialog at `start`: the window's own when it has one, else zenity, waiting up to 15
// minutes for the user. Blocks the calling thread (a request's).
PickResult pick_folder_native(const std::filesystem::path& start);

// Whether a project folder may be opened: its service folder when that exists, else the folder itself,
// must be writable. Why not, or nothing.
std::optional<Said> open_refusal(const std::filesystem::path& root);

}  // namespace montra
