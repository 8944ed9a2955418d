#include "project/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <map>
#include <set>
#include <system_error>
#include <vector>

#include "core/clock.h"
#include "core/crypto.h"
#include "core/fs.h"
#include "core/guarded.h"
#include "core/text.h"

namespace montra {

namespace {

size_t container_size(const Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !(it->is_array() || it->is_object())) return 0;
  return it->size();
}

// "state-YYYYmmdd-HHMMSS.json" for a timed copy; a restore point adds the milliseconds and its reason,
// "state-YYYYmmdd-HHMMSS-mmm-<why>.json", so two in one second neither collide nor lose their order.
std::string backup_name(double now, std::string_view why) {
  const auto t = static_cast<std::time_t>(now);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "state-%Y%m%d-%H%M%S", &tm);
  std::string name = buf;
  if (!why.empty()) {
    char ms[8];
    std::snprintf(ms, sizeof ms, "-%03d", std::clamp(static_cast<int>((now - static_cast<double>(t)) * 1000), 0, 999));
    name += ms;
    name += "-" + std::string(why);
  }
  return name + ".json";
}

// The parts of a copy's name; nothing for any other name.
struct BackupName {
  std::tm tm{};
  int ms = 0;
  std::string why;  // "" for a timed copy
};
std::optional<BackupName> parse_backup_name(std::string_view name) {
  if (!starts_with(name, "state-") || !ends_with(name, ".json")) return std::nullopt;
  std::string_view mid = name.substr(6, name.size() - 6 - 5);
  auto digits = [&](size_t at, size_t n) {
    if (mid.size() < at + n) return false;
    for (size_t i = at; i < at + n; ++i)
      if (!std::isdigit(static_cast<unsigned char>(mid[i]))) return false;
    return true;
  };
  if (!digits(0, 8) || mid.size() < 15 || mid[8] != '-' || !digits(9, 6)) return std::nullopt;
  BackupName out;
  auto num = [&](size_t at, size_t n) { return std::stoi(std::string(mid.substr(at, n))); };
  out.tm.tm_year = num(0, 4) - 1900;
  out.tm.tm_mon = num(4, 2) - 1;
  out.tm.tm_mday = num(6, 2);
  out.tm.tm_hour = num(9, 2);
  out.tm.tm_min = num(11, 2);
  out.tm.tm_sec = num(13, 2);
  out.tm.tm_isdst = -1;
  if (mid.size() == 15) return out;
  // A restore point: "-mmm-why", the reason a short lower-case word.
  if (mid.size() < 21 || mid[15] != '-' || !digits(16, 3) || mid[19] != '-' || mid.size() > 20 + 16) return std::nullopt;
  for (char c : mid.substr(20))
    if (c < 'a' || c > 'z') return std::nullopt;
  out.ms = num(16, 3);
  out.why = std::string(mid.substr(20));
  return out;
}

// Backup copies in name order, which is time order.
std::vector<fs::path> list_backups(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    auto name = entry.path().filename().string();
    if (entry.is_regular_file() && parse_backup_name(name)) out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  return out;
}

bool is_point(const fs::path& p) {
  auto parsed = parse_backup_name(p.filename().string());
  return parsed && !parsed->why.empty();
}

}  // namespace

std::string new_uid() {
  static constexpr std::string_view ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789";
  // Bytes from 252 up are dropped so that every character is equally likely (252 = 7 × 36).
  std::string id;
  while (id.size() < 7) {
    for (unsigned char b : random_bytes(16)) {
      if (b >= 252) continue;
      id += ALPHABET[b % ALPHABET.size()];
      if (id.size() == 7) break;
    }
  }
  return id;
}

Json default_document() {
  return Json{{"version", 1},           {"settings", Json::object()}, {"clips", Json::object()},
              {"board", Json::array()}, {"boardMode", "anchors"},     {"notes", Json::array()}};
}

void add_missing_keys(Json& doc) {
  if (!doc.is_object()) throw std::invalid_argument("state.json does not hold a JSON object");
  if (!doc.contains("settings")) doc["settings"] = Json::object();
  if (!doc.contains("clips")) doc["clips"] = Json::object();
  if (!doc.contains("board")) doc["board"] = Json::array();
  if (!doc.contains("notes")) doc["notes"] = Json::array();
}

size_t document_size(const Json& doc) {
  if (!doc.is_object()) return 0;
  return container_size(doc, "board") + container_size(doc, "clips") + container_size(doc, "notes");
}

std::optional<std::string> document_problem(const Json& doc, bool parsed) {
  auto problem = [](const char* ru, const char* en) -> std::optional<std::string> {
    return tl(std::string("документ проекта не сохранён: ") + ru,
              std::string("the project document was not saved: ") + en);
  };
  if (!doc.is_object()) return problem("это не объект JSON", "it is not a JSON object");
  // null reads as absent everywhere, and a tool's first change turns it into the container.
  auto wrong = [&](const char* key, bool (Json::*is)() const noexcept) {
    auto it = doc.find(key);
    return it != doc.end() && !it->is_null() && !((*it).*is)();
  };
  if (wrong("clips", &Json::is_object)) return problem("clips — не объект", "clips is not an object");
  if (wrong("board", &Json::is_array)) return problem("board — не список", "board is not a list");
  if (wrong("notes", &Json::is_array)) return problem("notes — не список", "notes is not a list");
  if (!parsed && json_depth(doc) > JSON_MAX_DEPTH)
    return problem("вложенность глубже допустимой", "it is nested too deeply to be read back");
  return std::nullopt;
}

