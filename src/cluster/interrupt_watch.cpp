#include "cluster/interrupt_watch.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <utility>

namespace orvel::cluster {
namespace {

// The watch's thread only polls two descriptors and calls `deliver`.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kWatchStackSize = 1024 * 1024;
#else
constexpr std::size_t kWatchStackSize = 64 * 1024;
#endif

// SIGQUIT (Ctrl-\ at the terminal) asks the tool to stop as firmly as
// SIGINT does; left to its default action it would end the tool alone (with a
// core dump) and leave every host's process running in its own session.
constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The active outermost watch, which a watch made meanwhile nests in. Watches
// are made and stopped on the thread that runs the tool's work.
constinit std::atomic<InterruptWatch*> outermost{nullptr};

bool HasDefaultDisposition(int sig) {
  struct sigaction current {};
  if (::sigaction(sig, nullptr, &current) != 0) return false;
  return (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL;
}

// Reads every queued signal from the non-blocking `fd`; calls `each` with
// its number.
template <class F>
void ReadSignals(int fd, F&& each) {
  signalfd_siginfo info;
  for (;;) {
    const ssize_t got = ::read(fd, &info, sizeof info);
    if (got == static_cast<ssize_t>(sizeof info)) {
      each(static_cast<int>(info.ssi_signo));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    return;  // EAGAIN: nothing more queued
  }
}

}  // namespace

InterruptWatch::InterruptWatch(std::function<void(int)> deliver) : deliver_(std::move(deliver)) {
  sigemptyset(&watched_);
  sigemptyset(&previousMask_);
  if (InterruptWatch* outer = outermost.load()) {
    // The outer watch's thread reads the signals; this one only receives
    // them, starting with one that came before it existed.
    outer_ = outer;
    watched_ = outer->watched_;
    operating::MutexLock lock(outer->mu_);
    previousInner_ = std::exchange(outer->inner_, this);
    if (const int held = std::exchange(outer->held_, 0); held != 0) {
      bool delivered = false;
      if (deliver_) {
        try {
          deliver_(held);
          delivered = true;
        } catch (...) {
        }
      }
      if (!delivered) outer->held_ = held;
    }
    active_ = true;
    return;
  }
  bool any = false;
  for (int sig : kInterruptSignals) {
    if (HasDefaultDisposition(sig)) {
      sigaddset(&watched_, sig);
      any = true;
    }
  }
  if (!any) return;
  if (::pthread_sigmask(SIG_BLOCK, &watched_, &previousMask_) != 0) return;
  signalFd_.Reset(::signalfd(-1, &watched_, SFD_CLOEXEC | SFD_NONBLOCK));
  stopFd_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  pthread_attr_t attr;
  bool started = false;
  if (signalFd_.Valid() && stopFd_.Valid() && ::pthread_attr_init(&attr) == 0) {
    ::pthread_attr_setstacksize(&attr, kWatchStackSize);
    started = ::pthread_create(&thread_, &attr, &InterruptWatch::Main, this) == 0;
    ::pthread_attr_destroy(&attr);
  }
  if (!started) {
    // Without the watch's thread nobody would read the signals: they go back
    // to their usual effects at once.
    signalFd_.Reset();
    stopFd_.Reset();
    ::pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
    return;
  }
  active_ = true;
  outermost.store(this);
}

InterruptWatch::~InterruptWatch() { Stop(); }

void* InterruptWatch::Main(void* self) noexcept {
  // Nothing may leave the thread (it would end the process): a signal that
  // the loop could not pass on stays queued in the descriptor, where Stop
  // finds it.
  // A name to find the thread by (ps -L, /proc/<pid>/task/<tid>/comm).
  (void)::pthread_setname_np(::pthread_self(), "orvel-watch");
  try {
    static_cast<InterruptWatch*>(self)->Loop();
  } catch (...) {
  }
  return nullptr;
}

void InterruptWatch::Loop() {
  for (;;) {
    pollfd polls[2] = {{signalFd_.Get(), POLLIN, 0}, {stopFd_.Get(), POLLIN, 0}};
    if (::poll(polls, 2, -1) < 0) {
      if (errno == EINTR) continue;
      // The kernel had no memory for the poll (ENOMEM) or the like. The
      // watched signals stay blocked while the watch lives, so giving up
      // here would leave Ctrl-C without effect for the rest of the run:
      // look at both descriptors without poll (they do not block) a moment
      // later instead, until poll works again or the watch is stopped.
      const timespec pause{0, 10 * 1000 * 1000};
      ::nanosleep(&pause, nullptr);
      std::uint64_t stop = 0;
      if (::read(stopFd_.Get(), &stop, sizeof stop) == static_cast<ssize_t>(sizeof stop)) return;
      ReadSignals(signalFd_.Get(), [this](int sig) { Pass(sig); });
      continue;
    }
    if (polls[1].revents != 0) return;
    if (polls[0].revents != 0) ReadSignals(signalFd_.Get(), [this](int sig) { Pass(sig); });
  }
}

void InterruptWatch::Pass(int sig) noexcept {
  try {
    operating::MutexLock lock(mu_);
    InterruptWatch* target = inner_ != nullptr ? inner_ : this;
    if (target->deliver_) {
      try {
        target->deliver_(sig);
        return;
      } catch (...) {
        // Kept below instead: Stop hands it on.
      }
    }
    if (held_ == 0) held_ = sig;
  } catch (...) {
    // The lock itself failed: nothing is shared that could be touched.
  }
}

int InterruptWatch::Stop() {
  if (!active_) return 0;
  active_ = false;
  if (outer_ != nullptr) {
    operating::MutexLock lock(outer_->mu_);
    outer_->inner_ = previousInner_;
    return 0;
  }
  const std::uint64_t one = 1;
  while (::write(stopFd_.Get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  ::pthread_join(thread_, nullptr);
  // The thread has ended: what it did not deliver is held or still queued.
  int queued = 0;
  ReadSignals(signalFd_.Get(), [&queued](int sig) {
    if (queued == 0) queued = sig;
  });
  outermost.store(nullptr);
  signalFd_.Reset();
  stopFd_.Reset();
  ::pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
  operating::MutexLock lock(mu_);
  if (held_ == 0) held_ = queued;
  return std::exchange(held_, 0);
}

}  // namespace orvel::cluster
