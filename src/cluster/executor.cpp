#include "cluster/executor.h"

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
#include "cluster/interruption.h"
#include "cluster/status_line.h"
#include "mzlog/format.h"
#include "mzlog/logger.h"
#include "operating/unique_fd.h"

namespace orvel::cluster {
namespace {

using operating::UniqueFd;

// A worker only starts one process, drains two pipes through a small buffer
// and builds an error value, so a small stack is enough; with thousands of
// hosts the default 8 MiB would be reserved thousands of times. The
// sanitizers need far more stack per frame.
#if defined(__SANITIZE_ADDRESS__)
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
  ChildGroup* group = nullptr;  // the run's, shared with the run's thread
  int abandonFd = -1;           // readable once the run gives up waiting for outputs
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
    if (slot.group->Interrupted() != 0) {
      FailUnrun(command, Error("not started: interrupted"), slot.combined);
      return;
    }
    Expected<ChildProcess> child = ChildProcess::Start(
        command.Command, slot.combined ? ChildProcess::Output::kCombined : ChildProcess::Output::kSeparate, slot.group);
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
  // Where the call is not allowed (a restrictive seccomp filter) the worker
  // shares the process's table, which close-on-exec pipes keep safe too.
  ::unshare(CLONE_FILES);
  RunOne(slot);
  slot.queue->Post(slot.index);
  return nullptr;
}

std::string Label(const ShellCommand& command) {
  if (!command.Host.empty() || command.Content == -2) return command.Host;
  return mzlog::Sprintf("content %d", command.Content);
}

// One run of a list, phase by phase: RunCommands calls each phase once, in
// the order declared. From the first worker's start until JoinAndGather has
// joined them all, the workers use the slots, the groups and the queue, so
// no phase lets anything out meanwhile: a failure is kept and handed on once
// they are joined, and what the phases need after an interrupt is reserved
// beforehand.
class ParallelRun {
 public:
  using Clock = std::chrono::steady_clock;

  // Everything the workers use, made before the first starts: the slots, the
  // descriptors (so that they are in each worker's own table too), the output
  // bounds, the status line's names (from then on an element is read only
  // once its index has arrived), the room for the held groups, and the
  // interrupt watch (the workers inherit the blocked signals).
  ParallelRun(std::span<ShellCommand> commands, const ParallelRunOptions& options);
  ParallelRun(const ParallelRun&) = delete;
  ParallelRun& operator=(const ParallelRun&) = delete;

  // Starts one worker per command. A command whose worker thread cannot be
  // started fails with the system's error; the others run.
  void StartWorkers();
  // Takes each started worker's index from the queue as it comes, and counts
  // each command as it finishes (those never started first), for the status
  // line and the observer; meanwhile acts on the signals passed on
  // (Interruption) and refreshes the status line, which it erases at the end.
  // Returns once every started worker has posted its index.
  void CollectIndices();
  // After an interrupt: the groups' members that outlive their leaders are
  // given the rest of the grace and then killed, and the held leaders reaped
  // (Interruption::EndGroups). Nothing without one.
  void EndAfterInterrupt();
  // Joins every worker and stops the watch, taking a signal that came after
  // the last index; then hands on a failure kept meanwhile, records the
  // failures a worker could not (RecordLostFailures) and returns the result.
  ParallelRunResult JoinAndGather();

 private:
  // The bounds in `options`, lowered to fit a limit on the address space
  // beside what `commands` workers need (recorded in `result`).
  static OutputLimits FitLimits(std::size_t commands, const OutputLimits& options, ParallelRunResult& result);
  // Counts the command at `i` as finished.
  void Finished(std::size_t i);
  // Runs `step` unless a failure is kept already; keeps what it throws.
  template <class F>
  void Guarded(F&& step) {
    if (failure_) return;
    try {
      step();
    } catch (...) {
      failure_ = std::current_exception();
    }
  }

