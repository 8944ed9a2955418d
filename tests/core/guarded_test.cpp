// Guarded: a value reached only under its lock.

#include "core/guarded.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace montra {
namespace {

struct Pair {
  int a = 0, b = 0;
};

TEST(Guarded, EveryAccessIsUnderTheLock) {
  Guarded<Pair> g;
  // Writers keep a == b; a reader that ever saw them differ would have read without the lock.
  std::vector<std::thread> threads;
  std::atomic<bool> torn{false};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (t % 2) {
          g.with([](Pair& p) {
            ++p.a;
            ++p.b;
          });
        } else {
          auto locked = g.lock();
          ++locked->a;
          ++(*locked).b;
        }
        const Pair seen = g.get();
        if (seen.a != seen.b) torn = true;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_FALSE(torn);
  const Guarded<Pair>& read_only = g;
  EXPECT_EQ(read_only.with([](const Pair& p) { return p.a + p.b; }), 2 * 4 * 2000);
  EXPECT_EQ(read_only.lock()->b, 4 * 2000);

  Guarded<std::string> s(std::in_place, 3, 'x');
  EXPECT_EQ(s.get(), "xxx");
}

}  // namespace
}  // namespace montra
