#pragma once
// The scanned footage of one project folder: every video and photo below it with a stable key, its
// metadata and its shooting time. Built once per server process by `scan()` on the project-opening
// thread; afterwards the records are only read, by every thread.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json.h"

namespace montra {

class Regex;

// The version of a cache entry in index.json; entries of another version are probed again.
inline constexpr std::string_view CACHE_VERSION = "1.4";

// One footage file. Set by the scan and never changed afterwards.
struct Item {
  std::string key;   // first 16 hex digits of sha1(id); names the preview files
  std::string id;    // path below the project folder with "/" separators
  std::string name;  // base name
  std::string kind;  // "video" or "photo"
  int64_t size = 0;
  std::string full;  // absolute path
  std::optional<double> t_utc;
  std::optional<std::string> t_local;
  std::string tsrc;
  std::optional<double> dur;  // videos only
  std::optional<int64_t> w, h;
  std::optional<double> fps;  // videos only
  std::optional<std::string> vcodec, pix;
  std::optional<bool> audio, hdr, direct;  // videos only
  std::optional<int> orient;               // photos only
  // Videos only: absolute path of the camera's low-resolution copy beside the clip (GoPro .LRV, DJI
  // .LRF), which previews may be made from; never an item of its own.
  std::optional<std::string> companion;

  bool is_video() const { return kind == "video"; }
};

// What the preview jobs tell the public record about proxies. Implemented by the preview jobs; may be
// called from any request thread.
class ProxyStates {
 public:
  virtual ~ProxyStates() = default;
  // Proxies are switched off (--no-proxy).
  virtual bool no_proxy() const = 0;
  // "queued", "running", "done" or "error" for the item's proxy job; "" when it has no job.
  virtual std::string proxy_state(const std::string& key) const = 0;
};

// "video", "photo" or "" for a file name: the kind of its extension's footage row in the media type table
// (compared in lower case). A leading run of dots starts the name, so "..mp4" has no extension.
std::string_view media_kind(std::string_view name);
// The item key of an id.
std::string item_key(std::string_view id);
// The browser plays the file itself: H.264 in 4:2:0, at most 1920 on its long side, in a container
// marked DIRECT in the media type table (`ext` in lower case with its dot).
bool plays_direct(const std::optional<std::string>& vcodec, const std::optional<std::string>& pix,
                  std::optional<int64_t> w, std::optional<int64_t> h, std::string_view ext);

// Lookups by a std::string_view key in maps keyed by std::string.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

class Library {
 public:
  using ItemMap = std::unordered_map<std::string, Item, TextHash, std::equal_to<>>;

  // Makes the service folder and its subfolders thumbs, sprites, proxies, briefs and transcripts.
  // Throws std::runtime_error for an exclusion pattern that is no valid regular expression and
  // std::filesystem::filesystem_error when the folders cannot be made.
  Library(std::filesystem::path root, std::filesystem::path work, std::vector<std::string> excludes = {});
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Walks the project folder, reuses or renews the metadata cache index.json and fills items and
  // order. Project-opening thread only, before anyone reads items. Throws when the cache cannot be
  // written.
  void scan();

  // Takes these records as the scan result, in this walk order, without looking at the disk; for tests
  // and benchmarks that need a library of a given shape. Items without a key get theirs from the id.
  void adopt(std::vector<Item> items);

  // A path inside the service folder. With two or more parts the first-level subfolder named by the
  // first part is created when missing. Any thread.
  template <class... More>
  std::filesystem::path p(std::string_view first, const More&... more) const {
    return p_parts({first, std::string_view(more)...});
  }
  std::filesystem::path thumb(std::string_view key) const;   // thumbs/{key}.jpg
  std::filesystem::path sprite(std::string_view key) const;  // sprites/{key}.jpg
  std::filesystem::path proxy(std::string_view key) const;   // proxies/{key}.mp4
  // proxies/{key}.from: written by the proxy job when the proxy came from the camera's low-resolution
  // copy ("camera": that copy itself, remuxed; "camera_encoded": encoded from it).
  std::filesystem::path proxy_from(std::string_view key) const;
  // "camera", "camera_encoded" or "original": where the item's proxy came from, by that note. Any thread.
  std::string proxy_source(const Item& item) const;

  // After the scan, any thread (read only).
  // Keyed by item key; in no particular order (order() gives the library order).
  const ItemMap& items() const { return items_; }
  const std::vector<std::string>& order() const { return order_; }
  // Keys in the order the walk found the files (folder by folder, names sorted within each).
  const std::vector<std::string>& scan_order() const { return found_; }
  // Files with a video's name that hold only sound (a voice memo saved as .mp4): not footage, but sound
  // to offer where music and sound files are offered. Full paths, in walk order.
  const std::vector<std::string>& sound_only() const { return sound_only_; }
  const Item* find(std::string_view key) const;
  const Item* find_by_id(std::string_view id) const;

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& work() const { return work_; }
  const std::vector<std::string>& excludes() const { return excludes_; }

  // The preview revision: raised by one whenever a preview job ends. Any thread.
  uint64_t ver() const { return ver_.load(std::memory_order_acquire); }
  void raise_ver() { ver_.fetch_add(1, std::memory_order_acq_rel); }

  // Scan progress [done, total]; [0, 0] before the scan. Any thread, also while scanning.
  std::pair<uint64_t, uint64_t> scan_state() const;

  // How many files the last scan probed (ffprobe runs plus EXIF reads); the rest came from the cache.
  size_t probed() const { return probed_; }

  // The record the desk page receives for an item. `jobs` may be nullptr (no preview jobs: proxies on, no
  // job states). A video with a camera copy also carries `lowres`, the copy's file name, and `proxy_src`,
  // proxy_source() once the proxy is in place (null before). Any thread.
  Json public_record(const Item& item, const ProxyStates* jobs) const;

 private:
  std::filesystem::path p_parts(std::initializer_list<std::string_view> parts) const;
  void set_scan_state(uint64_t done, uint64_t total);
  void index_items();

  std::filesystem::path root_;
  std::filesystem::path work_;
  std::vector<std::string> excludes_;
  std::vector<std::unique_ptr<Regex>> exclude_res_;

  ItemMap items_;
  std::vector<std::string> order_;
  std::vector<std::string> found_;
  std::vector<std::string> sound_only_;
  std::vector<std::pair<std::string_view, const Item*>> by_id_;  // sorted by id; views of items_' ids
  size_t probed_ = 0;

  std::atomic<uint64_t> ver_{0};
  std::atomic<uint64_t> scan_state_{0};  // done in the high half, total in the low half
};

}  // namespace montra