void backup_state(const fs::path& work, const fs::path& path, std::string_view why, size_t keep, double every) {
  try {
    const fs::path dir = work / "backups";
    fs::create_directories(dir);
    auto copies = list_backups(dir);
    double last = 0;
    if (!copies.empty()) last = mtime_of(copies.back()).value_or(0);
    const double now = now_seconds();
    if (!why.empty() || now - last >= every) {
      auto text = read_file(path);
      if (!text) return;
      atomic_write(dir / backup_name(now, why), *text);
    }
    // Restore points and timed copies rotate apart, so a busy assistant cannot push out the hours.
    copies = list_backups(dir);
    for (bool points : {false, true}) {
      std::vector<fs::path> sort;
      for (const auto& c : copies)
        if (is_point(c) == points) sort.push_back(c);
      if (sort.size() > keep)
        for (size_t i = 0; i < sort.size() - keep; ++i) fs::remove(sort[i]);
    }
  } catch (const std::exception&) {
    // A full disk or a read-only backups folder must not cost the user the save itself.
  }
}

std::vector<RestorePoint> restore_points(const fs::path& work) {
  // A copy never changes once written (it is replaced whole or removed), so what it holds is read
  // once per name.
  struct Counts {
    size_t cards = 0, clips = 0;
    bool ok = false;
  };
  static Guarded<std::map<std::string, Counts>> seen;
  std::vector<RestorePoint> out;
  const auto copies = list_backups(work / "backups");
  for (auto it = copies.rbegin(); it != copies.rend(); ++it) {
    const std::string name = it->filename().string();
    auto parsed = parse_backup_name(name);
    const std::string key = it->string();
    auto counts = seen.with([&](auto& m) -> std::optional<Counts> {
      auto f = m.find(key);
      if (f == m.end()) return std::nullopt;
      return f->second;
    });
    if (!counts) {
      Counts c;
      if (auto text = read_file(*it))
        if (auto doc = try_parse_json(*text); doc && doc->is_object()) {
          c.ok = true;
          c.cards = container_size(*doc, "board");
          c.clips = container_size(*doc, "clips");
        }
      seen.with([&](auto& m) { m[key] = c; });
      counts = c;
    }
    if (!counts->ok) continue;
    std::tm tm = parsed->tm;
    const double at = static_cast<double>(std::mktime(&tm)) + parsed->ms / 1000.0;
    out.push_back(RestorePoint{name, at, parsed->why.empty() ? "timed" : parsed->why, counts->cards, counts->clips});
  }
  std::stable_sort(out.begin(), out.end(), [](const RestorePoint& a, const RestorePoint& b) { return a.at > b.at; });
  // Names of copies rotated away leave the memo.
  std::set<std::string> kept;
  for (const fs::path& c : copies) kept.insert(c.string());
  const fs::path dir = work / "backups";
  seen.with([&](auto& m) {
    std::erase_if(m, [&](const auto& entry) { return fs::path(entry.first).parent_path() == dir && !kept.count(entry.first); });
  });
  return out;
}

std::optional<std::string> read_restore_point(const fs::path& work, std::string_view id) {
  if (!parse_backup_name(id)) return std::nullopt;
  const fs::path file = work / "backups" / std::string(id);
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(file, ec))) return std::nullopt;
  return read_file(file);
}

Store::Conflict::Conflict(long current) : Error("The project was changed elsewhere"), current_(current) {}
std::string Store::Conflict::text() {
  return tl("Проект изменён в другом месте", "The project was changed elsewhere");
}

Store::Guard::Guard() : Error("Safeguard: an empty project was not written over the saved one") {}
std::string Store::Guard::text() {
  return tl("Защита: пустой проект не записан поверх сохранённого",
            "Safeguard: an empty project was not written over the saved one");
}

Store::Store(fs::path work) : work_(std::move(work)), path_(work_ / "state.json") {
  info_.at = now_seconds();
  info_.rev = static_cast<long>(info_.at * 1e6);
  run_base_ = info_.rev;
  mt_ = stamp_now();
}

std::optional<Store::Stamp> Store::stamp_now() const {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return std::nullopt;
  return Stamp{static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
               static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size)};
}

Store::Held::Held(Store& s) : s_(s) {
  if (s_.owner_.load() == std::this_thread::get_id())
    throw std::logic_error("the project store was called again from inside one of its own changes");
  s_.mutex_.lock();
  s_.owner_.store(std::this_thread::get_id());
}

Store::Held::~Held() {
  s_.owner_.store(std::thread::id{});
  s_.mutex_.unlock();
}

