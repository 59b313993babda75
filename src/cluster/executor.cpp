#include "cluster/executor.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <new>
#include <optional>

#include "cluster/child_process.h"
#include "cluster/completion_queue.h"
#include "cluster/interrupt_watch.h"
#include "cluster/status_line.h"
#include "mzlog/format.h"
#include "mzlog/logger.h"
#include "operating/sanitizers.h"
#include "operating/unique_fd.h"

namespace orvel::cluster {
namespace {

using operating::UniqueFd;

// A worker only starts one process, drains two pipes through a small buffer
// and builds an error value, so a small stack is enough; with thousands of
// hosts the default 8 MiB would be reserved thousands of times. The
// sanitizers need far more stack per frame.
#if defined(ORVEL_ASAN) || defined(ORVEL_TSAN)
constexpr std::size_t kWorkerStackSize = 1024 * 1024;
#else
constexpr std::size_t kWorkerStackSize = 64 * 1024;
#endif

// What the thread that runs the list shares with one worker. The worker
// writes only its own command; the group is shared under its own lock.
struct Slot {
  ShellCommand* command = nullptr;
  std::size_t index = 0;
  CompletionQueue* queue = nullptr;
  ChildGroup group;
  int abandonFd = -1;  // readable once the run gives up waiting for outputs
  bool combined = false;
  OutputBudget* budget = nullptr;
  PiecePool* pool = nullptr;
  std::size_t streamLimit = kDefaultStreamLimit;
  int dropFd = -1;  // /dev/null, where dropped bytes go
  // What the worker kept and dropped of each stream (set by the worker,
  // read after it has been joined).
  std::uint64_t keptOut = 0, droppedOut = 0, keptErr = 0, droppedErr = 0;
  bool shortOut = false, shortErr = false;  // memory ran short for the stream
  // The tool's own run of the command failed (an exception in the worker,
  // memory short above all): set before the worker tries to record why, so
  // that the command counts as failed even when recording it fails too.
  bool runFailed = false;
  pthread_t thread{};
  bool started = false;
};

// A command that ran no process: its error is also its standard error, so
// that its report entry (made from the captured outputs) says why. With
// both outputs in one text, that text is left empty.
void FailUnrun(ShellCommand& command, Error error, bool combined) {
  command.Stdout.clear();
  command.Stderr.clear();
  if (!combined) command.Stderr = error.Text();
  command.Error = std::move(error);
}

// Sets the command's error without letting an exception out: a worker has
// no one to hand it to. Out of memory even for the error, the command keeps
// what it has; the slot's mark makes it a failure all the same, and the run
// records the cause once the workers are gone (RecordLostFailures).
void SetFailure(Slot& slot, const char* what) noexcept {
  slot.runFailed = true;
  ShellCommand& command = *slot.command;
  try {
    FailUnrun(command, Error(std::string("run: ") + what), slot.combined);
  } catch (...) {
    try {
      command.Error = Error("run failed");
    } catch (...) {
    }
  }
}

// For each command whose run failed in the tool: an error and, in its own
// standard error, a cause for its entry, where its worker had no memory left
// to record them. Runs on the thread that ran the list, after every worker
// has been joined; an allocation that fails here leaves the run as an
// exception, never as a host that seems to have succeeded.
void RecordLostFailures(std::span<Slot> slots) {
  for (Slot& slot : slots) {
    if (!slot.runFailed) continue;
    ShellCommand& command = *slot.command;
    if (!command.Error) command.Error = Error("run: cannot allocate memory");
    if (!slot.combined && command.Stderr.empty()) command.Stderr = command.Error->Text();
  }
}

void RunOne(Slot& slot) noexcept {
  ShellCommand& command = *slot.command;
  try {
    if (command.Command.Err) {
      // Refused for its host, or its program not found when it was prepared.
      FailUnrun(command, *command.Command.Err, slot.combined);
      return;
    }
    if (slot.group.Interrupted() != 0) {
      FailUnrun(command, Error("not started: interrupted"), slot.combined);
      return;
    }
    Expected<ChildProcess> child = ChildProcess::Start(
        command.Command, slot.combined ? ChildProcess::Output::kCombined : ChildProcess::Output::kSeparate,
        &slot.group);
    if (!child) {
      // No pipe (too many open files), no process (too many processes, an
      // argument list too long, a program that cannot be executed).
      FailUnrun(command, std::move(child.error()), slot.combined);
      return;
    }
    StreamCapture out(slot.streamLimit, slot.budget, slot.dropFd, slot.pool);
    StreamCapture err(slot.streamLimit, slot.budget, slot.dropFd, slot.pool);
    MaybeError result = child->Finish(out, err, slot.abandonFd);
    command.Stdout.clear();
    command.Stderr.clear();
    // Putting a text together may keep less than was read, when memory is
    // short: the counts are taken after it.
    out.MoveInto(command.Stdout);
    err.MoveInto(command.Stderr);
    slot.keptOut = out.Kept();
    slot.droppedOut = out.Dropped();
    slot.shortOut = out.MemoryShort();
    slot.keptErr = err.Kept();
    slot.droppedErr = err.Dropped();
    slot.shortErr = err.MemoryShort();
    if (const int sig = child->InterruptedBy()) {
      // Whatever the process made of the signal (ssh, for one, exits 255),
      // its run was cut short.
      result = Error("signal: " + SignalDescription(sig));
      if (command.Stderr.empty() && !slot.combined) command.Stderr = result->Text();
    } else if (result && !slot.combined && (child->ToolFailed() || result->Errno() != 0)) {
      // A call of the tool's own failed (poll, read, the wait for the
      // process): the host's output is not whole or its result unknown. The
      // entry made from the standard error names that first, as for a
      // command that could not start, and what the host wrote there follows.
      std::string text = result->Text();
      if (!command.Stderr.empty()) {
        text += '\n';
        text += command.Stderr;
      }
      command.Stderr = std::move(text);
    }
    command.Error = std::move(result);
  } catch (const std::exception& e) {
    SetFailure(slot, e.what());
  } catch (...) {
    SetFailure(slot, "unknown failure");
  }
}

extern "C" void* WorkerMain(void* arg) {
  Slot& slot = *static_cast<Slot*>(arg);
  // A descriptor table of the worker's own: its pipes then exist nowhere
  // else, so no other worker's child can inherit them even for an instant,
  // the table that each spawn copies (and each child closes again at exec)
  // holds only the tool's few descriptors and this command's pipes instead
  // of two for every running command, and the per-table open-file limit
  // applies to one command at a time. The table goes when the worker ends.
  // Measured (bench/fanout.sh, stand-in hosts sleeping 0.5 s, against the
  // floor of the same run, two runs each): with it 0.80 x the floor at
  // 1,000 hosts and 0.55 x at 10,000, without it 0.93 x and 0.88 x, the
  // copies costing the tool 6.7 s of its own CPU at 10,000 against 3.7 s.
  // (Over real ssh at 100 hosts the two end within 1 %: the tables are
  // small there.)
  // Where the call is not allowed (a restrictive seccomp filter) the worker
  // shares the process's table, which close-on-exec pipes keep safe too.
  // ThreadSanitizer keeps one record per descriptor number for the whole
  // process, so two tables handing out the same number would look to it
  // like a race on that descriptor: under it the workers run in that shared
  // form.
#if !defined(ORVEL_TSAN)
  ::unshare(CLONE_FILES);
#endif
  RunOne(slot);
  slot.queue->Post(slot.index);
  return nullptr;
}

// Whether a process other than a zombie belongs to one of the process groups
// `groups`, from the process table; true when the table cannot be read, so
// that the caller keeps to its deadline rather than giving up early.
bool AnyGroupMemberAlive(const std::vector<pid_t>& groups) {
  if (groups.empty()) return false;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return true;
  bool alive = false;
  char path[300];
  char buf[512];
  while (!alive) {
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    std::snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // gone meanwhile
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    // "pid (comm) state ppid pgrp ...": comm may hold anything, ")" too.
    const char* close = std::strrchr(buf, ')');
    if (close == nullptr) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (state == 'Z' || state == 'X') continue;
    for (pid_t group : groups) {
      if (pgrp == group) alive = true;
    }
  }
  ::closedir(dir);
  return alive;
}

std::string Label(const ShellCommand& command) {
  if (!command.Host.empty() || command.Content == -2) return command.Host;
  return mzlog::Sprintf("content %d", command.Content);
}

// Ends a run early: what the thread that runs the list does after a signal.
class Interruption {
 public:
  using Clock = std::chrono::steady_clock;

