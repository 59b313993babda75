#include "cluster/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string_view>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "cluster/caller_state.h"
#include "mzlog/format.h"

extern char** environ;

namespace orvel::cluster {
namespace {

using operating::UniqueFd;

// A pipe end numbered 0, 1 or 2 (possible when the tool itself runs with a
// standard stream closed) would be overwritten by the child's own
// redirections before it is used, so it is moved above them.
int KeepAboveStdio(UniqueFd& fd) {
  if (fd.Get() > 2) return 0;
  int moved = ::fcntl(fd.Get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return errno;
  fd.Reset(moved);
  return 0;
}

int MakePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  readEnd.Reset(fds[0]);
  writeEnd.Reset(fds[1]);
  if (int rc = KeepAboveStdio(readEnd)) return rc;
  return KeepAboveStdio(writeEnd);
}

// The child's environment: the tool's own, with each of `extra`
// ("NAME=value") in place of the variable of that name. Points into environ
// and into `extra`, which outlive the spawn.
std::vector<char*> ChildEnvironment(const std::vector<std::string>& extra) {
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    const std::string_view name = entry.substr(0, entry.find('='));
    const bool replaced = std::any_of(extra.begin(), extra.end(), [&](const std::string& kv) {
      return std::string_view(kv).substr(0, kv.find('=')) == name;
    });
    if (!replaced) env.push_back(*e);
  }
  for (const std::string& kv : extra) env.push_back(const_cast<char*>(kv.c_str()));
  env.push_back(nullptr);
  return env;
}

pid_t WaitForChild(pid_t pid, int* status, int options = 0) {
  pid_t got;
  do {
    got = ::waitpid(pid, status, options);
  } while (got < 0 && errno == EINTR);
  return got;
}

// The wait status that waitpid would have given for what waitid reported.
int WaitStatusOf(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      return (info.si_status & 0xff) << 8;
    case CLD_KILLED:
      return info.si_status & 0x7f;
    case CLD_DUMPED:
      return (info.si_status & 0x7f) | WCOREFLAG;
    default:
      return 0xffff;  // neither exited nor killed: "exit status unknown"
  }
}

void SignalGroup(pid_t leader, int sig) {
  ::kill(-leader, sig);
  if (sig != SIGKILL && sig != SIGCONT) ::kill(-leader, SIGCONT);
}

// The leader is unreaped until the wait, so the group id is still its own.
void KillGroupAndReap(pid_t leader) {
  ::kill(-leader, SIGKILL);
  int status = 0;
  WaitForChild(leader, &status);
}

// What the child reads, in the memory that it shares with the worker that
// starts it until it execs.
struct ChildSetup {
  const char* path;
  char* const* argv;
  char* const* envp;
  int outFd;  // the pipes' write ends, above 2 and close-on-exec
  int errFd;
  const CallerState* caller;
  volatile int err;  // set by the child when it fails before or in exec
};

// Sets the soft limit on `resource` back to `soft` when it differs (the tool
// raised it for its own run); a hard limit lowered meanwhile caps it.
__attribute__((no_sanitize("address", "undefined"))) bool RestoreSoftLimit(int resource, rlim_t soft) {
  if (soft == RLIM_INFINITY) return true;
  rlimit limit;
  if (::getrlimit(resource, &limit) != 0) return false;
  if (limit.rlim_cur == soft) return true;
  limit.rlim_cur = soft < limit.rlim_max ? soft : limit.rlim_max;
  return ::setrlimit(resource, &limit) == 0;
}

