/*
 * Lists a help folder's Markdown chapters with their titles, and turns a relative name, such as
 * one from that list, back into a file path.
 */
#include "desk/help.h"

#include <algorithm>
#include <fstream>

#include "core/fs.h"
#include "core/paths.h"
#include "core/text.h"

namespace montra {

namespace fs = std::filesystem;

fs::path help_dir() { return program_dir() / "docs" / "tutorials"; }

Json help_index(const fs::path& dir, std::string_view lang) {
  std::error_code ec;
  const bool ru = lang == "ru" && fs::is_directory(dir / "ru", ec);
  const fs::path folder = ru ? dir / "ru" : dir;
  std::vector<fs::path> files;
  // A folder that cannot be opened sets `ec` and ends the loop instead of throwing.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".md" && it->is_regular_file(ec)) files.push_back(it->path());
  // Directory order is unspecified; names compare as text, so "10.md" comes before "2.md".
  std::sort(files.begin(), files.end());
  Json out = Json::array();
  for (const fs::path& f : files) {
    std::string title = f.filename().string();
    std::ifstream in(f);
    for (std::string line; std::getline(in, line);)
      if (starts_with(line, "# ")) {
        title = trim(line.substr(2));
        break;
      }
    out.push_back(Json{{"file", (ru ? "ru/" : "") + f.filename().string()}, {"title", title}});
  }
  return out;
}

std::optional<fs::path> help_path(const fs::path& dir, std::string_view relative) {
  if (relative.empty()) return std::nullopt;
  // An absolute `relative` replaces `dir` here and ".." can climb out of it, so the result must
  // pass the check below.
  const fs::path file = dir / fs::path(std::string(relative));
  std::error_code ec;
  if (!path_within(file, dir) || !fs::is_regular_file(resolved(file), ec)) return std::nullopt;
  return resolved(file);
}

}  // namespace montra
