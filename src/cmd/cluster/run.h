// The run sequence of every cluster subcommand: setup (connect, read the
// segment configuration, build the model), then the run (confirm, build the
// host command texts, report progress, run on every host, report the
// result), then the exit status.
#pragma once

#include <iostream>
#include <istream>
#include <memory>

#include "cmd/orvel/cluster_data.h"
#include "cmd/orvel/command.h"
#include "operating/error.h"

namespace orvel::cmd::run {

// Connects one connection to the database "postgres" with the parameters of
// the environment and reads the segment configuration, mirrors included.
// Each failure is logged at error level (the connect or the
// segment-information message) and returned.
[[nodiscard]] Expected<std::unique_ptr<cmd::orvel::ClusterData>> doSetup();

// Confirms (reading the answer from `input`), checks the environment, builds
// and runs the command list for cmd.whereToRun and reports. Returns the
// error of a declined prompt, a missing variable or failed hosts, empty
// when every host succeeded. The database connection is closed on every way
// out, a fatal stop included.
[[nodiscard]] MaybeError clusterRun(const cmd::orvel::command& cmd, cmd::orvel::ClusterData& clusterData,
                                    std::istream& input = std::cin);

// Ends the run: status 0 when `err` is empty, 1 otherwise. Throws
// ExitRequest, so every scope on the way (the owner of the connection
// included) unwinds before the entry point ends the process.
[[noreturn]] void exitWithReturnCode(const MaybeError& err);

// Ends the run after clusterRun: status 128 + N when signal N interrupted
// the run of the commands or came while its report was written (the report
// has been written whole by then, the cut hosts among the failed ones),
// otherwise as exitWithReturnCode.
[[noreturn]] void exitAfterRun(const MaybeError& err, const cmd::orvel::ClusterData& clusterData);

}  // namespace orvel::cmd::run
