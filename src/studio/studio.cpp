/*
 * Keeps numbered snapshots of the project's state on disk, lists and resolves finished renders,
 * and merges the renderers' progress files into one fraction. The constructor fixes the paths that
 * the other methods work from. A snapshot is a folder whose `meta.json` is written last;
 * update_meta() later merges results into that record, and versions() and version_file() read the
 * folders back, with no list held in memory. Writers take `lock_` in the public method and work in
 * the `_locked` one, so code already holding the lock must call the latter. render_progress()
 * combines the files in `renders` with whether a run is active.
 */
#include "studio/studio.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <system_error>
#include <vector>

#include "core/clock.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
#include "library/ffmpeg_run.h"
#include "library/media_types.h"

namespace montra {

namespace {


bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "v" followed by digits: the number, else nothing.
std::optional<long long> version_number(const std::string& name) {
  // The limit of 18 characters leaves at most 17 digits, which fit a long long, so std::stoll
  // below cannot throw for overflow.
  if (name.size() < 2 || name[0] != 'v' || !all_digits(std::string_view(name).substr(1)) || name.size() > 18)
    return std::nullopt;
  return std::stoll(name.substr(1));
}

// A version id from a request names exactly one folder below the versions folder.
bool plain_version_id(std::string_view vid) {
  // Refusing separators, ".." and NUL keeps the joined path directly under the versions folder.
  // The digits are not checked: an id that names no snapshot fails later, when its file is not
  // found.
  return !vid.empty() && vid[0] == 'v' && vid.find('/') == std::string_view::npos &&
         vid.find('\\') == std::string_view::npos && vid.find("..") == std::string_view::npos &&
         vid.find('\0') == std::string_view::npos;
}

// A failure is logged and not thrown, so the studio still starts when a folder cannot be made.
void ensure_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) log("studio: cannot create " + dir.string() + ": " + ec.message());
}

bool is_number(const Json& v) { return v.is_number() && !v.is_boolean(); }

}  // namespace

// Members are initialised in the order the class declares them, with `work` ahead of the folders
// derived from it. They read the member, since the parameter `work_` has been moved from by then.
// `exports` is left out of the folders created below.
Studio::Studio(fs::path root_, fs::path work_, StudioOptions options_)
    : work(std::move(work_)),
      root(std::move(root_)),
      chat_dir(work / "chat"),
      ver_dir(work / "versions"),
      studio(work / "studio"),
      renders(work / "studio" / "renders"),
      exports(work / "export"),
      settings_path(work / "studio" / "claude-settings.json"),
      options(std::move(options_)) {
  for (const auto& dir : {chat_dir, ver_dir, studio, renders}) ensure_dir(dir);
  load_convs();
  write_guides();
}

std::string Studio::snapshot(std::string_view kind, std::string_view label, std::optional<std::string> conv,
                             std::string_view msg, std::optional<std::string> brief_md,
                             std::optional<Json> brief_json) {
  // The numbering holds the lock so that two snapshots at once never take the same number.
  std::lock_guard guard(lock_);
  return snapshot_locked(kind, label, std::move(conv), msg, std::move(brief_md), std::move(brief_json));
}

std::string Studio::snapshot_locked(std::string_view kind, std::string_view label,
                                    std::optional<std::string> conv, std::string_view msg,
                                    std::optional<std::string> brief_md, std::optional<Json> brief_json) {
  // The next number comes from the folders present, not from a counter, so it carries on after a
  // restart. Gaps are not filled: with v001 and v003 on disk the next is v004.
  long long top = 0;
  std::error_code ec;
  for (fs::directory_iterator it(ver_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory(ec)) continue;
    if (auto n = version_number(it->path().filename().string())) top = std::max(top, *n);
  }
  char idbuf[32];
  // Three digits are a minimum width, not a limit: 7 becomes v007 and 1000 becomes v1000.
  std::snprintf(idbuf, sizeof idbuf, "v%03lld", top + 1);
  const std::string vid = idbuf;
  const fs::path dir = ver_dir / vid;
  // This overload throws, so without its folder a snapshot fails here and no id is returned.
  fs::create_directories(dir);

  int board_len = 0;
  const fs::path state = work / "state.json";
  if (auto text = read_file(state)) {
    // The text is copied as read, before any parsing, so even a state that is not valid JSON is
    // kept; `board_len` then stays 0.
    atomic_write(dir / "state.json", *text);
    if (auto doc = try_parse_json(*text); doc && doc->is_object()) {
      auto b = doc->find("board");
      if (b != doc->end() && b->is_array()) board_len = static_cast<int>(b->size());
    }
  }
  const bool brief = brief_md.has_value() || brief_json.has_value();
  if (brief_md) atomic_write(dir / "brief.md", *brief_md);
  if (brief_json) atomic_write(dir / "brief.json", dump_indent1(*brief_json));
  bool cut_snapshot = false;
  // The cut file is copied for manual snapshots only, and `cut_snapshot` enters the record only if
  // that file could be read.
  if (kind == "manual") {
    if (auto cut = read_file(work / "claude_cut.json")) {
      atomic_write(dir / "claude_cut.json", *cut);
      cut_snapshot = true;
    }
  }
  // `cut`, `renders` and `result` start out empty and can be filled in later through
  // update_meta().
  Json meta = {{"id", vid},
               {"ts", local_stamp(now_seconds(), "%Y-%m-%d %H:%M:%S")},
               {"kind", std::string(kind)},
               {"label", std::string(label)},
               {"conv", conv ? Json(*conv) : Json(nullptr)},
               {"msg", short_text(msg, 300)},
               {"brief", brief},
               {"board_len", board_len},
               {"cut", false},
               {"renders", Json::array()},
               {"result", nullptr}};
  if (cut_snapshot) meta["cut_snapshot"] = true;
  // Written after the other files: versions() skips a folder without a readable record, so a
  // snapshot broken off halfway is not listed.
  atomic_write(dir / "meta.json", dump_indent1(meta));
  return vid;
}

