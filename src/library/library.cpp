#include "library/library.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "core/crypto.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/regex.h"
#include "core/text.h"
#include "library/cache.h"
#include "library/companion.h"
#include "library/folders.h"
#include "library/media_types.h"
#include "library/metadata.h"
#include "library/utf8_fix.h"

namespace montra {

namespace {

std::string strip_trailing_slashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// One file the walk found, in walk order.
struct Found {
  std::string id;      // valid UTF-8 (broken bytes of the name escaped), as the tools address it
  std::string raw;     // the path's own bytes below the root when they differ from `id`, else ""
  size_t name_at = 0;  // where the base name starts in `id`
  std::string_view kind;
  std::string ext;
  bool stat_ok = false;
  int64_t size = 0;
  int64_t mtime_sec = 0;  // cut toward zero, as the cache signature wants it
  double mtime = 0;

  std::string companion;  // the raw path below the root of the camera's low-resolution copy, or ""

  std::string_view name() const { return std::string_view(id).substr(name_at); }
  // The path below the root as the file system knows it.
  const std::string& rel() const { return raw.empty() ? id : raw; }
};

// The cache signature "{size}:{mtime}", formatted without a heap allocation.
struct Sig {
  char buf[48];
  size_t len = 0;
  std::string_view view() const { return {buf, len}; }
};
Sig sig_of(const Found& f) {
  Sig s;
  auto r = std::to_chars(s.buf, s.buf + 22, f.size);
  *r.ptr++ = ':';
  r = std::to_chars(r.ptr, s.buf + sizeof s.buf, f.mtime_sec);
  s.len = static_cast<size_t>(r.ptr - s.buf);
  return s;
}

// Top-down walk in sorted name order. A folder's own files come before the files of its subfolders.
class Walker {
 public:
  Walker(const std::string& root, const std::filesystem::path& work,
         const std::vector<std::unique_ptr<Regex>>& excludes, std::vector<Found>& out)
      : root_(root), excludes_(excludes), out_(out) {
    struct stat st {};
    if (::stat(work.c_str(), &st) == 0) {
      has_work_ = true;
      work_dev_ = st.st_dev;
      work_ino_ = st.st_ino;
    }
  }

  void run() {
    int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) folder(fd, "");
  }

  // Links whose target lies outside the project folder, by id; they are not footage of this project.
  const std::vector<std::string>& outside() const { return outside_; }

 private:
  struct Entry {
    std::string name;
    unsigned char type;
  };

  bool excluded(std::string_view id) const {
    for (const auto& re : excludes_)
      if (re->found_in(id)) return true;
    return false;
  }

  static bool skipped_folder(std::string_view name) { return is_service_folder(name); }

  // Takes ownership of `fd`.
  void folder(int fd, const std::string& prefix) {
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      ::close(fd);
      return;
    }
    std::vector<Entry> entries;
    while (dirent* e = ::readdir(dir)) {
      // Hidden files and folders (and "." and "..") are never footage.
      if (e->d_name[0] == '.') continue;
      entries.push_back({e->d_name, e->d_type});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });

    const int dfd = ::dirfd(dir);
    std::vector<std::string> subfolders;
    std::vector<std::string> companions;  // names of the cameras' low-resolution copies here
    const size_t first_here = out_.size();
    for (const Entry& e : entries) {
      unsigned char type = e.type;
      struct stat st {};
      if (type == DT_UNKNOWN) {
        if (::fstatat(dfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = IFTODT(st.st_mode);
      }
      if (type == DT_DIR) {
        if (!skipped_folder(e.name)) subfolders.push_back(e.name);
        continue;
      }
      // Links count as files when they lead to one; links to folders are not followed.
      if (type != DT_REG && type != DT_LNK) continue;
      std::string_view kind = media_kind(e.name);
      if (kind.empty()) {
        // Not footage of its own: the proxy of the clip it belongs to may be made from it.
        if (is_companion_name(e.name) && companion_file(dfd, e.name, type)) companions.push_back(e.name);
        continue;
      }
      std::string raw = prefix_raw_ + e.name;
      std::string id = prefix + utf8_escape_invalid(e.name);
      if (excluded(id)) continue;
      Found f;
      f.stat_ok = ::fstatat(dfd, e.name.c_str(), &st, 0) == 0;
      // Pipes and devices with a media name would block a reader; folders behind links are not walked.
      if (f.stat_ok && !S_ISREG(st.st_mode)) continue;
      // The desk serves every item's file: a link may lead to another file of the project, never out of it.
      if (type == DT_LNK && !inside_root(raw)) {
        outside_.push_back(id);
        continue;
      }
      if (raw != id) f.raw = std::move(raw);
      if (f.stat_ok) {
        f.size = static_cast<int64_t>(st.st_size);
        int64_t sec = static_cast<int64_t>(st.st_mtim.tv_sec);
        f.mtime_sec = sec < 0 && st.st_mtim.tv_nsec > 0 ? sec + 1 : sec;
        f.mtime = static_cast<double>(sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
      }
      f.name_at = prefix.size();
      f.kind = kind;
      f.ext = lower_extension(e.name);
      f.id = std::move(id);
      out_.push_back(std::move(f));
    }
    // Subfolders are opened by path once this folder is closed, so that a deep tree holds one
    // descriptor at a time.
    ::closedir(dir);
    if (!companions.empty()) pair_companions(first_here, companions);

    for (const std::string& sub : subfolders) {
      std::string rel = prefix_raw_ + sub;
      std::string path = root_ == "/" ? "/" + rel : root_ + "/" + rel;
      int sfd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sfd < 0) continue;
      if (has_work_) {
        struct stat st {};
        if (::fstat(sfd, &st) == 0 && st.st_dev == work_dev_ && st.st_ino == work_ino_) {
          ::close(sfd);
          continue;
        }
      }
      const std::string saved = prefix_raw_;
      prefix_raw_ = rel + "/";
      folder(sfd, prefix + utf8_escape_invalid(sub) + "/");
      prefix_raw_ = saved;
    }
  }

  // A regular file, or a link to one inside the project folder, whose id is not excluded.
  bool companion_file(int dfd, const std::string& name, unsigned char type) const {
    struct stat st {};
    if (::fstatat(dfd, name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) return false;
    if (type == DT_LNK && !inside_root(prefix_raw_ + name)) return false;
    return !excluded(utf8_escape_invalid(prefix_raw_ + name));
  }

  // Gives each video found in this folder (from `first`) the companion whose name fits it best; a
  // companion goes to one clip only, the closest fit first.
  void pair_companions(size_t first, const std::vector<std::string>& companions) {
    std::vector<bool> taken(companions.size(), false);
    for (int want : {2, 1}) {
      for (size_t i = first; i < out_.size(); ++i) {
        Found& f = out_[i];
        if (f.kind != "video" || !f.companion.empty()) continue;
        const std::string_view raw_name = std::string_view(f.rel()).substr(prefix_raw_.size());
        for (size_t c = 0; c < companions.size(); ++c) {
          if (taken[c] || companion_fit(raw_name, companions[c]) != want) continue;
          taken[c] = true;
          f.companion = prefix_raw_ + companions[c];
          break;
        }
      }
    }
  }

  bool inside_root(const std::string& rel) const {
    return path_within(root_ == "/" ? "/" + rel : root_ + "/" + rel, root_);
  }

  const std::string& root_;
  std::string prefix_raw_;  // the raw bytes of the current folder below the root, with a final "/"
  std::vector<std::string> outside_;
  const std::vector<std::unique_ptr<Regex>>& excludes_;
  std::vector<Found>& out_;
  bool has_work_ = false;
  dev_t work_dev_{};
  ino_t work_ino_{};
};

// Probes the files that need it on a few threads, in file order, while the scan consumes the records
// in the same order: the progress and the log stay those of a sequential scan.
class ProbePool {
 public:
  ProbePool(std::string root, const std::vector<Found>& files, const std::vector<size_t>& todo)
      : root_(std::move(root)), files_(files), todo_(todo), results_(files.size()) {
    size_t n = std::max(1u, std::thread::hardware_concurrency());
    n = std::min(n, todo.size());
    threads_.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;  // fewer helpers; without any, take() probes by itself
      }
    }
  }
  ~ProbePool() {
    stop_.store(true);
    for (auto& t : threads_) t.join();
  }
  ProbePool(const ProbePool&) = delete;
  ProbePool& operator=(const ProbePool&) = delete;

