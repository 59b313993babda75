#include "cluster/completion_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <set>
#include <thread>
#include <vector>

namespace orvel::cluster {
namespace {

using Clock = std::chrono::steady_clock;

// Bounds a wait that should end at once against a hang; never a measure.
constexpr auto kLong = std::chrono::seconds(60);

TEST(CompletionQueue, PostReturnsOnlyOnceItsIndexIsTaken) {
  // The executor relies on it: a worker's writes to its element are ordered
  // before the taker's reads, and no index waits in a buffer.
  CompletionQueue queue;
  std::atomic<bool> posted = false;
  std::thread poster([&] {
    queue.Post(7);
    posted = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(posted) << "Post returned before anyone took the index";
  const CompletionQueue::Taken taken = queue.TakeUntil(Clock::now() + kLong);
  poster.join();
  EXPECT_TRUE(posted);
  ASSERT_TRUE(taken.Index);
  EXPECT_EQ(*taken.Index, 7u);
  EXPECT_EQ(taken.Signal, 0);
}

TEST(CompletionQueue, EveryIndexOfManyPostersArrivesOnce) {
  constexpr std::size_t kPosters = 64;
  CompletionQueue queue;
  std::vector<std::thread> posters;
  for (std::size_t i = 0; i < kPosters; ++i) posters.emplace_back([&queue, i] { queue.Post(i); });
  std::multiset<std::size_t> got;
  for (std::size_t i = 0; i < kPosters; ++i) {
    const CompletionQueue::Taken taken =
        i % 2 == 0 ? CompletionQueue::Taken{queue.Take(), 0} : queue.TakeUntil(Clock::time_point::max());
    ASSERT_TRUE(taken.Index);
    got.insert(*taken.Index);
  }
  for (std::thread& poster : posters) poster.join();
  std::multiset<std::size_t> want;
  for (std::size_t i = 0; i < kPosters; ++i) want.insert(i);
  EXPECT_EQ(got, want);
}

TEST(CompletionQueue, SignalsComeFirstInOrderAndTheDeadlineEndsAnEmptyWait) {
  CompletionQueue queue;
  // Nothing posted: the deadline ends the wait, with neither.
  CompletionQueue::Taken taken = queue.TakeUntil(Clock::now() + std::chrono::milliseconds(20));
  EXPECT_FALSE(taken.Index);
  EXPECT_EQ(taken.Signal, 0);
  // Beyond 16 untaken signals a further one is dropped; an index posted
  // meanwhile waits until they are handed out.
  for (int sig = 1; sig <= 17; ++sig) queue.Interrupt(sig);
  std::thread poster([&] { queue.Post(3); });
  for (int sig = 1; sig <= 16; ++sig) {
    taken = queue.TakeUntil(Clock::now() + kLong);
    EXPECT_FALSE(taken.Index);
    EXPECT_EQ(taken.Signal, sig);
  }
  taken = queue.TakeUntil(Clock::now() + kLong);
  poster.join();
  ASSERT_TRUE(taken.Index);
  EXPECT_EQ(*taken.Index, 3u);
  // A deadline already past still hands out what is ready.
  queue.Interrupt(9);
  taken = queue.TakeUntil(Clock::now() - std::chrono::seconds(1));
  EXPECT_EQ(taken.Signal, 9);
}

}  // namespace
}  // namespace orvel::cluster
