// What the tool was started with and changes for its own work: the signals
// the caller left ignored, the caller's signal mask and the soft limits on
// open files and processes. Recorded once at start-up, so that every command
// the tool starts gets the caller's state back, as if the administrator's
// shell had started it, whatever the tool did with its own.
#pragma once

#include <signal.h>
#include <sys/resource.h>

namespace orvel::cluster {

struct CallerState {
  // False until TakeOverCallerState has run (the unit tests): children then
  // keep the ignored signals of the moment, get no signal blocked and the
  // tool's own limits.
  bool Taken = false;
  sigset_t Ignored;  // the signals whose disposition was SIG_IGN
  sigset_t Mask;     // the signal mask of the thread that started the tool
  // The soft limits; RLIM_INFINITY also stands for one that could not be read,
  // which the child then leaves as it finds it.
  rlim_t OpenFiles = RLIM_INFINITY;
  rlim_t Processes = RLIM_INFINITY;
};

// Records the caller's state (the first call only), then takes over what the
// tool relies on:
// - SIGCHLD back at its default action: ignored (a parent that lets the
//   system reap its children passes that on across exec), the system would
//   reap every host's process itself and each wait for one would fail;
// - no signal blocked: the interrupting signals (InterruptWatch), the
//   faults of the tool's own and the sanitizers' signals must reach it.
// Signals the caller ignored otherwise stay ignored (nohup's SIGHUP, a
// background job's SIGINT and SIGQUIT). Call on the main thread before any
// other thread exists and before the tool changes any of these itself.
void TakeOverCallerState();

// The record, never destroyed; Taken is false before TakeOverCallerState.
const CallerState& Caller();

}  // namespace orvel::cluster