  // The record of file `index` (one of `todo`), waiting for it when it is not ready yet.
  Json take(size_t index) {
    if (threads_.empty()) return probe(files_[index]);
    std::unique_lock l(mutex_);
    ready_.wait(l, [&] { return results_[index].has_value(); });
    Json r = std::move(*results_[index]);
    results_[index].reset();
    return r;
  }

 private:
  void work() {
    while (!stop_.load()) {
      size_t i = next_.fetch_add(1);
      if (i >= todo_.size()) return;
      Json r = probe(files_[todo_[i]]);
      {
        std::lock_guard l(mutex_);
        results_[todo_[i]] = std::move(r);
      }
      ready_.notify_all();
    }
  }

  // A worker never lets an exception out: the record of a file that could not be probed is empty.
  Json probe(const Found& f) const {
    try {
      return f.kind == "video" ? probe_video(full_path(f), RunPlace{.listed = false})
                               : read_exif(full_path(f));
    } catch (const std::exception& e) {
      log("probe", f.id, e.what());
    } catch (...) {
    }
    return f.kind == "video" ? empty_probe() : Json{{"orient", 1}};
  }

  std::string full_path(const Found& f) const { return root_ == "/" ? "/" + f.rel() : root_ + "/" + f.rel(); }

  const std::string root_;
  const std::vector<Found>& files_;
  const std::vector<size_t>& todo_;
  std::vector<std::optional<Json>> results_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::atomic<size_t> next_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

std::string_view media_kind(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || name.find_first_not_of('.') >= dot) return "";
  auto kind = media_kind_of(name, FOOTAGE);
  return kind ? kind_name(*kind) : std::string_view();
}

std::string item_key(std::string_view id) {
  // Fetched once: naming the digest by EVP_sha1() makes OpenSSL 3 look it up again on every call,
  // which costs more than hashing a short path.
  static EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!sha1 || EVP_Digest(id.data(), id.size(), digest, &len, sha1, nullptr) != 1 || len < 8) {
    std::string hex = sha1_hex(id);
    hex.resize(16);
    return hex;
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string key(16, '0');
  for (int i = 0; i < 8; ++i) {
    key[2 * i] = HEX[digest[i] >> 4];
    key[2 * i + 1] = HEX[digest[i] & 15];
  }
  return key;
}

bool plays_direct(const std::optional<std::string>& vcodec, const std::optional<std::string>& pix,
                  std::optional<int64_t> w, std::optional<int64_t> h, std::string_view ext) {
  if (vcodec != "h264") return false;
  if (pix != "yuv420p" && pix != "yuvj420p") return false;
  if (std::max(w.value_or(0), h.value_or(0)) > 1920) return false;
  return media_type_of_ext(ext, DIRECT) != nullptr;
}

Library::Library(std::filesystem::path root, std::filesystem::path work, std::vector<std::string> excludes)
    : root_(strip_trailing_slashes(std::filesystem::absolute(root).lexically_normal().string())),
      work_(strip_trailing_slashes(std::filesystem::absolute(work).lexically_normal().string())),
      excludes_(std::move(excludes)) {
  for (const auto& pattern : excludes_) {
    try {
      exclude_res_.push_back(std::make_unique<Regex>(pattern));
    } catch (const std::invalid_argument& e) {
      throw std::runtime_error(std::string("invalid --exclude pattern ") + e.what());
    }
  }
  std::filesystem::create_directories(work_);
  for (const char* sub : {"thumbs", "sprites", "proxies", "briefs", "transcripts"})
    std::filesystem::create_directories(work_ / sub);
}

Library::~Library() = default;

std::filesystem::path Library::p_parts(std::initializer_list<std::string_view> parts) const {
  std::filesystem::path out = work_;
  for (auto part : parts) out /= std::string(part);
  if (parts.size() >= 2) {
    std::error_code ec;
    std::filesystem::create_directories(work_ / std::string(*parts.begin()), ec);
  }
  return out;
}

std::filesystem::path Library::thumb(std::string_view key) const {
  return work_ / "thumbs" / (std::string(key) + ".jpg");
}
std::filesystem::path Library::sprite(std::string_view key) const {
  return work_ / "sprites" / (std::string(key) + ".jpg");
}
std::filesystem::path Library::proxy(std::string_view key) const {
  return work_ / "proxies" / (std::string(key) + ".mp4");
}
std::filesystem::path Library::proxy_from(std::string_view key) const {
  return work_ / "proxies" / (std::string(key) + ".from");
}

