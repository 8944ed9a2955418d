/*
 * The constructor settles the entry's path once, from a hash of the media file's path, size and
 * modification time, and get and put then work on that path alone. An object therefore stands for
 * the file as it was at construction; after the file changes, a new one is needed.
 */
#include "library/stamp_cache.h"

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "core/crypto.h"
#include "core/fs.h"
#include "core/log.h"

namespace montra {

namespace fs = std::filesystem;

StampCache::StampCache(const fs::path& dir, const fs::path& file, std::string_view variant) {
  struct stat st {};
  int64_t size = 0, mtime = 0;
  // When stat fails, both numbers stay 0 and the entry still gets a name.
  if (::stat(file.c_str(), &st) == 0) {
    size = st.st_size;
    mtime = st.st_mtim.tv_sec;
  }
  std::string stamp = file.string() + "|" + std::to_string(size) + "|" + std::to_string(mtime);
  if (!variant.empty()) stamp += "|" + std::string(variant);
  path_ = dir / (sha1_hex(stamp).substr(0, 16) + ".json");
}

std::optional<Json> StampCache::get() const {
  auto kept = try_read_json_file(path_);
  if (!kept || !kept->is_object()) return std::nullopt;
  return kept;
}

void StampCache::put(const Json& answer, std::string_view what) const {
  try {
    fs::create_directories(path_.parent_path());
    atomic_write_via(path_, path_.string() + "." + unique_suffix() + ".tmp", dump_compact(answer));
  } catch (const std::exception& e) {
    log("Could not cache " + std::string(what) + ":", e.what());
  }
}

}  // namespace montra
