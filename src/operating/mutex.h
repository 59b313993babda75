// A mutex, its scoped lock and a condition variable that waits on that lock,
// annotated for clang's thread-safety analysis (thread_annotations.h), which
// cannot see into std::mutex: members marked ORVEL_GUARDED_BY(mu) are then
// touched only where the compiler can tell that `mu` is held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "operating/thread_annotations.h"

namespace orvel::operating {

class ORVEL_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ORVEL_ACQUIRE() { mu_.lock(); }
  void Unlock() ORVEL_RELEASE() { mu_.unlock(); }
  // Takes the lock if it is free; true when it did.
  bool TryLock() ORVEL_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds `mu` from construction to destruction.
class ORVEL_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ORVEL_ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() ORVEL_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  friend class CondVar;
  std::unique_lock<std::mutex> lock_;
};

// Waits release the lock and hold it again when they return, as
// std::condition_variable's; a wake may be spurious, so each caller waits in
// a loop on its own condition (written out there, where the analysis sees
// that the lock is held while the condition's data is read).
class CondVar {
 public:
  void Wait(MutexLock& lock) { cv_.wait(lock.lock_); }
  // False once `deadline` has passed.
  bool WaitUntil(MutexLock& lock, std::chrono::steady_clock::time_point deadline) {
    return cv_.wait_until(lock.lock_, deadline) == std::cv_status::no_timeout;
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace orvel::operating
