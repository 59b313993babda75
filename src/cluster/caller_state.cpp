/*
 * Copies the process's signal dispositions, mask and soft limits into one static record, then
 * resets SIGCHLD and the mask. The copy must come first, or the record would hold the tool's own
 * changes.
 */
#include "cluster/caller_state.h"

#include <pthread.h>

namespace orvel::cluster {
namespace {

CallerState& Record() {
  // Filled on the main thread before any other thread exists, then only
  // read; trivially destructible, so nothing runs at exit.
  static CallerState state;
  return state;
}

rlim_t SoftLimit(int resource) {
  rlimit limit;
  if (::getrlimit(resource, &limit) != 0) return RLIM_INFINITY;
  return limit.rlim_cur;
}

}  // namespace

void TakeOverCallerState() {
  CallerState& state = Record();
  if (!state.Taken) {
    sigemptyset(&state.Ignored);
    for (int sig = 1; sig < NSIG; ++sig) {
      struct sigaction current {};
      // With a null new action this only queries; a number the system refuses is skipped and so
      // never counts as ignored.
      if (::sigaction(sig, nullptr, &current) != 0) continue;
      // The handler shares storage with sa_sigaction, so it is compared only without SA_SIGINFO.
      if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN) sigaddset(&state.Ignored, sig);
    }
    sigemptyset(&state.Mask);
    (void)::pthread_sigmask(SIG_SETMASK, nullptr, &state.Mask);
    state.OpenFiles = SoftLimit(RLIMIT_NOFILE);
    state.Processes = SoftLimit(RLIMIT_NPROC);
    state.Taken = true;
  }
  // SIGCHLD stays in the recorded set, so children can still be given it ignored.
  if (sigismember(&state.Ignored, SIGCHLD) == 1) {
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    (void)::sigaction(SIGCHLD, &byDefault, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  (void)::pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

const CallerState& Caller() { return Record(); }

}  // namespace orvel::cluster
