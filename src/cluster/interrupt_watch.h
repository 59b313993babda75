// The signals that end a run early (SIGINT, SIGTERM, SIGHUP, SIGQUIT), taken
// off the signal machinery for the length of one run and handed to the thread
// that runs it as ordinary events.
//
// The children of a run lead sessions of their own, so the terminal's signals
// reach the tool alone; the tool must then end its children itself, which it
// can only do if the signal does not simply end the tool. While a watch is
// active the signals are blocked in the thread that made it (and in every
// thread it starts afterwards, which inherit the mask: the worker threads
// never see them) and read from a signalfd by a small thread of the watch's
// own, which passes each one on. No handler runs and no disposition changes.
//
// Watches nest: one made while another is active on the same thread (the
// executor's, inside the run sequence's that also covers the report) takes
// the signals over from it until its Stop, and the outer one holds what
// arrives before and after, so that no signal falls on the tool between the
// two.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <functional>

#include "operating/mutex.h"
#include "operating/thread_annotations.h"
#include "operating/unique_fd.h"

namespace orvel::cluster {

class InterruptWatch {
 public:
  // Watches those of SIGINT, SIGTERM, SIGHUP and SIGQUIT whose disposition is
  // the default one: a signal that the tool was started ignoring (nohup, a
  // background job of a script) stays ignored, as the user arranged.
  // `deliver` is called on the watch's thread with each signal's number; it
  // should not throw (what it throws is taken as not delivered). An empty
  // `deliver` delivers nothing: the signals wait for Stop. Make the watch on
  // the thread that runs the list, before that thread starts any other. When
  // the watch cannot be set up (no signalfd, no thread), it is inactive and
  // the signals keep their usual effects. Made while another watch is
  // active, it shares that one's signals, descriptor and thread: a signal
  // that the outer watch held undelivered is delivered to this one at once.
  explicit InterruptWatch(std::function<void(int)> deliver);
  // Stop(), unless done already.
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  bool Active() const { return active_; }

  // Ends the watch: no delivery after this returns. The outermost watch
  // stops its thread, takes any signal that arrived meanwhile but was not
  // delivered, and unblocks the signals (the earlier mask is restored);
  // returns the first signal that it did not deliver, or 0. A nested watch
  // hands the signals back to the outer one, which holds those that come
  // later; it returns 0.
  int Stop();

 private:
  static void* Main(void* self) noexcept;
  void Loop();
  // On the watch's thread: delivers `sig` to the innermost watch, or holds
  // it when that cannot be done.
  void Pass(int sig) noexcept ORVEL_EXCLUDES(mu_);

  std::function<void(int)> deliver_;
  InterruptWatch* outer_ = nullptr;  // the watch this one is nested in
  sigset_t watched_;
  sigset_t previousMask_;
  operating::UniqueFd signalFd_;
  operating::UniqueFd stopFd_;
  pthread_t thread_{};
  bool active_ = false;
  // The outermost watch's: where signals go, and the first one that went
  // nowhere.
  operating::Mutex mu_;
  InterruptWatch* inner_ ORVEL_GUARDED_BY(mu_) = nullptr;
  int held_ ORVEL_GUARDED_BY(mu_) = 0;
  // A nested watch's: the outer one's inner watch before this one.
  InterruptWatch* previousInner_ = nullptr;
};

}  // namespace orvel::cluster
