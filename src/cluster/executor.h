// Running command lists: every command of a list at once, one worker thread
// per command, and the summary of one run.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cluster/output_capture.h"
#include "cluster/scope.h"
#include "cluster/shell_command.h"
#include "operating/error.h"

namespace orvel::cluster {

// The result of running one list. `Commands` is the caller's list itself (the
// results are written into its elements), and `FailedCommands` points into
// it, so both stay valid only while that list lives unchanged.
struct RemoteOutput {
  ::orvel::cluster::Scope Scope = 0;
  std::int64_t NumErrors = 0;
  std::span<ShellCommand> Commands;
  std::vector<ShellCommand*> FailedCommands;  // the commands with an Error, in list order
  // Keeps alive a list that the run made itself (GenerateAndExecuteCommand);
  // empty when Commands views the caller's own list.
  std::shared_ptr<std::vector<ShellCommand>> OwnedCommands;
  // The signal (SIGINT, SIGTERM, SIGHUP or SIGQUIT) that interrupted the run, 0 when
  // none did. The commands it cut short have failed with the error of the
  // signal that ended them; the others hold their results as usual.
  int InterruptSignal = 0;
};

// `numErrors` is recorded as given (the executor passes the number of
// elements whose Error is set); FailedCommands holds every such element.
RemoteOutput NewRemoteOutput(Scope scope, std::int64_t numErrors, std::span<ShellCommand> commands);

// The output of one local command: both streams in the order written, and the
// run's error (empty for exit status 0).
struct LocalOutput {
  std::string Output;
  MaybeError Error;
  int InterruptSignal = 0;  // as in RemoteOutput
};

// The replaceable runner behind a Cluster.
class Executor {
 public:
  virtual ~Executor() = default;
  // Runs every command of `commandList` in parallel and returns once all have
  // ended; fills each element's Stdout, Stderr and Error. `scope` is only
  // recorded. The caller must not touch the list meanwhile.
  virtual RemoteOutput ExecuteClusterCommand(Scope scope, std::vector<ShellCommand>& commandList) = 0;
  // Runs `commandStr` with "bash" "-c", both output streams into one text.
  virtual LocalOutput ExecuteLocalCommand(const std::string& commandStr) = 0;
};

// The default executor: no state between calls. After each run it writes
// one verbose record per stream of which bytes were dropped
// (DroppedOutputText), so that the log says what a host's entry lacks.
// Before each run it raises the soft open-file limit (RaiseOpenFileLimit):
// every running command holds two pipe ends, and although each worker keeps
// them in a descriptor table of its own where the system allows it, a
// default soft limit of 1024 would otherwise stop a run of a few hundred
// hosts. It raises the soft process limit too (RaiseProcessLimit). A limit
// that cannot be raised fails the hosts past it, each with its cause.
class MZDBExecutor final : public Executor {
 public:
  RemoteOutput ExecuteClusterCommand(Scope scope, std::vector<ShellCommand>& commandList) override;
  LocalOutput ExecuteLocalCommand(const std::string& commandStr) override;
};

// Watches a parallel run from the thread that runs it.
struct RunObserver {
  // Called once per command, in the order in which they finish, as soon as
  // the command's index has arrived and its results are in place; the other
  // elements must not be read. May be empty.
  std::function<void(std::size_t index)> Finished;
};

// How a parallel run goes besides its commands.
struct ParallelRunOptions {
  RunObserver Observer;
  // Both outputs into one text (Stdout) instead of two.
  bool CombinedOutput = false;
  // Where the status line of the hosts still running goes, when that is a
  // terminal; -1 for none.
  int StatusFd = 2;
  // The status line appears once the run has lasted StatusDelay and is
  // refreshed every StatusPeriod.
  std::chrono::milliseconds StatusDelay{2000};
  std::chrono::milliseconds StatusPeriod{1000};
  // After an interrupt: how long the commands' process groups have between
  // SIGTERM and SIGKILL.
  std::chrono::milliseconds KillGrace{5000};
  // How much of the commands' outputs the run keeps (output_capture.h).
  OutputLimits Limits;
};

// One stream of one command of which bytes were dropped.
struct DroppedOutput {
  enum class Stream { kStdout, kStderr, kCombined };
  std::size_t Index = 0;  // the command's index in the list
  Stream Which = Stream::kStdout;
  std::uint64_t Kept = 0;     // the first Kept bytes are in the command's text
  std::uint64_t Dropped = 0;  // the bytes read after them and dropped
  bool MemoryShort = false;   // memory ran short before the bounds were reached
  bool operator==(const DroppedOutput&) const = default;
};

struct ParallelRunResult {
  std::int64_t NumErrors = 0;  // the number of commands whose Error is set
  int InterruptSignal = 0;     // as in RemoteOutput
  std::vector<DroppedOutput> Dropped;  // in list order
  // The bounds the run kept to, when the address-space limit lowered them
  // (FitAddressSpace); empty otherwise.
  std::optional<OutputLimits> LoweredLimits;
};

// The parallel run behind MZDBExecutor: one worker thread per command
// (ParallelRun's phases in executor.cpp); every child is reaped before this
// returns. A command fails with the system's error when its worker thread
// or its process cannot be started, and with the cause when a poll or read
// of the tool's own fails after it started ("poll: <reason>", "read:
// <reason>"); the others go on. That error text is also the standard error
// of a command that ran no process (that, a program not found when it was
// prepared, a refused host) and the first line of it after such a failure,
// so that its report entry and the log say why (not with CombinedOutput,
// whose one text stays empty for a command that ran no process).
//
// The terminal's SIGINT and SIGQUIT, and a SIGTERM or SIGHUP meant for the
// tool, reach the tool alone (every child leads a session of its own;
// InterruptWatch), which then ends the commands still running (Interruption:
// SIGTERM, and SIGKILL after KillGrace or at a second signal). A command so
// cut short fails with the signal that ended its run ("signal: terminated",
// "signal: killed"), also its standard error when it wrote none there; one
// not yet started fails with "not started: interrupted"; the others keep
// their results.
//
// Each stream keeps what options.Limits allow (StreamCapture, one
// OutputBudget for the run), lowered to fit a limit on the address space
// (FitAddressSpace), and is read to its end all the same; the streams cut
// short are listed in the result. While the run lasts longer than
// StatusDelay and StatusFd is a terminal, a status line there names the
// commands still running (StatusLine); it is erased before this returns.
ParallelRunResult RunCommands(std::span<ShellCommand> commands, const ParallelRunOptions& options = {});

// RunCommands with `observer`; returns the number of commands whose Error
// is set.
std::int64_t RunInParallel(std::span<ShellCommand> commands, const RunObserver& observer = {});

// The log record for `dropped` of `command`: "sdw1: 1234 bytes of standard
// output dropped after the first 67108864" (a per-content command is named
// "content N", a command without host or content "local command"), with
// " (memory ran short)" after it when that was the bound.
std::string DroppedOutputText(const ShellCommand& command, const DroppedOutput& dropped);

// The log record for bounds that the address-space limit lowered: "output
// bounds lowered to fit the address-space limit: 1048576 bytes per stream,
// 1398101 per run".
std::string LoweredLimitsText(const OutputLimits& limits);

// Raises the soft limit on open files to the hard limit when it is lower.
// Failures are ignored: the limit then stays as it was.
void RaiseOpenFileLimit();

// The same for the number of processes and threads of the user
// (RLIMIT_NPROC): a run of N hosts has N worker threads and N children at
// once, and a soft limit below the hard one would fail hosts that the user
// may run.
void RaiseProcessLimit();

}  // namespace orvel::cluster