// The child, from clone to exec: only system calls, on its own small stack
// in the worker's memory, with every signal blocked until just before exec.
// The sanitizers' bookkeeping belongs to the worker, whose memory this is.
__attribute__((no_sanitize("address", "undefined"))) int ChildMain(void* arg) {
  ChildSetup* setup = static_cast<ChildSetup*>(arg);
  const CallerState& caller = *setup->caller;
  // A handler of the tool's (the sanitizers have some) must never run in
  // here. The program gets the dispositions the caller gave the tool: what
  // the caller ignored stays ignored (nohup's SIGHUP; SIGCHLD too, which the
  // tool itself takes back), the rest is at the default action. SIGPIPE is
  // at the default action whatever the caller did, as posix_spawn leaves
  // it: ignored, it would change how the program's own pipelines end.
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    const bool ignored = (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN;
    const bool byDefaultNow = (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL;
    // Without a record of the caller's (the unit tests), what is ignored now
    // stays ignored.
    const bool wantIgnored =
        sig != SIGPIPE && (caller.Taken ? sigismember(&caller.Ignored, sig) == 1 : ignored);
    if (wantIgnored && !ignored) {
      ::sigaction(sig, &ignore, nullptr);
    } else if (!wantIgnored && !byDefaultNow) {
      ::sigaction(sig, &byDefault, nullptr);
    }
  }
  // A session of its own: no controlling terminal to ask on, and a process
  // group that the tool alone decides to signal.
  if (::setsid() < 0) goto fail;
  {
    const int in = ::open("/dev/null", O_RDONLY);
    if (in < 0) goto fail;
    if (in != 0) {
      if (::dup2(in, 0) < 0) goto fail;
      ::close(in);
    }
  }
  if (::dup2(setup->outFd, 1) < 0 || ::dup2(setup->errFd, 2) < 0) goto fail;
  // The soft limits the tool was started with, not those it raised for
  // itself: a program that gets 20000 descriptors where its user gave it
  // 1024 may fail on them (select() beyond FD_SETSIZE). After the
  // descriptors are in place, which a lower limit must not stop.
  if (!RestoreSoftLimit(RLIMIT_NOFILE, caller.OpenFiles) || !RestoreSoftLimit(RLIMIT_NPROC, caller.Processes)) {
    goto fail;
  }
  {
    // The caller's mask, not the tool's (which blocks the interrupting
    // signals while a run is watched); none without a record.
    sigset_t none;
    sigemptyset(&none);
    if (::sigprocmask(SIG_SETMASK, caller.Taken ? &caller.Mask : &none, nullptr) != 0) goto fail;
  }
  ::execve(setup->path, setup->argv, setup->envp);
fail:
  setup->err = errno;
  ::_exit(127);
}

// Starts `path` as posix_spawn does (a child that shares the worker's memory
// and runs while the worker waits, until it execs), but on a stack from the
// heap: posix_spawn maps a stack for every child and unmaps it again, two calls that each wait for the process's memory-map
// lock behind every other worker's, and held the starts of a thousand hosts
// back by about a third. Returns 0 and the child's pid, or the error number
// of the clone, of the child's set-up or of its exec (that child is reaped).
int SpawnChild(pid_t* pid, const char* path, char* const* argv, char* const* envp, int outFd, int errFd) {
  ChildSetup setup{path, argv, envp, outFd, errFd, &Caller(), 0};
  // The child's frames are a few system-call wrappers; 32 KiB, what
  // posix_spawn gives a child that searches no PATH, is a wide margin. On
  // the heap (reused from one spawn to the next), not on this thread's
  // stack, where it would push the calls below it that much deeper into the
  // worker's small stack, for thousands of workers to touch.
  constexpr std::size_t kChildStack = 32 * 1024;
  std::unique_ptr<char[]> stack(new (std::nothrow) char[kChildStack]);
  if (!stack) return ENOMEM;
  // Blocked from before the clone, so that no handler runs in the child
  // before it has reset them; the child sets its own mask before exec.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &previous);
  const pid_t child = ::clone(ChildMain, stack.get() + kChildStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &setup);
  const int cloneErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (child < 0) return cloneErr;
  if (setup.err != 0) {
    int status = 0;
    WaitForChild(child, &status);
    return setup.err;
  }
  *pid = child;
  return 0;
}

}  // namespace

void ChildGroup::Interrupt(int sig) {
  auto state = state_.Acquire();
  state->sig = sig;
  if (state->pid > 0) SignalGroup(state->pid, sig);
}

int ChildGroup::Interrupted() const { return state_.Acquire()->sig; }

pid_t ChildGroup::HeldLeader() const {
  auto state = state_.Acquire();
  return state->held ? state->pid : 0;
}

void ChildGroup::ReapHeldLeader() {
  auto state = state_.Acquire();
  if (!state->held) return;
  int status = 0;
  WaitForChild(state->pid, &status);
  state->pid = 0;
  state->held = false;
}

