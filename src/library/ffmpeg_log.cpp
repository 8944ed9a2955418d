/*
 * Keeps a bounded list of JSON entries for commands and notes behind one lock. `start` and `note`
 * both build their entry through `append`, `end` closes a running one found by id, and `since`
 * copies out what changed. Ids come from `seq`, while `rev` moves on at each addition or change,
 * so a reader that hands back the last revision it got receives just the news.
 */
#include "library/ffmpeg_log.h"

#include <chrono>

#include "core/clock.h"
#include "core/text.h"

namespace montra {

// Drops the first len - n characters and keeps the bytes after them, so no character is cut in
// half: "añb" with n = 2 gives "ñb".
std::string utf8_suffix(std::string_view s, size_t n) {
  size_t len = utf8_length(s);
  if (len <= n) return std::string(s);
  return std::string(s.substr(utf8_prefix(s, len - n).size()));
}

// The caller holds the lock, and must finish with the returned reference before releasing it.
Json& FfmpegLog::append(Entries& log, std::string_view kind, std::string_view label, std::string cmd) {
  ++log.seq;
  ++log.rev;
  Json e = Json::object();
  e["id"] = log.seq;
  e["u"] = log.rev;
  e["t"] = now_seconds();
  e["kind"] = std::string(kind);
  e["label"] = std::string(label);
  e["cmd"] = std::move(cmd);
  e["rc"] = nullptr;
  e["dur"] = nullptr;
  e["err"] = "";
  log.list.push_back(std::move(e));
  while (log.list.size() > CAPACITY) log.list.pop_front();
  return log.list.back();
}

int64_t FfmpegLog::start(const std::vector<std::string>& command, std::string_view kind,
                         std::string_view label) {
  return entries_.with(
      [&](Entries& log) { return append(log, kind, label, shell_join(command))["id"].get<int64_t>(); });
}

void FfmpegLog::end(int64_t id, int rc, std::string_view err) {
  auto log = entries_.lock();
  // Entries are in id order and a command usually ends soon after it started: search from the newest.
  for (auto it = log->list.rbegin(); it != log->list.rend(); ++it) {
    Json& e = *it;
    if (e["id"].get<int64_t>() != id) continue;
    // Without a new revision `since` would not report the finished entry again.
    ++log->rev;
    e["rc"] = rc;
    e["dur"] = round_half_even(now_seconds() - e["t"].get<double>(), 2);
    e["u"] = log->rev;
    if (rc != 0) {
      std::string text = trim(err);
      if (!text.empty()) e["err"] = utf8_suffix(text, ERR_TAIL);
    }
    return;
  }
}

int64_t FfmpegLog::note(std::string_view kind, std::string_view label, const Json& extra) {
  auto log = entries_.lock();
  Json& e = append(*log, kind, label, "");
  e["rc"] = 0;
  if (extra.is_object())
    for (const auto& [k, v] : extra.items()) e[k] = v;
  return e["id"].get<int64_t>();
}

Json FfmpegLog::since(int64_t rev) const {
  auto log = entries_.lock();
  Json list = Json::array();
  for (const Json& e : log->list)
    if (e["u"].get<int64_t>() > rev) list.push_back(e);
  return Json{{"entries", std::move(list)}, {"rev", log->rev}};
}

FfmpegLog& fflog() {
  // Never destroyed: threads may still write to it while the program exits.
  static auto* log = new FfmpegLog;
  return *log;
}

}  // namespace montra
