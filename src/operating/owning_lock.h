// Data shared between threads that can be reached only through its lock, as
// fish-shell's owning_lock<T>: Acquire() returns a guard that holds the lock
// for as long as it gives access, so no path can touch the data unlocked.
#pragma once

#include "operating/mutex.h"
#include "operating/thread_annotations.h"

namespace orvel::operating {

template <class T>
class OwningLock {
 public:
  class Guard {
   public:
    T* operator->() { return data_; }
    T& operator*() { return *data_; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    friend class OwningLock;
    Guard(Mutex& mu, T* data) : lock_(mu), data_(data) {}
    MutexLock lock_;
    T* data_;
  };

  OwningLock() = default;
  OwningLock(const OwningLock&) = delete;
  OwningLock& operator=(const OwningLock&) = delete;

  // The guard is the lock held: the data is reached through it alone. The
  // analysis cannot follow a lock held by a returned object, so the guard's
  // own lifetime (it cannot be copied) stands in for it here.
  [[nodiscard]] Guard Acquire() ORVEL_NO_THREAD_SAFETY_ANALYSIS { return Guard(mu_, &data_); }

 private:
  Mutex mu_;
  T data_ ORVEL_GUARDED_BY(mu_);
};

}  // namespace orvel::operating