void ChildGroup::Attach(pid_t leader) {
  auto state = state_.Acquire();
  state->pid = leader;
  state->held = false;
  if (state->sig != 0) SignalGroup(leader, state->sig);
}

pid_t ChildGroup::ReapIfEnded(int* status, int* waitErr) {
  auto state = state_.Acquire();
  if (state->sig != 0) return 0;
  const pid_t got = WaitForChild(state->pid, status, WNOHANG);
  if (got < 0) *waitErr = errno;
  if (got != 0) state->pid = 0;
  return got;
}

int ChildGroup::ReapOrHold(int* status) {
  auto state = state_.Acquire();
  if (state->sig != 0) {
    // Cut short: the ended leader keeps the group's id reserved until the
    // thread that interrupted it is done with the group.
    state->held = true;
    return state->sig;
  }
  WaitForChild(state->pid, status);
  state->pid = 0;
  return 0;
}

void ChildGroup::Forget() { state_.Acquire()->pid = 0; }

void ChildGroup::KillAndReap() {
  auto state = state_.Acquire();
  if (state->pid <= 0) return;
  KillGroupAndReap(state->pid);
  state->pid = 0;
}

Expected<ChildProcess> ChildProcess::Start(const PreparedProcess& process, Output output, ChildGroup* group) {
  UniqueFd outRead, outWrite, errRead, errWrite;
  if (int rc = MakePipe(outRead, outWrite)) return Unexpected(Error("pipe: " + ErrnoText(rc), rc));
  if (output == Output::kSeparate) {
    if (int rc = MakePipe(errRead, errWrite)) return Unexpected(Error("pipe: " + ErrnoText(rc), rc));
  }
  const int errFd = output == Output::kSeparate ? errWrite.Get() : outWrite.Get();

  std::vector<char*> argv;
  argv.reserve(process.Args.size() + 1);
  for (const std::string& arg : process.Args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  std::vector<char*> env;
  if (!process.ExtraEnv.empty()) env = ChildEnvironment(process.ExtraEnv);

  pid_t pid = -1;
  if (int rc = SpawnChild(&pid, process.Path.c_str(), argv.data(), env.empty() ? environ : env.data(), outWrite.Get(),
                          errFd)) {
    return Unexpected(PathError("fork/exec", process.Path, rc));
  }
  if (group != nullptr) group->Attach(pid);
  // Only the child writes into the pipes: once it has them, the tool's ends
  // go, so that end of file arrives when the child (and whatever it started
  // that kept its outputs) is done.
  return ChildProcess(pid, std::move(outRead), std::move(errRead), group);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      group_(std::exchange(other.group_, nullptr)),
      interruptedBy_(other.interruptedBy_) {}

ChildProcess::~ChildProcess() { KillAndReap(); }

void ChildProcess::KillAndReap() {
  out_.Reset();
  err_.Reset();
  if (pid_ <= 0) return;
  if (group_ != nullptr) {
    group_->KillAndReap();
  } else {
    KillGroupAndReap(pid_);
  }
  pid_ = -1;
}

void ChildProcess::Drain(StreamCapture& out, StreamCapture& err, int abandonFd, MaybeError& failure) {
  UniqueFd* fds[2] = {&out_, &err_};
  StreamCapture* sinks[2] = {&out, &err};
  bool abandoned = false;
  // Consecutive polls that failed for a reason that may pass (memory short
  // for the kernel's poll table, a signal): the next try waits 1 ms, then
  // twice as long each time up to 128 ms, under half a second in all.
  constexpr int kPollTries = 10;
  int pollFailures = 0;
  for (;;) {
    pollfd polls[3];
    int which[3];
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i) {
      if (!fds[i]->Valid()) continue;
      polls[n] = {fds[i]->Get(), POLLIN, 0};
      which[n++] = i;
    }
    if (n == 0) return;
    // Once abandoned, only what the pipes already hold is read.
    if (abandonFd >= 0 && !abandoned) {
      polls[n] = {abandonFd, POLLIN, 0};
      which[n++] = -1;
    }
    const int ready = ::poll(polls, n, abandoned ? 0 : -1);
    if (ready < 0) {
      const int pollErr = errno;
      const bool passing = pollErr == EINTR || pollErr == ENOMEM || pollErr == EAGAIN;
      if (passing && ++pollFailures < kPollTries) {
        if (pollErr != EINTR) {
          const long ms = 1L << std::min(pollFailures - 1, 7);
          timespec pause{0, ms * 1000000L};
          while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
          }
        }
        continue;
      }
      failure = Error("poll: " + ErrnoText(pollErr), pollErr);
      return;
    }
    pollFailures = 0;
    if (ready == 0) {  // abandoned and nothing left to read
      out_.Reset();
      err_.Reset();
      return;
    }
    for (nfds_t k = 0; k < n; ++k) {
      if (polls[k].revents == 0) continue;
      if (which[k] < 0) {
        abandoned = true;
        continue;
      }
      UniqueFd& fd = *fds[which[k]];
      // The capture reads what the pipe holds straight into pieces of that
      // size, or drops it once its bounds are reached: either way the pipe
      // is emptied, so the child never waits on it.
      const ssize_t got = sinks[which[k]]->ReadOnce(fd.Get());
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) fd.Reset();
    }
  }
}

