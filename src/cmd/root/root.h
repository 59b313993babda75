// The orvel command tree, the program's start-up and Execute.
#pragma once

#include <memory>

#include "cmd/root/parser.h"

namespace orvel::cmd::root {

// Ends a run with an exit status: thrown by the run step so that every scope
// (the database connection's owner included) unwinds before the process
// ends. Only the entry point catches it.
struct ExitRequest {
  int Status;
};

// The program's version, fixed at build time.
inline constexpr const char* kVersion = ORVEL_VERSION;

// The whole tree as Execute uses it: `orvel`, its group `cluster`, one
// subcommand per row of the command table with its run hook and flags, the
// hidden "no-help" entry, the usage and version texts and the version flag.
// Touches neither the logger nor the system table.
std::unique_ptr<Command> NewRootCommand();

// Start-up (the caller's signal state and limits recorded and SIGCHLD and
// the signal mask taken back, cluster::TakeOverCallerState; SIGPIPE ignored,
// so that a write to a reader that has gone is only a failed write; system
// table, command tree, logger with an empty prefix), then the parse of the
// process arguments and its outcome. Returns normally for help and version
// output; a parser error or a run ends through ExitRequest, a fatal condition
// through mzlog::FatalStop.
void Execute(int argc, char** argv);

}  // namespace orvel::cmd::root
