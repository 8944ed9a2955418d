// The window command queue: ids, what a poll receives, how long commands stay, and when the window
// counts as open.

#include "mcp/ui_bridge.h"

#include <gtest/gtest.h>

namespace montra {
namespace {

// The function returned by fn() reads now through this object's address, so the clock must outlive
// the bridge and stay in place.
struct FakeClock {
  double now = 1'700'000'000;
  UiBridge::Clock fn() {
    return [this] { return now; };
  }
};

std::vector<long> ids(const Json& cmds) {
  std::vector<long> out;
  for (const Json& c : cmds) out.push_back(c["id"].get<long>());
  return out;
}

TEST(UiBridge, IdsRiseAndAPollGetsWhatFollowsItsId) {
  FakeClock clock;
  UiBridge ui(clock.fn());
  EXPECT_EQ(ui.pending(0), Json::array());
  Json args{{"card", "#3"}, {"at", 1.5}};
  ui.command("show_in_montra", args);
  clock.now += 1;
  ui.command("render", {{"kind", "preview"}});
  ui.command("build_film", Json::object());

  Json all = ui.pending(0);
  EXPECT_EQ(ids(all), (std::vector<long>{1, 2, 3}));
  // The time is the one at which the command was queued, although the clock has since moved on by
  // a second.
  EXPECT_EQ(all[0], Json({{"id", 1}, {"cmd", "show_in_montra"}, {"args", args}, {"at", 1'700'000'000.0}}));
  EXPECT_EQ(ids(ui.pending(2)), (std::vector<long>{3}));
  EXPECT_EQ(ui.pending(3), Json::array());
  // Handed-out commands stay queued: a page that polls with an old id gets them again.
  EXPECT_EQ(ids(ui.pending(1)), (std::vector<long>{2, 3}));
}

TEST(UiBridge, OldCommandsAreDroppedWhenANewOneComes) {
  FakeClock clock;
  UiBridge ui(clock.fn());
  ui.command("render", {{"kind", "preview"}});
  // The limit is 120 seconds: at an age of 121 the first command goes, while in the second half an
  // age of exactly 120 keeps it. Ids are not reused after a drop.
  clock.now += 121;
  ui.command("render", {{"kind", "final"}});
  EXPECT_EQ(ids(ui.pending(0)), (std::vector<long>{2}));

  UiBridge kept(clock.fn());
  kept.command("render", Json::object());
  clock.now += 120;
  kept.command("render", Json::object());
  EXPECT_EQ(ids(kept.pending(0)), (std::vector<long>{1, 2}));
}

TEST(UiBridge, KeepsTheFiftyNewest) {
  FakeClock clock;
  UiBridge ui(clock.fn());
  // All 60 commands fit within 60 seconds, so age removes none of them and only the count limit
  // acts, dropping ids 1 to 10.
  for (int i = 0; i < 60; ++i) {
    ui.command("show_in_montra", {{"at", i}});
    clock.now += 1;
  }
  std::vector<long> expected;
  for (long id = 11; id <= 60; ++id) expected.push_back(id);
  EXPECT_EQ(ids(ui.pending(0)), expected);
}

TEST(UiBridge, WindowCountsAsOpenForSixSecondsAfterAPoll) {
  FakeClock clock;
  UiBridge ui(clock.fn());
  EXPECT_FALSE(ui.window_open());
  ui.command("render", Json::object());  // queuing is not polling
  EXPECT_FALSE(ui.window_open());
  ui.pending(0);
  EXPECT_TRUE(ui.window_open());
  clock.now += 5.9;
  EXPECT_TRUE(ui.window_open());
  // The poll is now six seconds old, which already counts as closed.
  clock.now += 0.1;
  EXPECT_FALSE(ui.window_open());
  clock.now += 1;
  // An id beyond the last command yields nothing new, yet the poll still marks the window as open.
  ui.pending(99);
  EXPECT_TRUE(ui.window_open());
}

}  // namespace
}  // namespace montra
