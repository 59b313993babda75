#include "operating/owning_lock.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace orvel::operating {
namespace {

TEST(OwningLock, GuardsFromManyThreadsNeverLoseAnUpdate) {
  // A guard that did not hold the lock would lose increments here (and the
  // ThreadSanitizer build would report the race).
  struct Counts {
    long a = 0;
    long b = 0;
  };
  OwningLock<Counts> counts;
  constexpr int kThreads = 8, kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&counts] {
      for (int i = 0; i < kEach; ++i) {
        auto guard = counts.Acquire();
        ++guard->a;
        guard->b = guard->a;  // both under one hold
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  auto guard = counts.Acquire();
  EXPECT_EQ(guard->a, long{kThreads} * kEach);
  EXPECT_EQ(guard->b, guard->a);
}

}  // namespace
}  // namespace orvel::operating
