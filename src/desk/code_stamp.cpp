/*
 * Builds the Json stamp that identifies the running code, with the same keys for both kinds of
 * installation. A packaged build takes its revision and time from build_info.json; otherwise git
 * is asked and file times are used. Whatever cannot be found becomes null, 0 or false, so a
 * missing git or file does not stop the stamp.
 */
#include "desk/code_stamp.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/fs.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/text.h"

namespace montra {

namespace fs = std::filesystem;

namespace {

std::optional<double> file_mtime(const fs::path& p) { return mtime_of(p); }

// Runs git in the source folder with a 3-second limit; nothing on any failure.
std::optional<std::string> git(const fs::path& dir, std::vector<std::string> args) {
  ProcessOptions o;
  o.argv = {"git"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.cwd = dir;
  o.stderr_mode = ProcessOptions::Out::Discard;
  o.timeout = std::chrono::milliseconds(3000);
  auto r = run_process(o);
  if (!r.ok()) return std::nullopt;
  return r.out;
}

}  // namespace

Json code_stamp() {
  fs::path dir = program_dir();
  Json stamp = Json::object();
  auto ui = file_mtime(dir / "ui.html").value_or(0);
  if (packaged_build()) {
    Json rev = nullptr;
    double built = 0;
    if (auto info = try_read_json_file(dir / "build_info.json"); info && info->is_object()) {
      // rev stays null unless the file holds a string, so the page gets no other type.
      if (auto it = info->find("rev"); it != info->end() && it->is_string()) rev = *it;
      built = number_or_null(get_or_null(*info, "time")).value_or(0);
    }
    stamp["rev"] = rev;
    stamp["dirty"] = false;
    stamp["py"] = 0;
    stamp["ui"] = ui;
    stamp["mtime"] = built;
    stamp["dir"] = dir.string();
    return stamp;
  }
  // From a source checkout: the running executable stands for the server's code.
  fs::path src = source_dir();
  Json rev = nullptr;
  bool dirty = false;
  if (!src.empty()) {
    if (auto out = git(src, {"rev-parse", "--short", "HEAD"})) {
      auto r = trim(*out);
      if (!r.empty()) rev = r;
    }
    // Porcelain output is empty when nothing differs, so any text means changes. Only the sources
    // and the page are looked at; edits elsewhere do not make the stamp dirty.
    if (auto out = git(src, {"status", "--porcelain", "--", "src", "data/ui.html"}))
      dirty = !trim(*out).empty();
  }
  double exe = file_mtime(executable_path()).value_or(0);
  stamp["rev"] = rev;
  stamp["dirty"] = dirty;
  stamp["py"] = exe;
  stamp["ui"] = ui;
  // The newer of the two counts: an executable of time 1000 and a page of time 1200 give 1200.
  stamp["mtime"] = std::max(exe, ui);
  stamp["dir"] = dir.string();
  return stamp;
}

}  // namespace montra
