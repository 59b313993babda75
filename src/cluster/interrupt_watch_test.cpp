#include "cluster/interrupt_watch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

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

}  // namespace
}  // namespace orvel::cluster
