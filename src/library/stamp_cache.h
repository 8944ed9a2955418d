#pragma once
// Answers worked out from a media file at some cost (a waveform, a beat analysis), kept as JSON files
// per version of the file: the entry's name comes from the file's path, size and modification time, so
// a file changed since is worked out again and the old entry is simply never read. Any thread; two
// threads working out the same entry both write it whole, the last one staying.

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/json.h"

namespace montra {

class StampCache {
 public:
  // The entry in `dir` for `file` as it is now. `variant` tells apart answers of different settings for
  // one version of the file (a waveform's rate); "" for none.
  StampCache(const std::filesystem::path& dir, const std::filesystem::path& file,
             std::string_view variant = {});

  // The kept answer: an object, or nothing when there is none or the entry is damaged.
  std::optional<Json> get() const;
  // Keeps `answer` (replaced by rename, so no reader sees half of it). A failure to write is logged with
  // `what` ("the waveform"), not thrown: the answer in hand is good without its copy.
  void put(const Json& answer, std::string_view what) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace montra
