#include "cluster/executor.h"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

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

// The workers' stacks, reserved in one mapping with a guard page below each.
// Creating thousands of threads then maps nothing: the default allocation
// would map (and on exit unmap) a stack per thread while the workers already
// running fault in pages and spawn children, all contending for the
// address-space lock, and it would make creating the last workers slow.
// Pages are committed only as a stack touches them.
class WorkerStacks {
 public:
  explicit WorkerStacks(std::size_t count) : page_(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))) {
    stride_ = page_ + kWorkerStackSize;
    void* base = ::mmap(nullptr, stride_ * count, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) return;
    base_ = static_cast<char*>(base);
    size_ = stride_ * count;
    // Stacks grow down: each guard page sits below its stack. Past a failed
    // mprotect (too many mappings) the remaining workers get stacks of their
    // own from the thread library.
    while (guarded_ < count && ::mprotect(base_ + guarded_ * stride_, page_, PROT_NONE) == 0) ++guarded_;
  }
  ~WorkerStacks() {
    if (base_ != nullptr) ::munmap(base_, size_);
  }
  WorkerStacks(const WorkerStacks&) = delete;
  WorkerStacks& operator=(const WorkerStacks&) = delete;

  // The usable stack of worker i, or null when it has none here.
  void* Stack(std::size_t i) const { return i < guarded_ ? base_ + i * stride_ + page_ : nullptr; }

 private:
  std::size_t page_;
  std::size_t stride_ = 0;
  char* base_ = nullptr;
  std::size_t size_ = 0;
  std::size_t guarded_ = 0;
};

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

  // Declared before the threads start and destroyed only after every one of
  // them has been joined below.
  WorkerStacks stacks(commands.size());
  pthread_attr_t ownStack, librarysStack;
  const bool ownReady = pthread_attr_init(&ownStack) == 0;
  const bool libraryReady = pthread_attr_init(&librarysStack) == 0;
  if (libraryReady) pthread_attr_setstacksize(&librarysStack, kWorkerStackSize);
  std::size_t started = 0;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    Slot& slot = slots[i];
    slot.command = &commands[i];
    slot.index = i;
    slot.queue = &queue;
    const pthread_attr_t* attr = libraryReady ? &librarysStack : nullptr;
    if (void* stack = stacks.Stack(i);
        stack != nullptr && ownReady && pthread_attr_setstack(&ownStack, stack, kWorkerStackSize) == 0) {
      attr = &ownStack;
    }
    const int rc = pthread_create(&slot.thread, attr, WorkerMain, &slot);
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
  if (ownReady) pthread_attr_destroy(&ownStack);
  if (libraryReady) pthread_attr_destroy(&librarysStack);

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
