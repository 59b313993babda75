#include "cluster/interrupt_watch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <new>
#include <vector>

#include "operating/owning_lock.h"

namespace orvel::cluster {
namespace {

bool Blocked(int sig) {
  sigset_t mask;
  sigemptyset(&mask);
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, sig) == 1;
}

// Every signal that asks the tool to stop, sent to the whole process as a
// terminal or `kill` sends it: the watch takes it instead of its default
// action (which would end the test binary, SIGQUIT with a core dump) and
// hands it on.
TEST(InterruptWatch, TakesEverySignalThatAsksTheToolToStop) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(sigabbrev_np(sig));
    // The binary may have been started with the signal ignored (a background
    // job ignores SIGINT and SIGQUIT); the watch takes only a default one.
    struct sigaction byDefault {}, saved {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    ASSERT_EQ(::sigaction(sig, &byDefault, &saved), 0);

    std::mutex mu;
    std::condition_variable arrived;
    std::vector<int> delivered;
    {
      InterruptWatch watch([&](int got) {
        std::lock_guard lock(mu);
        delivered.push_back(got);
        arrived.notify_all();
      });
      ASSERT_TRUE(watch.Active());
      ASSERT_EQ(::kill(::getpid(), sig), 0);
      std::unique_lock lock(mu);
      // Bounded only against a hang.
      arrived.wait_for(lock, std::chrono::seconds(60), [&] { return !delivered.empty(); });
      lock.unlock();
      EXPECT_EQ(watch.Stop(), 0);
    }
    EXPECT_EQ(delivered, std::vector<int>{sig});
    EXPECT_FALSE(Blocked(sig)) << "the earlier mask is back";
    ::sigaction(sig, &saved, nullptr);
  }
}

// Waits (bounded) until `sig` is no longer pending: the watch's thread has
// read it.
bool Taken(int sig) {
  for (int i = 0; i < 6000; ++i) {
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    if (sigismember(&pending, sig) != 1) return true;
    ::usleep(10000);
  }
  return false;
}

// Sets the signals back to their default actions for the test's length (the
// binary may have been started with some ignored).
class DefaultSignals {
 public:
  DefaultSignals() {
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &byDefault, &saved_[i]);
  }
  ~DefaultSignals() {
    for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &saved_[i], nullptr);
  }

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  struct sigaction saved_[4] {};
};

TEST(InterruptWatch, DeliveryThatThrowsLeavesTheSignalToStop) {
  // The watch's thread must not let an exception out (it would end the
  // process): the signal it could not hand on is Stop's.
  DefaultSignals defaults;
  InterruptWatch watch([](int) { throw std::bad_alloc(); });
  ASSERT_TRUE(watch.Active());
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_TRUE(Taken(SIGTERM));
  EXPECT_EQ(watch.Stop(), SIGTERM);
  EXPECT_FALSE(Blocked(SIGTERM));
}

TEST(InterruptWatch, NestedWatchTakesTheSignalsOverAndTheOuterHoldsTheRest) {
  // The run sequence's watch covers the run and its report; the executor's,
  // made inside it, gets the signals while the hosts run. What came before
  // it is handed to it at once; what comes after it is the outer's.
  DefaultSignals defaults;
  operating::OwningLock<std::vector<int>> delivered;  // from the watch's thread
  auto deliveredNow = [&] { return *delivered.Acquire(); };
  InterruptWatch outer({});
  ASSERT_TRUE(outer.Active());
  ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
  ASSERT_TRUE(Taken(SIGHUP));
  {
    InterruptWatch inner([&](int sig) { delivered.Acquire()->push_back(sig); });
    ASSERT_TRUE(inner.Active());
    EXPECT_EQ(deliveredNow(), std::vector<int>{SIGHUP});
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    ASSERT_TRUE(Taken(SIGINT));
    for (int i = 0; i < 6000 && deliveredNow().size() < 2; ++i) ::usleep(10000);
    EXPECT_EQ(deliveredNow(), (std::vector<int>{SIGHUP, SIGINT}));
    EXPECT_EQ(inner.Stop(), 0);
    EXPECT_TRUE(Blocked(SIGINT)) << "still the outer watch's";
  }
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_TRUE(Taken(SIGTERM));
  EXPECT_EQ(outer.Stop(), SIGTERM);
  EXPECT_EQ(deliveredNow(), (std::vector<int>{SIGHUP, SIGINT}));
  EXPECT_FALSE(Blocked(SIGTERM));
  EXPECT_FALSE(Blocked(SIGINT));
}

}  // namespace
}  // namespace orvel::cluster
