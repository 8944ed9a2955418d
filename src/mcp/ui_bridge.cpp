/*
 * Holds window commands in a locked queue: command adds and then trims by age and count, while
 * pending only copies, and marks the window as seen.
 */
#include "mcp/ui_bridge.h"

#include <chrono>

namespace montra {

double UiBridge::wall_clock() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

UiBridge::UiBridge(Clock now) : now_(std::move(now)) {}

bool UiBridge::window_open() const { return now_() - seen_.load() < OPEN_FOR; }

void UiBridge::command(const std::string& cmd, const Json& args) {
  double now = now_();
  auto q = queue_.lock();
  ++q->seq;
  // The id is taken and queued under one lock, so ids rise from front to back.
  q->cmds.push_back(Json{{"id", q->seq}, {"cmd", cmd}, {"args", args}, {"at", now}});
  while (!q->cmds.empty() && now - q->cmds.front()["at"].get<double>() > KEEP_FOR) q->cmds.pop_front();
  while (q->cmds.size() > KEEP_COUNT) q->cmds.pop_front();
}

Json UiBridge::pending(long since) {
  seen_.store(now_());
  Json out = Json::array();
  auto q = queue_.lock();
  for (const Json& c : q->cmds)
    if (c["id"].get<long>() > since) out.push_back(c);
  return out;
}

}  // namespace montra
