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
#pragma once

#include <pthread.h>
#include <signal.h>

#include <functional>

#include "operating/unique_fd.h"

namespace orvel::cluster {

class InterruptWatch {
 public:
  // Watches those of SIGINT, SIGTERM, SIGHUP and SIGQUIT whose disposition is
  // the default one: a signal that the tool was started ignoring (nohup, a
  // background job of a script) stays ignored, as the user arranged.
  // `deliver` is called on the watch's thread with each signal's number.
  // Make the watch on the thread that runs the list, before that thread
  // starts any other. When the watch cannot be set up (no signalfd, no
  // thread), it is inactive and the signals keep their usual effects.
  explicit InterruptWatch(std::function<void(int)> deliver);
  // Stop(), unless done already.
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  bool Active() const { return active_; }

  // Ends the watch: stops its thread (no delivery after this returns), takes
  // any signal that arrived meanwhile but was not delivered, and unblocks
  // the signals (the earlier mask is restored). Returns the first such late
  // signal, or 0.
  int Stop();

 private:
  static void* Main(void* self);
  void Loop();

  std::function<void(int)> deliver_;
  sigset_t watched_;
  sigset_t previousMask_;
  operating::UniqueFd signalFd_;
  operating::UniqueFd stopFd_;
  pthread_t thread_{};
  bool active_ = false;
};

}  // namespace orvel::cluster