void Studio::update_meta(std::string_view vid, const Json& fields) {
  std::lock_guard guard(lock_);
  update_meta_locked(vid, fields);
}

void Studio::update_meta_locked(std::string_view vid, const Json& fields) {
  if (!plain_version_id(vid) || !fields.is_object()) return;
  const fs::path path = ver_dir / std::string(vid) / "meta.json";
  auto meta = try_read_json_file(path);
  if (!meta || !meta->is_object()) return;
  // The merge is shallow: a given key replaces the old value whole, so a caller adding to
  // `renders` must pass the complete array. Keys not given stay as they were.
  for (const auto& [k, v] : fields.items()) (*meta)[k] = v;
  // A failed write is logged and goes no further, so it cannot break off the caller's work.
  try {
    atomic_write(path, dump_indent1(*meta));
  } catch (const std::exception& e) {
    log(std::string("studio: cannot update ") + path.string() + ": " + e.what());
  }
}

Json Studio::versions() const {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(ver_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Folders named "v" and a digit onwards, as snapshots have always been named.
    if (name.size() >= 2 && name[0] == 'v' && name[1] >= '0' && name[1] <= '9' && it->is_directory(ec))
      names.push_back(name);
  }
  // By number, so that v1000 still comes before v999; the name settles anything else.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    // Compares the digits as text, which works for numbers of any length. Leading zeros are
    // dropped, then the longer number is the larger, and equal lengths compare digit by digit:
    // "1000" beats "999" by length, v012 beats v009 as "12" against "9". Zero becomes an empty
    // string and sorts last. v1 and v01 tie, so the full name decides.
    const size_t da = a.find_first_not_of("0123456789", 1), db = b.find_first_not_of("0123456789", 1);
    const std::string na = a.substr(1, da == std::string::npos ? std::string::npos : da - 1);
    const std::string nb = b.substr(1, db == std::string::npos ? std::string::npos : db - 1);
    const std::string ta = na.substr(std::min(na.find_first_not_of('0'), na.size()));
    const std::string tb = nb.substr(std::min(nb.find_first_not_of('0'), nb.size()));
    if (ta.size() != tb.size()) return ta.size() > tb.size();
    if (ta != tb) return ta > tb;
    return a > b;
  });
  Json out = Json::array();
  for (const auto& name : names) {
    const fs::path dir = ver_dir / name;
    auto meta = try_read_json_file(dir / "meta.json");
    if (!meta || !meta->is_object()) continue;
    std::vector<std::string> files;
    // Takes in every name in the folder, `meta.json` included. The list is added to the answer
    // only and not written back to the record.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      files.push_back(it->path().filename().string());
    std::sort(files.begin(), files.end());
    (*meta)["files"] = files;
    out.push_back(std::move(*meta));
  }
  return out;
}

std::optional<fs::path> Studio::version_file(std::string_view vid, std::string_view name) const {
  if (!plain_version_id(vid) || name.empty() || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos || name.find("..") != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return std::nullopt;
  // The path is returned as joined, with links unresolved; render_path() returns the resolved one.
  fs::path path = ver_dir / std::string(vid) / std::string(name);
  std::error_code ec;
  // A link placed in a snapshot must not hand out files from elsewhere.
  if (!fs::is_regular_file(path, ec) || !path_within(path, ver_dir)) return std::nullopt;
  return path;
}

Json Studio::list_renders() const {
  struct Entry {
    std::string path;
    std::uintmax_t size;
    double mtime;
  };
  std::vector<Entry> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(renders, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const fs::path& p = it->path();
    const std::string name = p.filename().string();
    if (name.empty() || name[0] == '.') continue;
    if (!media_type(name, RENDER)) continue;
    auto mtime = mtime_of(p);
    // A separate error code, so that a file removed during the scan is merely skipped and does not
    // end the loop, which stops once `ec` is set.
    std::error_code sec;
    auto size = fs::file_size(p, sec);
    if (!mtime || sec) continue;
    // Stored relative to `renders` with forward slashes, the form that render_path() takes back.
    found.push_back({p.lexically_relative(renders).generic_string(), size, *mtime});
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const Entry& a, const Entry& b) { return a.mtime > b.mtime; });
  Json out = Json::array();
  for (const auto& e : found)
    out.push_back({{"path", e.path},
                   {"size", e.size},
                   {"mtime", e.mtime},
                   {"time", local_stamp(e.mtime, "%Y-%m-%d %H:%M")}});
  return out;
}

