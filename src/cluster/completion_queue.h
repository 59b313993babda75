// An unbuffered queue of list indices between the executor's workers and the
// thread that runs the list: Post returns only once Take has taken the value,
// so a worker's writes to its element are ordered before the taker's reads
// (the lock hand-off), and no index is ever held in a buffer.
//
// The taker can also be woken without an index: by a signal that another
// thread passes on (Interrupt), or by a deadline (TakeUntil). Neither
// changes what Post and Take guarantee.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

namespace orvel::cluster {

class CompletionQueue {
 public:
  void Post(std::size_t index) {
    std::unique_lock lock(mu_);
    free_.wait(lock, [this] { return !full_; });
    value_ = index;
    full_ = true;
    const std::uint64_t ticket = ++posted_;
    filled_.notify_one();
    taken_.wait(lock, [this, ticket] { return takenCount_ >= ticket; });
  }

  std::size_t Take() {
    std::unique_lock lock(mu_);
    filled_.wait(lock, [this] { return full_; });
    full_ = false;
    ++takenCount_;
    const std::size_t index = value_;
    taken_.notify_all();
    free_.notify_one();
    return index;
  }

  // What TakeUntil woke for: an index, a signal, or (neither) the deadline.
  struct Taken {
    std::optional<std::size_t> Index;
    int Signal = 0;
  };

  // Waits until an index is posted, a signal was passed on, or `deadline`
  // (time_point::max() for none) has passed. A signal is handed out before
  // an index, each once, in the order passed on.
  Taken TakeUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    auto ready = [this] { return full_ || signalCount_ > 0; };
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      filled_.wait(lock, ready);
    } else if (!filled_.wait_until(lock, deadline, ready)) {
      return {};
    }
    if (signalCount_ > 0) {
      const int sig = signals_[signalHead_];
      signalHead_ = (signalHead_ + 1) % kMaxSignals;
      --signalCount_;
      return {std::nullopt, sig};
    }
    full_ = false;
    ++takenCount_;
    const std::size_t index = value_;
    taken_.notify_all();
    free_.notify_one();
    return {index, 0};
  }

  // Passes `sig` on to the taker and wakes it. From any thread; allocates
  // nothing, so that the signal watch's thread cannot fail here. Beyond
  // kMaxSignals not yet taken, a further one is dropped: the run acts on the
  // first two alone.
  void Interrupt(int sig) {
    std::lock_guard lock(mu_);
    if (signalCount_ < kMaxSignals) {
      signals_[(signalHead_ + signalCount_) % kMaxSignals] = sig;
      ++signalCount_;
    }
    filled_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable free_;    // the slot is empty
  std::condition_variable filled_;  // the slot holds a value
  std::condition_variable taken_;   // a posted value was taken
  bool full_ = false;
  std::size_t value_ = 0;
  std::uint64_t posted_ = 0;
  std::uint64_t takenCount_ = 0;
  static constexpr std::size_t kMaxSignals = 16;
  std::array<int, kMaxSignals> signals_{};  // a ring: signalCount_ from signalHead_
  std::size_t signalHead_ = 0;
  std::size_t signalCount_ = 0;
};

}  // namespace orvel::cluster