std::string Library::proxy_source(const Item& item) const {
  if (!item.companion) return "original";
  // Only the proxy job writes the note, a few bytes; anything else in it reads as the original.
  std::string note;
  try {
    note = read_file_or_throw(proxy_from(item.key));
  } catch (...) {
    return "original";
  }
  note = trim(note);
  return note == "camera" || note == "camera_encoded" ? note : "original";
}

const Item* Library::find(std::string_view key) const {
  auto it = items_.find(key);
  return it == items_.end() ? nullptr : &it->second;
}

const Item* Library::find_by_id(std::string_view id) const {
  auto it = std::lower_bound(by_id_.begin(), by_id_.end(), id,
                             [](const auto& entry, std::string_view v) { return entry.first < v; });
  return it != by_id_.end() && it->first == id ? it->second : nullptr;
}

void Library::set_scan_state(uint64_t done, uint64_t total) {
  scan_state_.store((done << 32) | (total & 0xffffffffu), std::memory_order_release);
}

std::pair<uint64_t, uint64_t> Library::scan_state() const {
  uint64_t v = scan_state_.load(std::memory_order_acquire);
  return {v >> 32, v & 0xffffffffu};
}

void Library::scan() {
  by_id_.clear();
  order_.clear();
  found_.clear();
  items_.clear();
  sound_only_.clear();
  probed_ = 0;

  const std::filesystem::path index = work_ / "index.json";
  CacheIndex old;
  old.load(index);

  const std::string root = root_.string();
  std::vector<Found> files;
  files.reserve(old.size() + old.size() / 8 + 16);  // most folders are about as large as last time
  {
    Walker walker(root, work_, exclude_res_, files);
    walker.run();
    for (const std::string& id : walker.outside())
      log("Skipped", id, "— a link to a file outside the project folder");
  }

  const uint64_t count = files.size();
  log("Found", count, "files — reading metadata…");
  set_scan_state(0, count);

  std::vector<std::string_view> cached(files.size());
  std::vector<size_t> todo;
  for (size_t i = 0; i < files.size(); ++i) {
    const Found& f = files[i];
    if (!f.stat_ok) continue;
    cached[i] = old.reusable(f.id, sig_of(f).view(), CACHE_VERSION, f.kind == "video" ? "probe" : "exif");
    if (cached[i].empty()) todo.push_back(i);
  }

  items_.reserve(files.size());
  std::string cache;
  cache.reserve(files.size() * 256 + 2);
  cache += '{';
  bool first = true;
  FlatRecord rec;
  std::string fresh;
  {
    ProbePool pool(root, files, todo);
    for (size_t n = 0; n < files.size(); ++n) {
      set_scan_state(n, count);
      const Found& f = files[n];
      if (!f.stat_ok) continue;
      const bool video = f.kind == "video";

      std::string_view rec_text = cached[n];
      if (rec_text.empty()) {
        fresh = dump_compact(pool.take(n));
        rec_text = fresh;
        ++probed_;
        if (n % 25 == 0) log_line("  " + std::to_string(n) + "/" + std::to_string(count));
      }
      rec.parse(rec_text);

      if (!first) cache += ',';
      first = false;
      append_json_string(cache, f.id);
      cache += R"(:{"sig":")";
      cache += sig_of(f).view();
      cache += R"(","v":")";
      cache += CACHE_VERSION;
      cache += video ? R"(","meta":{"probe":)" : R"(","meta":{"exif":)";
      if (video)
        append_probe_record(cache, rec);
      else
        append_exif_record(cache, rec);
      cache += "}}";

      const std::string full = root == "/" ? "/" + f.rel() : root + "/" + f.rel();
      // No picture at all, only sound: a voice memo or a song under a video's name is no clip.
      if (video && !rec.text("vcodec") && rec.boolean("audio").value_or(false)) {
        log("Sound only:", f.id, "— offered with the music, not as a clip");
        sound_only_.push_back(full);
        continue;
      }

      const std::string_view name = f.name();
      Item it;
      it.key = item_key(f.id);
      it.id = f.id;
      it.name = std::string(name);
      it.kind = std::string(f.kind);
      it.size = f.size;
      it.full = full;
      if (!f.companion.empty()) it.companion = root == "/" ? "/" + f.companion : root + "/" + f.companion;
      ShootingTime t;
      if (video) {
        t = times_for_texts(name, std::nullopt, std::nullopt, rec.text("creation"), f.mtime);
        it.dur = rec.number("dur");
        it.w = rec.integer("w");
        it.h = rec.integer("h");
        it.fps = rec.number("fps");
        it.vcodec = rec.text("vcodec");
        it.pix = rec.text("pix");
        it.audio = rec.boolean("audio").value_or(false);
        it.hdr = rec.boolean("hdr").value_or(false);
        it.direct = plays_direct(it.vcodec, it.pix, it.w, it.h, f.ext);
      } else {
        t = times_for_texts(name, rec.text("dto"), rec.text("offset"), std::nullopt, f.mtime);
        auto w = rec.integer("w"), h = rec.integer("h");
        if (w && h) {
          it.w = w;
          it.h = h;
        }
        auto orient = rec.integer("orient").value_or(1);
        it.orient = orient >= INT32_MIN && orient <= INT32_MAX ? static_cast<int>(orient) : 1;
      }
      it.t_utc = t.t_utc;
      it.t_local = std::move(t.t_local);
      it.tsrc = std::move(t.tsrc);
      std::string key = it.key;
      found_.push_back(key);
      items_.insert_or_assign(std::move(key), std::move(it));
    }
  }
  cache += '}';

  // An unchanged folder gives the very same text; rewriting it would only cost a flush to disk.
  if (cache != old.text())
    atomic_write_via(index, work_ / ("index.json." + std::to_string(::getpid()) + ".tmp"), cache);

  index_items();
  set_scan_state(count, count);
}

