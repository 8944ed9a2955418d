/*
 * Answers the page's questions while a user looks for a project folder, building Json straight
 * from the disk. The listings share subfolders, which drops hidden and service folders and throws
 * when a folder cannot be read, so its callers decide what that means: list_dir reports an error,
 * browse_places skips the mount root and sub_projects skips the branch. peek_dir joins
 * sub_projects with a bounded walk of its own, and tests write access the same way open_refusal
 * does. The state kept here is one atomic pointer, window_dialog, which set_folder_dialog fills
 * and pick_folder_native prefers to zenity.
 */
#include "desk/browse.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <vector>

#include "core/fs.h"
#include "core/said.h"
#include "core/process.h"
#include "core/text.h"
#include "desk/project.h"
#include "library/folders.h"
#include "library/media_types.h"

namespace montra {

namespace {

// The error_code form keeps a missing or unreachable path from throwing; it simply counts as no
// folder.
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Folders a user browses into: no hidden ones and no service folders.
bool browsable(const std::string& name) { return !is_skipped_folder(name); }

bool is_media_file(const fs::directory_entry& e) {
  const std::string name = e.path().filename().string();
  if (name.empty() || name[0] == '.') return false;
  std::error_code ec;
  if (!e.is_regular_file(ec)) return false;
  return media_type(name, FOOTAGE) != nullptr;
}

// "~" expanded and made absolute; "" is the home folder.
fs::path absolute_of(std::string_view path) {
  const std::string t = trim(path);
  fs::path p = t.empty() ? home_dir() : expand_user(t);
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  // lexically_normal works on the text alone: /a/link/../b becomes /a/b without looking where the
  // link leads.
  return (ec ? p : abs).lexically_normal();
}

fs::path without_trailing_slash(fs::path p) {
  // A path ending in a slash has an empty last part: /media/card/ becomes /media/card, while /
  // stays as it is. Without this, parent_path of /media/card/ would give the same folder again
  // instead of /media.
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  return p;
}

std::string base_name(const fs::path& p) {
  const fs::path q = without_trailing_slash(p);
  const std::string name = q.filename().string();
  // The root has no last part even without a trailing slash, so it is named by its whole text,
  // "/".
  return name.empty() ? q.string() : name;
}

// The subfolders of `dir` a user browses into (links to folders count), in path order; throws
// fs::filesystem_error when the folder cannot be read.
std::vector<fs::path> subfolders(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (!browsable(e.path().filename().string())) continue;
    std::error_code ec;
    // An entry whose type cannot be read is left out and the listing goes on; only a failure of
    // the iteration itself throws.
    if (e.is_directory(ec)) out.push_back(e.path());
  }
  return out;
}

// access() also fails for a missing path and for a read-only mount, which the permission bits
// alone would not show.
bool writable(const fs::path& p) { return ::access(p.c_str(), W_OK) == 0; }

// browse_places compares this name with the folders under the mount roots; an empty answer matches
// none of them.
std::string user_name() {
  if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_name) return pw->pw_name;
  const char* u = std::getenv("USER");
  return u ? u : "";
}

}  // namespace

// Roots are compared as written, so a link to the current project is not marked current. The
// emptiness test keeps a blank root from matching when no project is open.
Json recent_public(const fs::path& current) {
  Json out = Json::array();
  for (const Json& e : load_recent()) {
    const fs::path root = text_of(get_or_null(e, "root"));
    out.push_back(Json{{"root", root.string()},
                       {"last", text_or(get_or_null(e, "last"), "")},
                       {"title", project_name(root)},
                       {"exists", is_dir(root)},
                       {"current", !current.empty() && root == current}});
  }
  return out;
}