  Interruption(std::span<Slot> slots, int abandonFd, std::chrono::milliseconds grace)
      : slots_(slots), abandonFd_(abandonFd), grace_(grace) {}

  int Signal() const { return signal_; }
  bool Killed() const { return killed_; }
  Clock::time_point KillAt() const { return killAt_; }

  // The first signal sends SIGTERM to every group and sets the deadline for
  // SIGKILL; a further one moves that deadline to now.
  void OnSignal(int sig) {
    if (signal_ == 0) {
      signal_ = sig;
      for (Slot& slot : slots_) slot.group.Interrupt(SIGTERM);
      killAt_ = Clock::now() + grace_;
    } else if (!killed_) {
      killAt_ = Clock::now();
    }
  }

  // SIGKILL to every group whose leader is still unreaped, and the workers
  // stop waiting for outputs that a process outside its group may hold.
  void KillIfDue() {
    if (signal_ == 0 || killed_ || Clock::now() < killAt_) return;
    killed_ = true;
    for (Slot& slot : slots_) slot.group.Interrupt(SIGKILL);
    if (abandonFd_ >= 0) {
      const std::uint64_t one = 1;
      while (::write(abandonFd_, &one, sizeof one) < 0 && errno == EINTR) {
      }
    }
  }

  // Into `groups`, which must have room for every slot: this runs while
  // workers still use the slots, where nothing may throw.
  void HeldGroups(std::vector<pid_t>& groups) const {
    groups.clear();
    for (const Slot& slot : slots_) {
      if (groups.size() == groups.capacity()) break;
      if (const pid_t leader = slot.group.HeldLeader()) groups.push_back(leader);
    }
  }

