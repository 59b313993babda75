// An unbuffered queue of list indices between the executor's workers and the
// thread that runs the list: Post returns only once Take has taken the value,
// so a worker's writes to its element are ordered before the taker's reads
// (the lock hand-off), and no index is ever held in a buffer.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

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

 private:
  std::mutex mu_;
  std::condition_variable free_;    // the slot is empty
  std::condition_variable filled_;  // the slot holds a value
  std::condition_variable taken_;   // a posted value was taken
  bool full_ = false;
  std::size_t value_ = 0;
  std::uint64_t posted_ = 0;
  std::uint64_t takenCount_ = 0;
};

}  // namespace orvel::cluster