std::optional<Json> Store::read() {
  Held held(*this);
  return read_locked();
}

std::optional<Json> Store::read_locked() {
  auto text = read_file(path_);
  if (!text) {
    std::error_code ec;
    if (!fs::exists(path_, ec) && !ec) return std::nullopt;
    throw std::runtime_error(path_.string() + ": cannot be read");
  }
  return parse_json(*text);
}

Store::Loaded Store::load() {
  Held held(*this);
  Loaded out;
  out.text = read_file(path_);
  if (!out.text) {
    std::error_code ec;
    if (fs::exists(path_, ec) || ec) throw std::runtime_error(path_.string() + ": cannot be read");
  } else {
    parse_json(*out.text);
  }
  out.rev = info_.rev;
  return out;
}

void Store::changed(std::string_view source, std::string what) {
  // A new run of changes starts whenever the author changes; its first revision is the one before it.
  if (source != info_.source) run_base_ = info_.rev;
  std::lock_guard revision(info_mutex_);
  info_.rev += 1;
  info_.source = std::string(source);
  info_.what = std::move(what);
  info_.at = now_seconds();
}

bool Store::check_external() {
  if (owner_.load() == std::this_thread::get_id()) return check_external_locked();
  Held held(*this);
  return check_external_locked();
}

bool Store::check_external_locked() {
  auto now = stamp_now();
  if (now == mt_) return false;
  mt_ = now;
  written_size_.reset();
  changed("external", tl("изменён в другом окне Montra", "changed in another Montra window"));
  return true;
}

long Store::write(const Json& doc, std::string_view source, const WriteOptions& options) {
  Held held(*this);
  return write_locked(doc, source, options);
}

long Store::write_locked(const Json& doc, std::string_view source, const WriteOptions& options) {
  // The page's text was parsed under the depth limit; only documents built in code are walked.
  if (auto problem = document_problem(doc, options.raw.has_value())) throw Invalid(*problem);
  if (check_external_locked() && options.base) throw Conflict(info_.rev);
  if (options.base && *options.base != info_.rev) {
    // A stale base passes only when every revision after it was made by this same writer: the page
    // may send a second save before the answer to its first arrives. Comparing with the last author
    // alone would also let through a save sent before the page reloaded somebody else's change and
    // delivered after the page's first save on the reloaded copy, silently undoing that change.
    // A base ahead of the counter comes from an earlier server process and is never current.
    if (source != info_.source || *options.base < run_base_ || *options.base > info_.rev) throw Conflict(info_.rev);
  }

  // The size of the document being replaced. When the file is still the one this store wrote, the
  // size is known and a large document need not be read and parsed again on every save.
  std::optional<std::string> current_text;
  std::optional<size_t> current_size;
  bool exists = mt_.has_value();
  if (exists && written_size_) {
    current_size = written_size_;
  } else if (exists) {
    current_text = read_file(path_);
    std::error_code ec;
    if (!current_text && fs::exists(path_, ec)) throw std::runtime_error(path_.string() + ": cannot be read");
    exists = current_text.has_value();
    if (exists)
      if (auto current = try_parse_json(*current_text)) current_size = document_size(*current);
  }

  const size_t new_size = document_size(doc);
  if (current_size && *current_size >= 5 && new_size == 0 && !options.reset) throw Guard();

  if (exists) {
    keep_previous(current_text);
    // A restore point before every change made for a reason the user may want to take back: one the
    // writer names (an accepted offer, a restore), the first of a run of changes by a tool, and a
    // document that shrinks.
    std::string why = options.point;
    if (why.empty() && !starts_with(source, "ui:") && source != info_.source) why = "assistant";
    if (why.empty() && current_size && new_size < *current_size) why = "shrink";
    backup_state(work_, path_, why);
  }

  if (options.raw)
    atomic_write(path_, *options.raw);
  else
    atomic_write(path_, dump_compact(doc));

  mt_ = stamp_now();
  written_size_ = new_size;
  changed(source, options.what);
  return info_.rev;
}

void Store::keep_previous(const std::optional<std::string>& text) {
  // Every write replaces state.json by a new file, so a second name for the current one is a complete
  // copy that nothing will change: no need to copy and flush the whole document again.
  const fs::path bak = work_ / "state.bak.json";
  const fs::path tmp = work_ / "state.bak.json.tmp";
  ::unlink(tmp.c_str());
  if (::link(path_.c_str(), tmp.c_str()) == 0) {
    if (::rename(tmp.c_str(), bak.c_str()) == 0) return;
    ::unlink(tmp.c_str());
  }
  // Folders without hard links (FAT drives, some network shares) get a real copy.
  atomic_write(bak, text ? *text : read_file_or_throw(path_));
}

Json Store::document_for_change() {
  auto doc = read_locked();
  if (!doc) return default_document();
  add_missing_keys(*doc);
  return std::move(*doc);
}

long Store::rev() {
  std::lock_guard revision(info_mutex_);
  return info_.rev;
}

RevInfo Store::rev_info() {
  std::lock_guard revision(info_mutex_);
  return info_;
}

}  // namespace montra