  std::span<ShellCommand> commands_;
  const ParallelRunOptions& options_;
  const Clock::time_point begin_ = Clock::now();
  ParallelRunResult result_;
  CompletionQueue queue_;
  std::vector<ChildGroup> groups_;
  std::vector<Slot> slots_;
  UniqueFd abandon_;  // readable once the run gives up waiting for outputs
  UniqueFd devNull_;
  std::size_t streams_;
  OutputLimits limits_;
  OutputBudget budget_;
  PiecePool pool_;
  Interruption interruption_;
  std::optional<StatusLine> status_;
  bool showStatus_ = false;
  std::vector<pid_t> held_;              // the held groups after an interrupt (EndGroups)
  std::optional<InterruptWatch> watch_;  // made last, before the first worker
  std::size_t started_ = 0;
  std::int64_t numErrors_ = 0;
  std::exception_ptr failure_;
};

ParallelRun::ParallelRun(std::span<ShellCommand> commands, const ParallelRunOptions& options)
    : commands_(commands),
      options_(options),
      groups_(commands.size()),
      slots_(commands.size()),
      abandon_(::eventfd(0, EFD_CLOEXEC)),
      // Where the bytes past a stream's bounds go (spliced, never copied);
      // when it cannot be opened they are read into a small buffer instead.
      devNull_(::open("/dev/null", O_WRONLY | O_CLOEXEC)),
      streams_(commands.size() * (options.CombinedOutput ? 1 : 2)),
      limits_(FitLimits(commands.size(), options.Limits, result_)),
      budget_(OutputBudget::ForRun(limits_, streams_)),
      pool_(PiecePool::SizeFor(budget_.SharedLeft(), budget_.Reserve(), streams_)),
      interruption_(groups_, abandon_.Get(), options.KillGrace) {
  if (options.StatusFd >= 0 && ::isatty(options.StatusFd) == 1) {
    std::vector<std::string> labels;
    labels.reserve(commands.size());
    for (const ShellCommand& command : commands) labels.push_back(Label(command));
    status_.emplace(options.StatusFd, std::move(labels));
  }
  showStatus_ = status_ && status_->Enabled();
  held_.reserve(commands.size());
  watch_.emplace([this](int sig) { queue_.Interrupt(sig); });
}

OutputLimits ParallelRun::FitLimits(std::size_t commands, const OutputLimits& options, ParallelRunResult& result) {
  // Besides the outputs: a stack and its guard page for each worker, and a
  // child's stack and argument vectors for a moment, with a margin for the
  // tool itself.
  const std::uint64_t workerNeeds =
      commands * (std::uint64_t{kWorkerStackSize} + 128 * 1024) + (std::uint64_t{16} << 20);
  bool lowered = false;
  const OutputLimits limits = FitAddressSpace(options, workerNeeds, &lowered);
  if (lowered) result.LoweredLimits = limits;
  return limits;
}

void ParallelRun::StartWorkers() {
  pthread_attr_t attr;
  const bool attrReady = pthread_attr_init(&attr) == 0;
  if (attrReady) pthread_attr_setstacksize(&attr, kWorkerStackSize);
  for (std::size_t i = 0; i < commands_.size(); ++i) {
    Slot& slot = slots_[i];
    slot.command = &commands_[i];
    slot.index = i;
    slot.queue = &queue_;
    slot.group = &groups_[i];
    slot.abandonFd = abandon_.Get();
    slot.combined = options_.CombinedOutput;
    slot.budget = &budget_;
    slot.pool = &pool_;
    slot.streamLimit = limits_.StreamLimit;
    slot.dropFd = devNull_.Get();
    const int rc = pthread_create(&slot.thread, attrReady ? &attr : nullptr, WorkerMain, &slot);
    if (rc == 0) {
      slot.started = true;
      ++started_;
    } else {
      // Out of threads (or memory for a stack).
      try {
        FailUnrun(commands_[i], Error("start worker thread: " + ErrnoText(rc), rc), options_.CombinedOutput);
      } catch (...) {
        SetFailure(slot, "start worker thread");
      }
    }
  }
  if (attrReady) pthread_attr_destroy(&attr);
}

void ParallelRun::Finished(std::size_t i) {
  if (commands_[i].Error || slots_[i].runFailed) ++numErrors_;
  if (showStatus_) status_->Finished(i);
  if (!options_.Observer.Finished) return;
  Guarded([&] { options_.Observer.Finished(i); });
}

void ParallelRun::CollectIndices() {
  for (std::size_t i = 0; i < commands_.size(); ++i) {
    if (!slots_[i].started) Finished(i);
  }
  Clock::time_point nextStatus = showStatus_ ? begin_ + options_.StatusDelay : Clock::time_point::max();
  std::size_t remaining = started_;
  while (remaining > 0) {
    Clock::time_point deadline = nextStatus;
    if (interruption_.Signal() != 0 && !interruption_.Killed()) deadline = std::min(deadline, interruption_.KillAt());
    const CompletionQueue::Taken taken = queue_.TakeUntil(deadline);
    if (taken.Signal != 0) interruption_.OnSignal(taken.Signal);
    if (taken.Index) {
      --remaining;
      Finished(*taken.Index);
    }
    interruption_.KillIfDue();
    if (showStatus_ && remaining > 0 && Clock::now() >= nextStatus) {
      Guarded([&] { status_->Refresh(); });
      nextStatus = Clock::now() + options_.StatusPeriod;
    }
  }
  if (showStatus_) status_->Erase();
}

void ParallelRun::EndAfterInterrupt() {
  if (interruption_.Signal() != 0) interruption_.EndGroups(queue_, held_);
}

ParallelRunResult ParallelRun::JoinAndGather() {
  for (Slot& slot : slots_) {
    if (slot.started) pthread_join(slot.thread, nullptr);
  }
  int late = watch_->Stop();
  // A signal that the watch passed on after the last index is still queued.
  for (;;) {
    const CompletionQueue::Taken taken = queue_.TakeUntil(Clock::now());
    if (taken.Signal == 0) break;
    if (late == 0) late = taken.Signal;
  }
  if (failure_) std::rethrow_exception(failure_);
  RecordLostFailures(slots_);
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const Slot& slot = slots_[i];
    using Stream = DroppedOutput::Stream;
    if (slot.droppedOut > 0) {
      result_.Dropped.push_back({i, options_.CombinedOutput ? Stream::kCombined : Stream::kStdout, slot.keptOut,
                                 slot.droppedOut, slot.shortOut});
    }
    if (slot.droppedErr > 0) {
      result_.Dropped.push_back({i, Stream::kStderr, slot.keptErr, slot.droppedErr, slot.shortErr});
    }
  }
  result_.NumErrors = numErrors_;
  // A signal that came once every command had ended cut nothing short, but
  // it still asked the tool to stop.
  result_.InterruptSignal = interruption_.Signal() != 0 ? interruption_.Signal() : late;
  return std::move(result_);
}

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
  if (commands.empty()) return {};
  ParallelRun run(commands, options);
  run.StartWorkers();
  run.CollectIndices();
  run.EndAfterInterrupt();
  return run.JoinAndGather();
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
