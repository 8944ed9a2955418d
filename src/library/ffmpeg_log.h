#pragma once
// The in-memory list of the ffmpeg commands the program ran (proxies, analysis, renders) and of the
// notes about finished renders, which the desk page polls. Only the newest entries are kept; nothing is
// written to disk.

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "core/guarded.h"
#include "core/json.h"

namespace montra {

class FfmpegLog {
 public:
  // How many entries are kept; older ones drop out.
  static constexpr size_t CAPACITY = 400;
  // How much of a failed run's error output an entry keeps (characters, from the end).
  static constexpr size_t ERR_TAIL = 600;

  FfmpegLog() = default;
  FfmpegLog(const FfmpegLog&) = delete;
  FfmpegLog& operator=(const FfmpegLog&) = delete;

  // A command was started: adds a running entry ({id, u, t, kind, label, cmd, rc: null, dur: null,
  // err: ""}) with the command quoted for a POSIX shell, and returns its id. Any thread.
  int64_t start(const std::vector<std::string>& command, std::string_view kind, std::string_view label);
  // The command of entry `id` ended: sets its exit status and run time, and for a failed run the tail of
  // its trimmed error output. An id that has already dropped out is ignored. Any thread.
  // The convention for `rc`: ffmpeg's exit status when it exited on its own, -1 for every other end
  // (could not start, timed out, cancelled, killed by a signal); `err` is empty for a run that
  // succeeded. run_ffmpeg (ffmpeg_run.h) is the one writer of command entries and keeps to it.
  void end(int64_t id, int rc, std::string_view err);
  // An entry that is no command (cmd "", rc 0, dur null) with the members of `extra` added (they
  // replace base members of the same name). Returns its id. Any thread.
  int64_t note(std::string_view kind, std::string_view label, const Json& extra = Json::object());
  // {"entries": [copies of the entries changed after revision `rev`, oldest first], "rev": current
  // revision}; 0 gives the whole log. Any thread.
  Json since(int64_t rev) const;

 private:
  struct Entries {
    std::deque<Json> list;
    int64_t seq = 0;  // the last entry's id
    int64_t rev = 0;  // raised by every new or changed entry
  };
  static Json& append(Entries& log, std::string_view kind, std::string_view label, std::string cmd);

  Guarded<Entries> entries_;
};

// The process-wide log that the preview jobs, the renderer and the indexer write and the desk page reads.
FfmpegLog& fflog();

// The last `n` Unicode characters of UTF-8 text (invalid bytes count as one character each).
std::string utf8_suffix(std::string_view s, size_t n);

}  // namespace montra