 private:
  std::span<Slot> slots_;
  int abandonFd_;
  std::chrono::milliseconds grace_;
  int signal_ = 0;
  bool killed_ = false;
  Clock::time_point killAt_ = Clock::time_point::max();
};

rlim_t MaxOpenFiles() {
  std::ifstream in("/proc/sys/fs/nr_open");
  rlim_t value = 0;
  if (in >> value) return value;
  return 1024 * 1024;
}

}  // namespace

RemoteOutput NewRemoteOutput(Scope scope, std::int64_t numErrors, std::span<ShellCommand> commands) {
  RemoteOutput output;
  output.Scope = scope;
  output.NumErrors = numErrors;
  output.Commands = commands;
  output.FailedCommands.reserve(numErrors > 0 ? static_cast<std::size_t>(numErrors) : 0);
  for (ShellCommand& command : commands) {
    if (command.Error) output.FailedCommands.push_back(&command);
  }
  return output;
}

ParallelRunResult RunCommands(std::span<ShellCommand> commands, const ParallelRunOptions& options) {
  using Clock = std::chrono::steady_clock;
  ParallelRunResult result;
  if (commands.empty()) return result;
  const Clock::time_point begin = Clock::now();
  CompletionQueue queue;
  std::vector<Slot> slots(commands.size());
  // Every descriptor that the workers use exists before they start, so that
  // it is in each worker's own table too.
  UniqueFd abandon(::eventfd(0, EFD_CLOEXEC));
  // Where the bytes past a stream's bounds go (spliced, never copied); when
  // it cannot be opened they are read into a small buffer instead.
  UniqueFd devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  const std::size_t streams = commands.size() * (options.CombinedOutput ? 1 : 2);
  // Under a limit on the address space, what the workers need besides the
  // outputs: a stack and its guard page each, and a child's stack and
  // argument vectors for a moment, with a margin for the tool itself.
  const std::uint64_t workerNeeds =
      commands.size() * (std::uint64_t{kWorkerStackSize} + 128 * 1024) + (std::uint64_t{16} << 20);
  bool lowered = false;
  const OutputLimits limits = FitAddressSpace(options.Limits, workerNeeds, &lowered);
  if (lowered) result.LoweredLimits = limits;
  OutputBudget budget = OutputBudget::ForRun(limits, streams);
  PiecePool pool(PiecePool::SizeFor(budget.SharedLeft(), budget.Reserve(), streams));
  // The status line's names are copied before any worker starts: from then
  // on an element is read only once its index has arrived.
  std::optional<StatusLine> status;
  if (options.StatusFd >= 0 && ::isatty(options.StatusFd) == 1) {
    std::vector<std::string> labels;
    labels.reserve(commands.size());
    for (const ShellCommand& command : commands) labels.push_back(Label(command));
    status.emplace(options.StatusFd, std::move(labels));
  }
  // The held groups after an interrupt are listed while workers still run,
  // where an allocation that fails could not be let out.
  std::vector<pid_t> held;
  held.reserve(commands.size());
  // Before the first thread: the workers inherit the blocked signals.
  InterruptWatch watch([&queue](int sig) { queue.Interrupt(sig); });

  pthread_attr_t attr;
  const bool attrReady = pthread_attr_init(&attr) == 0;
  if (attrReady) pthread_attr_setstacksize(&attr, kWorkerStackSize);
  std::size_t started = 0;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    Slot& slot = slots[i];
    slot.command = &commands[i];
    slot.index = i;
    slot.queue = &queue;
    slot.abandonFd = abandon.Get();
    slot.combined = options.CombinedOutput;
    slot.budget = &budget;
    slot.pool = &pool;
    slot.streamLimit = limits.StreamLimit;
    slot.dropFd = devNull.Get();
    const int rc = pthread_create(&slot.thread, attrReady ? &attr : nullptr, WorkerMain, &slot);
    if (rc == 0) {
      slot.started = true;
      ++started;
    } else {
      // Out of threads (or memory for a stack): this command fails with the
      // system's error, the others run.
      try {
        FailUnrun(commands[i], Error("start worker thread: " + ErrnoText(rc), rc), options.CombinedOutput);
      } catch (...) {
        SetFailure(slot, "start worker thread");
      }
    }
  }
  if (attrReady) pthread_attr_destroy(&attr);

