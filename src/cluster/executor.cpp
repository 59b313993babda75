#include "cluster/executor.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <exception>
#include <fstream>
#include <new>

#include "cluster/child_process.h"
#include "cluster/completion_queue.h"

namespace orvel::cluster {
namespace {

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
// writes only its own command and its pid.
struct Slot {
  ShellCommand* command = nullptr;
  std::size_t index = 0;
  CompletionQueue* queue = nullptr;
  std::atomic<pid_t> pid{0};  // the running child, 0 before and after
  pthread_t thread{};
  bool started = false;
};

// Sets the command's error without letting an exception out: a worker has
// no one to hand it to.
void SetFailure(ShellCommand& command, const char* what) noexcept {
  try {
    command.Error = Error(std::string("run: ") + what);
  } catch (...) {
    try {
      command.Error = Error("run failed");
    } catch (...) {
      // Out of memory even for the error: the element keeps no error, which
      // is the one loss left; there is nothing else to give.
    }
  }
}

void RunOne(Slot& slot) noexcept {
  ShellCommand& command = *slot.command;
  try {
    if (command.Command.Err) {
      command.Stdout.clear();
      command.Stderr = command.Command.Refused ? command.Command.Err->Text() : std::string();
      command.Error = command.Command.Err;
      return;
    }
    Expected<ChildProcess> child = ChildProcess::Start(command.Command, ChildProcess::Output::kSeparate);
    if (!child) {
      command.Stdout.clear();
      command.Stderr.clear();
      command.Error = std::move(child.error());
      return;
    }
    slot.pid.store(child->Pid(), std::memory_order_relaxed);
    std::string out, err;
    MaybeError result = child->Finish(out, err);
    slot.pid.store(0, std::memory_order_relaxed);
    command.Stdout = std::move(out);
    command.Stderr = std::move(err);
    command.Error = std::move(result);
  } catch (const std::exception& e) {
    slot.pid.store(0, std::memory_order_relaxed);
    SetFailure(command, e.what());
  } catch (...) {
    slot.pid.store(0, std::memory_order_relaxed);
    SetFailure(command, "unknown failure");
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

std::int64_t RunInParallel(std::span<ShellCommand> commands, const RunObserver& observer) {
  if (commands.empty()) return 0;
  CompletionQueue queue;
  std::vector<Slot> slots(commands.size());

  pthread_attr_t attr;
  const bool attrReady = pthread_attr_init(&attr) == 0;
  if (attrReady) pthread_attr_setstacksize(&attr, kWorkerStackSize);
  std::size_t started = 0;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    Slot& slot = slots[i];
    slot.command = &commands[i];
    slot.index = i;
    slot.queue = &queue;
    const int rc = pthread_create(&slot.thread, attrReady ? &attr : nullptr, WorkerMain, &slot);
    if (rc == 0) {
      slot.started = true;
      ++started;
    } else {
      // Out of threads (or memory for a stack): this command fails with the
      // system's error, the others run.
      commands[i].Stdout.clear();
      commands[i].Stderr.clear();
      commands[i].Error = Error("start worker thread: " + ErrnoText(rc), rc);
    }
  }
  if (attrReady) pthread_attr_destroy(&attr);

  std::int64_t numErrors = 0;
  std::exception_ptr observerFailure;
  auto finished = [&](std::size_t i) {
    if (commands[i].Error) ++numErrors;
    if (!observer.Finished || observerFailure) return;
    try {
      observer.Finished(i);
    } catch (...) {
      // The workers still use `slots` and `queue`: keep taking indices and
      // joining, and hand the failure on afterwards.
      observerFailure = std::current_exception();
    }
  };
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (!slots[i].started) finished(i);
  }
  for (std::size_t k = 0; k < started; ++k) finished(queue.Take());
  for (Slot& slot : slots) {
    if (slot.started) pthread_join(slot.thread, nullptr);
  }
  if (observerFailure) std::rethrow_exception(observerFailure);
  return numErrors;
}

RemoteOutput MZDBExecutor::ExecuteClusterCommand(Scope scope, std::vector<ShellCommand>& commandList) {
  RaiseOpenFileLimit();
  const std::int64_t numErrors = RunInParallel(commandList);
  return NewRemoteOutput(scope, numErrors, commandList);
}

LocalOutput MZDBExecutor::ExecuteLocalCommand(const std::string& commandStr) {
  LocalOutput result;
  ShellCommand command = NewShellCommand(0, -2, "", {"bash", "-c", commandStr});
  if (command.Command.Err) {
    result.Error = command.Command.Err;
    return result;
  }
  Expected<ChildProcess> child = ChildProcess::Start(command.Command, ChildProcess::Output::kCombined);
  if (!child) {
    result.Error = std::move(child.error());
    return result;
  }
  std::string unused;
  result.Error = child->Finish(result.Output, unused);
  return result;
}

void RaiseOpenFileLimit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? MaxOpenFiles() : limit.rlim_max;
  if (raised.rlim_cur > limit.rlim_cur) setrlimit(RLIMIT_NOFILE, &raised);
}

}  // namespace orvel::cluster