Json browse_places(const std::vector<fs::path>& mount_roots) {
  struct Place {
    const char* ru;
    const char* en;
    const char* path;
  };
  static constexpr Place PLACES[] = {
      {"Домашняя", "Home", "~"},
      {"Видео", "Videos", "~/Videos"},
      {"Рабочий стол", "Desktop", "~/Desktop"},
      {"Изображения", "Pictures", "~/Pictures"},
      {"Загрузки", "Downloads", "~/Downloads"},
  };
  Json out = Json::array();
  for (const Place& p : PLACES)
    if (is_dir(expand_user(p.path))) out.push_back(Json{{"name", tl(p.ru, p.en)}, {"path", p.path}});
  // Cards and drives from the camera: desktops mount them as /media/{user}/{label} or
  // /run/media/{user}/{label}; some systems use /media/{label}. An empty folder is a mount point with
  // nothing mounted.
  const std::string user = user_name();
  // An iterator that fails to open equals the end iterator, so a folder that cannot be read counts
  // as empty.
  auto non_empty = [](const fs::path& d) {
    std::error_code ec;
    return fs::directory_iterator(d, ec) != fs::directory_iterator();
  };
  for (const fs::path& base : mount_roots) {
    std::vector<fs::path> volumes;
    try {
      for (const fs::path& d : subfolders(base)) {
        // For the user ann, /media/ann is a container whose subfolders are the volumes, while
        // /media/CARD is itself a volume when it holds anything.
        if (d.filename() == user) {
          for (const fs::path& v : subfolders(d)) volumes.push_back(v);
        } else if (non_empty(d)) {
          volumes.push_back(d);
        }
      }
    } catch (...) {
      continue;  // no such root, or not ours to read
    }
    // Directory iteration has no set order; sorting keeps the list steady from call to call within
    // each mount root.
    std::sort(volumes.begin(), volumes.end());
    for (const fs::path& v : volumes)
      out.push_back(Json{{"name", v.filename().string()}, {"path", v.string()}, {"removable", true}});
  }
  return out;
}

fs::path browse_start(const fs::path& current) {
  if (current.empty()) return home_dir();
  // /home/ann/trip/ starts at /home/ann; a bare relative name has nothing above it and falls back
  // to the home folder.
  const fs::path above = without_trailing_slash(current).parent_path();
  return above.empty() ? home_dir() : above;
}

int media_in_dir(const fs::path& dir) {
  try {
    int n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      if (is_media_file(*it)) ++n;
    return n;
  } catch (...) {
    return 0;
  }
}

Json list_dir(std::string_view path, const ListLimits& limits) {
  fs::path dir = absolute_of(path);
  std::error_code ec;
  if (fs::is_regular_file(dir, ec)) dir = dir.parent_path();
  dir = without_trailing_slash(dir);
  const std::string shown = dir.string();
  if (!is_dir(dir)) return said_error({"no_folder", {{"path", shown}}, "No such folder: " + shown});
  std::vector<fs::path> dirs;
  try {
    dirs = subfolders(dir);
  } catch (const fs::filesystem_error& e) {
    const std::string reason = e.code().message();
    return said_error({"no_access", {{"reason", reason}}, "No access: " + reason});
  }
  // Ordered by name without regard to case, so "alps" comes before "Berlin". This must come before
  // the limits are applied, since they keep the first folders of this order.
  std::sort(dirs.begin(), dirs.end(), [](const fs::path& a, const fs::path& b) {
    return to_lower(a.filename().string()) < to_lower(b.filename().string());
  });
  Json entries = Json::array();
  // With the default limits and 620 subfolders, the first 500 are described, the first 300 of
  // those get a footage count, the other 200 get null for media, and "more" is 120.
  const size_t shown_dirs = std::min(dirs.size(), limits.entries);
  for (size_t i = 0; i < shown_dirs; ++i) {
    const fs::path& d = dirs[i];
    auto [project, title] = project_title(d);
    entries.push_back(Json{{"name", d.filename().string()},
                           {"path", d.string()},
                           {"project", project},
                           {"title", title},
                           {"media", i < limits.counted ? Json(media_in_dir(d)) : Json(nullptr)}});
  }
  auto [project, title] = project_title(dir);
  const fs::path parent = dir.parent_path();
  return Json{{"path", shown},
              {"parent", dir == dir.root_path() || parent.empty() ? Json(nullptr) : Json(parent.string())},
              {"dirs", std::move(entries)},
              {"more", dirs.size() - shown_dirs},
              {"media", media_in_dir(dir)},
              {"project", project},
              {"title", title}};
}

Json sub_projects(const fs::path& root) {
  Json found = Json::array();
  // Depth 1 is a subfolder of root; a folder that is no project is searched once more below.
  auto visit = [&](auto&& self, const fs::path& dir, int depth) -> void {
    std::vector<fs::path> dirs;
    try {
      dirs = subfolders(dir);
    } catch (...) {
      return;  // unreadable: skipped
    }
    std::sort(dirs.begin(), dirs.end());
    for (const fs::path& d : dirs) {
      // Tested before each folder at both depths, so a full list also ends the outer loop once the
      // inner call returns.
      if (found.size() >= 10) return;
      auto [project, title] = project_title(d);
      // A project is not searched further, so projects nested inside it are not listed. For
      // root/2023/trip, 2023 is no project and is searched at depth 2, and trip is the last level
      // looked at.
      if (project) {
        const std::string name = d.filename().string();
        found.push_back(Json{{"path", d.string()}, {"title", title.empty() ? name : title}, {"name", name}});
      } else if (depth < 2) {
        self(self, d, depth + 1);
      }
    }
  };
  visit(visit, root, 1);
  return found;
}