  std::int64_t numErrors = 0;
  std::exception_ptr failure;
  // Nothing below may leave before every worker has been joined: they use
  // `slots` and `queue`. A failure is kept and handed on afterwards.
  auto guarded = [&failure](auto&& step) {
    if (failure) return;
    try {
      step();
    } catch (...) {
      failure = std::current_exception();
    }
  };
  const bool showStatus = status && status->Enabled();
  Clock::time_point nextStatus = showStatus ? begin + options.StatusDelay : Clock::time_point::max();
  Interruption interruption(slots, abandon.Get(), options.KillGrace);

  auto finished = [&](std::size_t i) {
    if (commands[i].Error || slots[i].runFailed) ++numErrors;
    if (showStatus) status->Finished(i);
    if (!options.Observer.Finished) return;
    guarded([&] { options.Observer.Finished(i); });
  };
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (!slots[i].started) finished(i);
  }
  std::size_t remaining = started;
  while (remaining > 0) {
    Clock::time_point deadline = nextStatus;
    if (interruption.Signal() != 0 && !interruption.Killed()) deadline = std::min(deadline, interruption.KillAt());
    const CompletionQueue::Taken taken = queue.TakeUntil(deadline);
    if (taken.Signal != 0) interruption.OnSignal(taken.Signal);
    if (taken.Index) {
      --remaining;
      finished(*taken.Index);
    }
    interruption.KillIfDue();
    if (showStatus && remaining > 0 && Clock::now() >= nextStatus) {
      guarded([&] { status->Refresh(); });
      nextStatus = Clock::now() + options.StatusPeriod;
    }
  }
  if (showStatus) status->Erase();

  if (interruption.Signal() != 0) {
    // Every leader has ended, but a group may still have members (started
    // in the background, or slower to act on SIGTERM): they get the rest of
    // the grace period, then SIGKILL. Only then are the leaders reaped,
    // which frees the groups' ids.
    interruption.HeldGroups(held);
    constexpr auto kScanPeriod = std::chrono::milliseconds(50);
    // A killed process may take a moment to leave; bounded, so that one
    // that cannot (stuck in the kernel) does not keep the tool.
    constexpr auto kAfterKill = std::chrono::seconds(2);
    Clock::time_point giveUp = Clock::time_point::max();
    while (AnyGroupMemberAlive(held)) {
      if (interruption.Killed()) {
        if (giveUp == Clock::time_point::max()) giveUp = Clock::now() + kAfterKill;
        if (Clock::now() >= giveUp) break;
      }
      const Clock::time_point wake = interruption.Killed()
                                         ? Clock::now() + kScanPeriod
                                         : std::min(Clock::now() + kScanPeriod, interruption.KillAt());
      const CompletionQueue::Taken taken = queue.TakeUntil(wake);
      if (taken.Signal != 0) interruption.OnSignal(taken.Signal);
      interruption.KillIfDue();
    }
    for (Slot& slot : slots) slot.group.ReapHeldLeader();
  }

  for (Slot& slot : slots) {
    if (slot.started) pthread_join(slot.thread, nullptr);
  }
  int late = watch.Stop();
  // A signal that the watch passed on after the last index is still queued.
  for (;;) {
    const CompletionQueue::Taken taken = queue.TakeUntil(Clock::now());
    if (taken.Signal == 0) break;
    if (late == 0) late = taken.Signal;
  }
  if (failure) std::rethrow_exception(failure);
  RecordLostFailures(slots);
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const Slot& slot = slots[i];
    using Stream = DroppedOutput::Stream;
    if (slot.droppedOut > 0) {
      result.Dropped.push_back({i, options.CombinedOutput ? Stream::kCombined : Stream::kStdout, slot.keptOut,
                                slot.droppedOut, slot.shortOut});
    }
    if (slot.droppedErr > 0) {
      result.Dropped.push_back({i, Stream::kStderr, slot.keptErr, slot.droppedErr, slot.shortErr});
    }
  }
  result.NumErrors = numErrors;
  // A signal that came once every command had ended cut nothing short, but
  // it still asked the tool to stop.
  result.InterruptSignal = interruption.Signal() != 0 ? interruption.Signal() : late;
  return result;
}

