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
#include <cstddef>
#include <cstdint>
#include <optional>

#include "operating/mutex.h"
#include "operating/thread_annotations.h"

namespace orvel::cluster {

class CompletionQueue {
 public:
  void Post(std::size_t index) {
    operating::MutexLock lock(mu_);
    while (full_) free_.Wait(lock);
    value_ = index;
    full_ = true;
    const std::uint64_t ticket = ++posted_;
    filled_.NotifyOne();
    while (takenCount_ < ticket) taken_.Wait(lock);
  }

  std::size_t Take() {
    operating::MutexLock lock(mu_);
    while (!full_) filled_.Wait(lock);
    return TakeIndex();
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
    operating::MutexLock lock(mu_);
    const bool forever = deadline == std::chrono::steady_clock::time_point::max();
    while (!full_ && signalCount_ == 0) {
      if (forever) {
        filled_.Wait(lock);
      } else if (!filled_.WaitUntil(lock, deadline)) {
        if (!full_ && signalCount_ == 0) return {};
      }
    }
    if (signalCount_ > 0) {
      const int sig = signals_[signalHead_];
      signalHead_ = (signalHead_ + 1) % kMaxSignals;
      --signalCount_;
      return {std::nullopt, sig};
    }
    return {TakeIndex(), 0};
  }

  // Passes `sig` on to the taker and wakes it. From any thread; allocates
  // nothing, so that the signal watch's thread cannot fail here. Beyond
  // kMaxSignals not yet taken, a further one is dropped: the run acts on the
  // first two alone.
  void Interrupt(int sig) {
    operating::MutexLock lock(mu_);
    if (signalCount_ < kMaxSignals) {
      signals_[(signalHead_ + signalCount_) % kMaxSignals] = sig;
      ++signalCount_;
    }
    filled_.NotifyAll();
  }

 private:
  // Empties the full slot and wakes its poster.
  std::size_t TakeIndex() ORVEL_REQUIRES(mu_) {
    full_ = false;
    ++takenCount_;
    const std::size_t index = value_;
    taken_.NotifyAll();
    free_.NotifyOne();
    return index;
  }

  operating::Mutex mu_;
  operating::CondVar free_;    // the slot is empty
  operating::CondVar filled_;  // the slot holds a value
  operating::CondVar taken_;   // a posted value was taken
  bool full_ ORVEL_GUARDED_BY(mu_) = false;
  std::size_t value_ ORVEL_GUARDED_BY(mu_) = 0;
  std::uint64_t posted_ ORVEL_GUARDED_BY(mu_) = 0;
  std::uint64_t takenCount_ ORVEL_GUARDED_BY(mu_) = 0;
  static constexpr std::size_t kMaxSignals = 16;
  // A ring: signalCount_ from signalHead_.
  std::array<int, kMaxSignals> signals_ ORVEL_GUARDED_BY(mu_){};
  std::size_t signalHead_ ORVEL_GUARDED_BY(mu_) = 0;
  std::size_t signalCount_ ORVEL_GUARDED_BY(mu_) = 0;
};

}  // namespace orvel::cluster