MaybeError ChildProcess::Reap() {
  int status = 0;
  if (group_ == nullptr) {
    const pid_t got = WaitForChild(pid_, &status);
    const int waitErr = errno;
    pid_ = -1;
    if (got < 0) return Error("wait: " + ErrnoText(waitErr), waitErr);
    return WaitStatusError(status);
  }
  // Usually the child has ended by the time its pipes are closed: the group
  // reaps it at once.
  int waitErr = 0;
  if (const pid_t got = group_->ReapIfEnded(&status, &waitErr); got != 0) {
    pid_ = -1;
    if (got < 0) return Error("wait: " + ErrnoText(waitErr), waitErr);
    return WaitStatusError(status);
  }
  // Still running (its outputs closed early), or interrupted: wait for its
  // end without reaping it, since the group may have to be signalled
  // meanwhile.
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    waitErr = errno;
    group_->Forget();
    pid_ = -1;
    return Error("wait: " + ErrnoText(waitErr), waitErr);
  }
  pid_ = -1;
  if (const int sig = group_->ReapOrHold(&status)) {
    interruptedBy_ = sig;
    return WaitStatusError(WaitStatusOf(info));
  }
  return WaitStatusError(status);
}

MaybeError ChildProcess::Finish(std::string& out, std::string& err, int abandonFd) {
  StreamCapture outCapture, errCapture;
  MaybeError result = Finish(outCapture, errCapture, abandonFd);
  outCapture.MoveInto(out);
  errCapture.MoveInto(err);
  return result;
}

MaybeError ChildProcess::Finish(StreamCapture& out, StreamCapture& err, int abandonFd) {
  MaybeError failure;
  Drain(out, err, abandonFd, failure);
  if (failure) {
    KillAndReap();
    toolFailed_ = true;
    return failure;
  }
  MaybeError result = Reap();
  if (const int readErr = out.ReadError() != 0 ? out.ReadError() : err.ReadError()) {
    toolFailed_ = true;
    return Error("read: " + ErrnoText(readErr), readErr);
  }
  return result;
}

MaybeError WaitStatusError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return std::nullopt;
    return Error(mzlog::Sprintf("exit status %d", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + SignalDescription(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return Error(text);
  }
  return Error(mzlog::Sprintf("exit status unknown (wait status %d)", status));
}

std::string SignalDescription(int sig) {
  // sigdescr_np reads a constant table: safe from any worker thread, unlike
  // strsignal's buffer for unknown numbers.
  const char* descr = ::sigdescr_np(sig);
  if (descr == nullptr) return mzlog::Sprintf("signal %d", sig);
  std::string text = descr;
  // "Killed" reads "killed", but an abbreviation keeps its capitals ("CPU
  // time limit exceeded", "I/O possible").
  const bool abbreviation = text.size() > 1 && !std::islower(static_cast<unsigned char>(text[1]));
  if (!text.empty() && !abbreviation) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace orvel::cluster