Json peek_dir(std::string_view path, const PeekLimits& limits) {
  const fs::path root = resolve_project(path);
  Json out{{"root", root.string()}, {"name", base_name(root)}, {"media", 0}, {"capped", false}};
  if (!is_dir(root)) {
    out["error"] = "No such folder";
    out["code"] = "no_folder";
    return out;
  }
  auto [project, title] = project_title(root);
  out["project"] = project;
  out["title"] = title;
  out["subprojects"] = sub_projects(root);
  const fs::path work = work_dir(root);
  // The work folder decides when it exists, as that is where writing will happen; otherwise the
  // root must allow creating it.
  out["writable"] = writable(is_dir(work) ? work : root);

  // Folder by folder, so that the limits are looked at between folders, as a user's whole home folder
  // may hold hundreds of thousands of files.
  const auto until = std::chrono::steady_clock::now() + limits.time;
  size_t seen = 0;
  int media = 0;
  // A stack of folders still to read takes the place of recursion, so a deep tree cannot exhaust
  // the call stack.
  std::vector<fs::path> pending{root};
  while (!pending.empty()) {
    const fs::path dir = pending.back();
    pending.pop_back();
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // Kept apart from ec: a failed look at one entry must not end the loop over its folder.
      std::error_code kind;
      if (it->is_directory(kind)) {
        // Links to folders are not followed: a link back up would loop.
        if (browsable(name) && !it->is_symlink(kind)) pending.push_back(it->path());
        continue;
      }
      // Counts whatever is not a folder, hidden files and other types included, because the limit
      // bounds the work done and not the footage found.
      ++seen;
      if (is_media_file(*it)) ++media;
    }
    // Checked after a whole folder has been read, so a single folder of 25000 files is counted to
    // its end and then capped, as 25000 > 20000. Exactly 20000 files do not cap the walk.
    if (seen > limits.files || std::chrono::steady_clock::now() > until) {
      out["capped"] = true;
      break;
    }
  }
  out["media"] = media;
  return out;
}

namespace {
// Atomic because the shell sets it on one thread while request threads read it; null means the
// system dialog.
std::atomic<FolderDialog> window_dialog{nullptr};
}  // namespace

void set_folder_dialog(FolderDialog dialog) { window_dialog.store(dialog); }

bool native_pick_available() { return window_dialog.load() || find_executable("zenity").has_value(); }

PickResult pick_folder_native(const fs::path& start) {
  const std::string title = tl("Montra — открыть папку проекта", "Montra — open the project folder");
  // The pointer is loaded once and called through the local copy, so a change by set_folder_dialog
  // between test and call cannot lead to a null call.
  if (const FolderDialog dialog = window_dialog.load()) return dialog(start, title);
  if (!native_pick_available()) return {std::nullopt, Said{"native_pick_missing", {}, "zenity is not installed"}};
  // Trailing slashes go so that exactly one can be added below: /home/ann// becomes /home/ann/.
  // With the final slash zenity opens inside the folder instead of selecting it in its parent.
  std::string from = start.string();
  while (from.size() > 1 && from.back() == '/') from.pop_back();
  ProcessOptions o;
  o.argv = {"zenity", "--file-selection", "--directory", "--title=" + title, "--filename=" + from + "/"};
  o.stderr_mode = ProcessOptions::Out::Discard;
  o.timeout = std::chrono::seconds(900);
  ProcessResult r = run_process(o);
  if (r.end == ProcessResult::End::FailedToStart) return {std::nullopt, Said{"native_pick_failed", {{"reason", r.error}}, r.error}};
  // zenity exits with a non-zero status on Cancel, so any unsuccessful end after a start is
  // answered as cancelled: neither a path nor an error.
  if (!r.ok()) return {};
  // zenity ends the path with a newline, which must not become part of the folder name.
  std::string chosen = trim(r.out);
  if (chosen.empty()) return {};
  return {chosen, std::nullopt};
}

std::optional<Said> open_refusal(const fs::path& root) {
  const fs::path service = root / SERVICE_FOLDER;
  // A read-only service folder refuses the project even when the root is writable, and a writable
  // one lets it open in a read-only root.
  if (writable(is_dir(service) ? service : root)) return std::nullopt;
  const std::string f = root.string();
  return Said{"folder_not_writable", {{"path", f}}, "No write permission in " + f + " — Montra cannot create _montra/ there"};
}

}  // namespace montra