std::int64_t RunInParallel(std::span<ShellCommand> commands, const RunObserver& observer) {
  ParallelRunOptions options;
  options.Observer = observer;
  return RunCommands(commands, options).NumErrors;
}

std::string DroppedOutputText(const ShellCommand& command, const DroppedOutput& dropped) {
  std::string label = Label(command);
  if (label.empty()) label = "local command";
  const char* stream = dropped.Which == DroppedOutput::Stream::kStdout   ? "standard output"
                       : dropped.Which == DroppedOutput::Stream::kStderr ? "standard error"
                                                                         : "output";
  return mzlog::Sprintf("%s: %d bytes of %s dropped after the first %d%s", label, dropped.Dropped, stream,
                        dropped.Kept, dropped.MemoryShort ? " (memory ran short)" : "");
}

std::string LoweredLimitsText(const OutputLimits& limits) {
  return mzlog::Sprintf("output bounds lowered to fit the address-space limit: %d bytes per stream, %d per run",
                        limits.StreamLimit, limits.RunBudget);
}

namespace {

// On the thread that ran the list, once every worker is done.
void LogDropped(std::span<const ShellCommand> commands, const ParallelRunResult& run) {
  if (run.LoweredLimits) mzlog::Verbose("%s", LoweredLimitsText(*run.LoweredLimits));
  for (const DroppedOutput& dropped : run.Dropped) {
    mzlog::Verbose("%s", DroppedOutputText(commands[dropped.Index], dropped));
  }
}

}  // namespace

RemoteOutput MZDBExecutor::ExecuteClusterCommand(Scope scope, std::vector<ShellCommand>& commandList) {
  RaiseOpenFileLimit();
  RaiseProcessLimit();
  const ParallelRunResult run = RunCommands(commandList);
  LogDropped(commandList, run);
  RemoteOutput output = NewRemoteOutput(scope, run.NumErrors, commandList);
  output.InterruptSignal = run.InterruptSignal;
  return output;
}

LocalOutput MZDBExecutor::ExecuteLocalCommand(const std::string& commandStr) {
  // Through the same run as a list, so that an interrupt ends it the same
  // way; one command needs no status line.
  std::vector<ShellCommand> one{NewShellCommand(0, -2, "", {"bash", "-c", commandStr})};
  ParallelRunOptions options;
  options.CombinedOutput = true;
  options.StatusFd = -1;
  const ParallelRunResult run = RunCommands(one, options);
  LogDropped(one, run);
  LocalOutput result;
  result.Output = std::move(one[0].Stdout);
  result.Error = std::move(one[0].Error);
  result.InterruptSignal = run.InterruptSignal;
  return result;
}

void RaiseOpenFileLimit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? MaxOpenFiles() : limit.rlim_max;
  if (raised.rlim_cur > limit.rlim_cur) setrlimit(RLIMIT_NOFILE, &raised);
}

void RaiseProcessLimit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NPROC, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NPROC, &raised);
}

}  // namespace orvel::cluster