std::optional<fs::path> Studio::render_path(std::string_view rel) const {
  if (rel.empty() || rel.find('\0') != std::string_view::npos) return std::nullopt;
  std::error_code ec;
  // Both sides must be resolved before they are compared, or a link in the path to `renders`
  // itself would make every render look outside.
  const fs::path base = fs::canonical(renders, ec);
  if (ec) return std::nullopt;
  // Resolves ".." and links. An absolute `rel` replaces the base when joined, so the comparison
  // below is what confines the result.
  const fs::path real = fs::weakly_canonical(renders / fs::path(std::string(rel)), ec);
  if (ec) return std::nullopt;
  // Strictly inside: the folder itself is not a render, and neither is anything a link leads out to.
  auto [b, r] = std::mismatch(base.begin(), base.end(), real.begin(), real.end());
  // Compared by component, not by characters, so a sibling such as `renders2` does not pass as
  // being inside `renders`. A leftover in `base` means outside; nothing left in `real` means the
  // folder itself.
  if (b != base.end() || r == real.end()) return std::nullopt;
  if (!fs::is_regular_file(real, ec)) return std::nullopt;
  return real;
}

Json Studio::render_progress() const {
  const bool running = run();
  Json out = {{"active", false}, {"running", running}};
  const fs::path pj = renders / "progress.json";
  if (auto doc = try_read_json_file(pj); doc && doc->is_object()) {
    // Only these keys are copied, so the file cannot overwrite `running` or add fields of its own.
    for (const char* key : {"kind", "file", "stage", "done", "total", "step_seconds", "pct"}) {
      auto it = doc->find(key);
      if (it != doc->end()) out[key] = *it;
    }
    out["active"] = true;
    if (auto m = mtime_of(pj)) out["updated"] = *m;
  }
  std::optional<double> t;
  const fs::path pf = renders / "progress.ffmpeg";
  // Unlike progress.json, this file counts only while it is fresh: after 30 seconds without a
  // write it is ignored.
  if (auto m = mtime_of(pf); m && now_seconds() - *m < 30.0) {
    std::string tail;
    if (std::ifstream in{pf, std::ios::binary}) {
      in.seekg(0, std::ios::end);
      const std::streamoff size = in.tellg();
      // ffmpeg appends its progress reports, so the latest values are at the end and the last 4096
      // bytes are read instead of the whole file.
      const std::streamoff from = std::max<std::streamoff>(0, size - 4096);
      in.seekg(from);
      tail.assign(static_cast<size_t>(size - from), '\0');
      in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
      // Cut to what was really read, in case the file shrank after its size was taken.
      tail.resize(static_cast<size_t>(in.gcount()));
    }
    const FfmpegProgress ff = read_ffmpeg_progress(tail);
    t = ff.t;
    out["ff"] = {{"t", t ? Json(*t) : Json(nullptr)},
                 {"speed", ff.speed ? Json(*ff.speed) : Json(nullptr)},
                 {"end", ff.end}};
    out["active"] = true;
  }
  // Files left by a run that has ended would otherwise look like live progress. Their other fields
  // stay in the answer.
  if (!running) out["active"] = false;

  std::optional<double> frac;
  auto step = out.find("step_seconds");
  // The share of the current step; it needs both ffmpeg's time and a positive step length. It is
  // capped because the encoded time can run slightly past the planned one.
  if (t && step != out.end() && is_number(*step) && step->get<double>() > 0)
    frac = std::min(1.0, *t / step->get<double>());
  Json pct = nullptr;
  auto total = out.find("total");
  auto done = out.find("done");
  if (total != out.end() && is_number(*total) && total->get<double>() > 0 && done != out.end() &&
      is_number(*done)) {
    const double d = done->get<double>(), n = total->get<double>();
    // Finished steps plus the share of the current one: with 2 of 4 done and 5 of 10 seconds
    // encoded, (2 + 0.5) / 4 = 0.625. Once all steps are done, no share is added.
    pct = std::min(1.0, (d + (d < n ? frac.value_or(0.0) : 0.0)) / n);
  } else if (frac) {
    pct = *frac;
  } else if (auto p = out.find("pct"); p != out.end() && is_number(*p)) {
    const double v = p->get<double>();
    // The renderer's own value is the last resort and may be a percentage or a fraction: 45
    // becomes 0.45, while 0.45 and 1 stay as they are.
    pct = v > 1 ? v / 100.0 : v;
  }
  // Replaces any copied `pct`, so readers get a fraction, or null when nothing could be worked
  // out.
  out["pct"] = pct;
  return out;
}

// progress.json has no age limit in render_progress(), so a leftover would show as the progress of
// the next run. A missing file is no error here.
void Studio::clear_progress() {
  std::error_code ec;
  fs::remove(renders / "progress.json", ec);
  fs::remove(renders / "progress.ffmpeg", ec);
}

}  // namespace montra
