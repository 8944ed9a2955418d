#pragma once
// The assistants' workspace inside a project's service folder: its folders, the version snapshots taken
// before each message or render, and the renders with the progress that renderers report through files.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "project/components.h"

namespace montra {

// What the tail of an ffmpeg `-progress` file says: "key=value" lines, the last value of a key counting.
// `t` is the time of the last time line (read_progress_line in library/ffmpeg_run.h; the newer key
// before the older), `speed` the text of the last speed line, `end` whether the last progress line says
// "end".
struct FfmpegProgress {
  std::optional<double> t;
  std::optional<std::string> speed;
  bool end = false;
};
FfmpegProgress read_ffmpeg_progress(std::string_view text);

class Studio : public StudioView {
 public:
  // `root` is the footage folder, `work` the service folder; the folders below are created when missing.
  // `run_check` answers whether an assistant run is going on (empty: never); it is called from request
  // threads, so it must be safe to call from any thread.
  Studio(std::filesystem::path root, std::filesystem::path work, std::function<bool()> run_check = {});

  const std::filesystem::path work, root;
  const std::filesystem::path chat_dir, ver_dir, studio, renders;
  // Where timelines for other editors are written (`export/`); made by the first export.
  const std::filesystem::path exports;

  bool run() const override;

  // Takes a snapshot `vNNN` and answers its id. `brief_md`/`brief_json` are written when given.
  std::string snapshot(std::string_view kind, std::string_view label = "",
                       std::optional<std::string> conv = std::nullopt, std::string_view msg = "",
                       std::optional<std::string> brief_md = std::nullopt,
                       std::optional<Json> brief_json = std::nullopt);
  // Merges `fields` into a snapshot's record; unknown or malformed ids change nothing.
  void update_meta(std::string_view vid, const Json& fields);
  // Snapshot records, newest first, each with `files`.
  Json versions() const;
  // A file of a snapshot, when the id and name are plain names and the file exists.
  std::optional<std::filesystem::path> version_file(std::string_view vid, std::string_view name) const;

  // Files of the types marked RENDER in the media type table, names starting with "." left out.
  Json list_renders() const override;
  std::optional<std::filesystem::path> render_path(std::string_view rel) const override;
  Json render_progress() const override;
  void clear_progress();

 private:
  const std::function<bool()> run_check_;
  mutable std::recursive_mutex lock_;
};

}  // namespace montra
