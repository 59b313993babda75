// The command tree, the parser's texts and the program's start-up.
#pragma once

namespace orvel::cmd {

// Ends a run with an exit status: thrown by the run step so that every scope
// (the database connection's owner included) unwinds before the process
// ends. Only the entry point catches it.
struct ExitRequest {
  int Status;
};

// Start-up, then the parse of the process arguments and its outcome. Returns
// normally for help and version output; a parser error or a run ends through
// ExitRequest, a fatal condition through mzlog::FatalStop.
void Execute(int argc, char** argv);

}  // namespace orvel::cmd
