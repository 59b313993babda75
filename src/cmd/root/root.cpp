#include "cmd/root/root.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "cluster/caller_state.h"
#include "cmd/cluster/hooks.h"
#include "cmd/orvel/cli_flags.h"
#include "cmd/root/dispatch.h"
#include "mzlog/logger.h"
#include "operating/system.h"

namespace orvel::cmd::root {
namespace {

constexpr const char* kUsageHeader =
    "Usage: orvel cluster <command>\n"
    "       orvel cluster {-h | --help}\n";
constexpr const char* kVersionTemplate = "ORVEL version %s\n";

struct Subcommand {
  const char* Word;
  const char* Short;
};

// In the order they are added; every listing sorts them by word.
constexpr Subcommand kSubcommands[] = {
    {"init",
     "Initialize the ORVEL server instance and install ORVEL extension under $MZHOME on master, standby master, and "
     "all segment hosts. Use --skip-register to skip ORVEL extension installation"},
    {"start", "Start the ORVEL server instances on all segment hosts"},
    {"stop", "Stop the ORVEL server instances on all segment hosts"},
    {"status", "Get status of ORVEL servers on all segment hosts"},
    {"sync",
     "Sync ORVEL configs from master to standby master and all segment hosts. Use --delete to delete extraneous "
     "remote files"},
    {"reset", "Reset ORVEL (undo initialization) on all segment hosts"},
    {"register", "Install ORVEL extension under $MZHOME on all segment hosts"},
    {"restart", "Restart the ORVEL server on all segment hosts"},
};

// Start-up steps 1 and 2: the entries with their words, descriptions and
// run hooks, the version, and the tree with the subcommands' own flags.
std::unique_ptr<Command> NewCommandEntries() {
  auto root = std::make_unique<Command>("orvel");
  root->Version = kVersion;
  auto cluster = std::make_unique<Command>("cluster", "Perform <command> on each segment host in the cluster");
  std::vector<std::unique_ptr<Command>> subcommands;
  subcommands.reserve(std::size(kSubcommands));
  for (const Subcommand& s : kSubcommands) {
    subcommands.push_back(std::make_unique<Command>(s.Word, s.Short, run::MakeRunHook(s.Word)));
  }

  Command* clusterCmd = root->AddCommand(std::move(cluster));
  for (auto& sub : subcommands) {
    const std::string& word = sub->Word;
    if (word == "init") {
      sub->AddFlag({"skip-register", 's', "skips ORVEL extension installation during the ORVEL initialization process",
                    &cmd::orvel::SkipRegisterOnInit});
    } else if (word == "sync") {
      sub->AddFlag({"delete", 'd', "delete extraneous files on remote host", &cmd::orvel::DeleteOnSync});
    }
  }
  for (auto& sub : subcommands) clusterCmd->AddCommand(std::move(sub));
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
