// One command to run for one host or content id, and afterwards its results.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cluster/scope.h"
#include "operating/error.h"

namespace orvel::cluster {

// A program and its argument vector, resolved once, ready to be started.
struct PreparedProcess {
  // The file to execute: the first word when it contains a "/", otherwise
  // the match found in PATH when the command was prepared (empty when none).
  std::string Path;
  // The argument vector, the first word as given first.
  std::vector<std::string> Args;
  // Set when the process must not be started, e.g. the program was not found
  // in PATH; running the command then reports this error without starting
  // anything.
  MaybeError Err;
  // Set together with Err when the command was refused for its host (a host
  // name that ssh or rsync would read as an option): running it reports Err
  // as both its error and its standard error, so the host's report says why.
  bool Refused = false;
  // Variables ("NAME=value") that the process gets on top of the tool's
  // environment, each in place of the tool's variable of that name.
  std::vector<std::string> ExtraEnv;
};

struct ShellCommand {
  ::orvel::cluster::Scope Scope = 0;
  std::int64_t Content = -2;  // -2 for a per-host command
  std::string Host;           // empty for a per-content command
  PreparedProcess Command;
  std::string CommandString;  // the words joined by single spaces, unquoted
  std::string Stdout;
  std::string Stderr;
  MaybeError Error;  // empty until run; then empty only for exit status 0
};

// Prepares `command` (program first, then its arguments; each word is passed
// as one argument, no shell involved). A program without "/" is looked up in
// PATH now; when it is not found the command keeps the error
// `exec: "<name>": executable file not found in $PATH` and reports it when
// run. An empty word list gives a command whose error is "exec: no command".
ShellCommand NewShellCommand(Scope scope, std::int64_t content, const std::string& host,
                             const std::vector<std::string>& command);

// The words that run the shell text `cmd` through "bash" "-c" locally, or
// through "ssh" "-o" "StrictHostKeyChecking=accept-new" "<user>@<host>" on
// `host`, where <user> is asked of System().CurrentUser at every call. Should
// the user be unknown, the destination is `host` alone, which makes ssh log
// in as the same local user.
std::vector<std::string> ConstructSSHCommand(bool useLocal, const std::string& host, const std::string& cmd);

// Searches the directories of PATH (as System().Getenv reports it; an empty
// entry means the working directory) for an executable regular file named
// `file`, as the command preparation does. Names that contain "/" are
// returned unchanged.
[[nodiscard]] Expected<std::string> LookPath(const std::string& file);

}  // namespace orvel::cluster
