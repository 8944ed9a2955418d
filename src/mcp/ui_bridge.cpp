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
  std::lock_guard l(lock_);
  ++seq_;
  cmds_.push_back(Json{{"id", seq_}, {"cmd", cmd}, {"args", args}, {"at", now}});
  while (!cmds_.empty() && now - cmds_.front()["at"].get<double>() > KEEP_FOR) cmds_.pop_front();
  while (cmds_.size() > KEEP_COUNT) cmds_.pop_front();
}

Json UiBridge::pending(long since) {
  seen_.store(now_());
  Json out = Json::array();
  std::lock_guard l(lock_);
  for (const Json& c : cmds_)
    if (c["id"].get<long>() > since) out.push_back(c);
  return out;
}

}  // namespace montra
