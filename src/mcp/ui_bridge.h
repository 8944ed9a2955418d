#pragma once
// `UiBridge`, the window command queue: tools queue commands that only the open desk page can carry
// out, and the page's once-a-second poll fetches them. One per open project.
//
// A command stays queued after it was handed out, until it is 120 seconds old or 50 newer ones have
// come, so a page that polls again with an old `since` gets it again; the page keeps track of what it
// already ran by id. Ids restart at 1 with every server run.

#include <atomic>
#include <deque>
#include <functional>
#include <string>

#include "core/guarded.h"
#include "core/json.h"
#include "project/components.h"

namespace montra {

class UiBridge : public WindowView {
 public:
  // Seconds since the epoch; injectable so tests can move time.
  using Clock = std::function<double()>;
  static double wall_clock();

  static constexpr double OPEN_FOR = 6;     // the window counts as open this long after a poll
  static constexpr double KEEP_FOR = 120;   // a command is dropped once this old
  static constexpr size_t KEEP_COUNT = 50;  // at most this many commands are kept

  explicit UiBridge(Clock now = wall_clock);

  // True when the page polled less than six seconds ago. Any thread.
  bool window_open() const override;
  // Queues a command with the next id and the current time. Any thread.
  void command(const std::string& cmd, const Json& args) override;
  // The queued commands with an id greater than `since`, oldest first, each {id, cmd, args, at}; also
  // records the poll, so the window counts as open. Any thread.
  Json pending(long since);

 private:
  Clock now_;
  // Written by the poll, read by the tools; one number needs no lock.
  std::atomic<double> seen_{0};
  struct Queue {
    std::deque<Json> cmds;
    long seq = 0;  // the last command's id
  };
  Guarded<Queue> queue_;
};

}  // namespace montra
