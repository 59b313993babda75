#include "cmd/root/root.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "cluster/caller_state.h"
#include "cmd/cluster/hooks.h"
#include "cmd/orvel/command_table.h"
#include "cmd/root/dispatch.h"
#include "mzlog/logger.h"
#include "operating/system.h"

namespace orvel::cmd::root {
namespace {

constexpr const char* kUsageHeader =
    "Usage: orvel cluster <command>\n"
    "       orvel cluster {-h | --help}\n";
constexpr const char* kVersionTemplate = "ORVEL version %s\n";

// Start-up steps 1 and 2: the root with its version, the group, and below it
// one entry per row of the command table, in the table's order, with the
// row's word, description, flags and run hook.
std::unique_ptr<Command> NewCommandEntries() {
  auto root = std::make_unique<Command>("orvel");
  root->Version = kVersion;
  Command* cluster =
      root->AddCommand(std::make_unique<Command>("cluster", "Perform <command> on each segment host in the cluster"));
  for (const cmd::orvel::command& record : cmd::orvel::kCommands) {
    Command* sub = cluster->AddCommand(
        std::make_unique<Command>(std::string(record.name), std::string(record.description), run::MakeRunHook(record)));
    for (const cmd::orvel::CommandFlag& flag : record.flags) {
      sub->AddFlag({std::string(flag.name), flag.shorthand, std::string(flag.usage), flag.value});
    }
  }
  return root;
}

// Start-up step 4: what the root hands down to every command.
void InstallParserSettings(Command& root) {
  root.SetHelpCommand(std::make_unique<Command>("no-help"));
  root.UsageHeader = kUsageHeader;
  root.VersionTemplate = kVersionTemplate;
  root.AddFlag({std::string(kVersionFlagName), 'v', "show the version of ORVEL server", nullptr});
}

// A standard descriptor that the caller closed would go to the next file the
// program opens, the log file first: the terminal's lines would then land in
// the log a second time, and the prompt would read from whatever took fd 0.
// /dev/null keeps those places taken.
void KeepStandardDescriptorsOpen() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor, which is this one.
    (void)::open("/dev/null", O_RDWR);
  }
}

// A reader that goes away (`orvel cluster start | head -1`) must not end the
// tool at its next write: the hosts would not be run, or their results never
// reach the log file. With SIGPIPE ignored such a write fails with EPIPE,
// which every writer of the tool ignores like any failed write. Likewise a
// log file at the caller's file-size limit (ulimit -f): with SIGXFSZ ignored
// the write fails with EFBIG and the record is left out as on a full disk,
// instead of the signal ending the tool in the middle of a record. Children
// get SIGPIPE's default action and the caller's SIGXFSZ back before they
// exec (ChildProcess::Start).
void IgnoreFailedWriteSignals() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  (void)::sigaction(SIGPIPE, &ignore, nullptr);
  (void)::sigaction(SIGXFSZ, &ignore, nullptr);
}

}  // namespace

std::unique_ptr<Command> NewRootCommand() {
  std::unique_ptr<Command> root = NewCommandEntries();
  InstallParserSettings(*root);
  return root;
}

void Execute(int argc, char** argv) {
  // Before anything is written and before any thread exists; the caller's
  // signals and limits are recorded before the tool changes any of them.
  cluster::TakeOverCallerState();
  IgnoreFailedWriteSignals();
  KeepStandardDescriptorsOpen();
  operating::System();
  std::unique_ptr<Command> root = NewCommandEntries();
  // Before the command line is read, so that every invocation, help and
  // version included, has its log file of the day.
  mzlog::InitializeLogging("orvel_cli", "");
  mzlog::SetLogPrefixFunc([](const std::string&) { return std::string(); });
  InstallParserSettings(*root);

  std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  int status = Dispatch(*root, words, STDOUT_FILENO, STDERR_FILENO);
  if (status != 0) throw ExitRequest{status};
}

}  // namespace orvel::cmd::root