void Library::index_items() {
  by_id_.clear();
  order_.clear();
  by_id_.reserve(items_.size());
  for (const auto& [key, item] : items_) by_id_.emplace_back(item.id, &item);
  std::sort(by_id_.begin(), by_id_.end());
  order_.reserve(by_id_.size());
  for (const auto& [id, item] : by_id_) order_.push_back(item->key);
}

void Library::adopt(std::vector<Item> items) {
  items_.clear();
  found_.clear();
  sound_only_.clear();
  for (Item& it : items) {
    if (it.key.empty()) it.key = item_key(it.id);
    found_.push_back(it.key);
    std::string key = it.key;
    items_.insert_or_assign(std::move(key), std::move(it));
  }
  index_items();
  set_scan_state(items_.size(), items_.size());
}

Json Library::public_record(const Item& item, const ProxyStates* jobs) const {
  Json r = Json::object();
  r["key"] = item.key;
  r["id"] = item.id;
  r["name"] = item.name;
  r["kind"] = item.kind;
  r["size"] = item.size;
  r["t_utc"] = or_null(item.t_utc);
  r["t_local"] = or_null(item.t_local);
  r["tsrc"] = item.tsrc;
  r["dur"] = or_null(item.dur);
  r["w"] = or_null(item.w);
  r["h"] = or_null(item.h);
  r["fps"] = or_null(item.fps);
  r["vcodec"] = or_null(item.vcodec);
  r["audio"] = or_null(item.audio);
  r["hdr"] = or_null(item.hdr);
  r["direct"] = or_null(item.direct);
  r["orient"] = or_null(item.orient);
  struct stat st {};
  r["thumb"] = ::stat(thumb(item.key).c_str(), &st) == 0;
  r["sprite"] = ::stat(sprite(item.key).c_str(), &st) == 0;
  if (item.is_video()) {
    if (::stat(proxy(item.key).c_str(), &st) == 0) {
      r["proxy"] = "done";
    } else if (item.direct.value_or(false) || (jobs && jobs->no_proxy())) {
      r["proxy"] = "direct";
    } else {
      std::string state = jobs ? jobs->proxy_state(item.key) : "";
      r["proxy"] = state.empty() ? "queued" : state;
    }
    // Only clips with a camera copy carry these, so every other record keeps its members.
    if (item.companion) {
      r["lowres"] = std::filesystem::path(*item.companion).filename().string();
      r["proxy_src"] = r["proxy"] == "done" ? Json(proxy_source(item)) : Json(nullptr);
    }
  }
  return r;
}

}  // namespace montra
