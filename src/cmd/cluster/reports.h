// What a cluster command reports: the progress line before the run and the
// result after it, with one entry per failed host.
#pragma once

#include <cstdint>
#include <string>

#include "cluster/executor.h"
#include "cmd/orvel/cluster_data.h"
#include "cmd/orvel/command.h"
#include "operating/error.h"

namespace orvel::cmd::run {

// "" for exactly 1, "s" for every other number (0 and negatives included).
std::string handlePlurality(std::int64_t num);

// True when the configuration has a standby master (a second row of content
// -1) and its host carries no other row, whatever that host's name, the
// empty one included.
bool isStandbyAloneOnHost(const cmd::orvel::ClusterData& clusterData);

// The progress line for NumHosts commands: the master's host (for scopes
// that include it, when there is a master row) and a host that carries only
// the standby master are named by the text and not counted among the
// segment hosts. The count is never below 0; the plural follows it.
std::string statusReportText(const cmd::orvel::command& cmd, const cmd::orvel::ClusterData& clusterData);

// One entry per failed command of `output`, in list order:
// "<host> ==> <first line>[\n<second line>[...]]\n", from the command's
// standard error, or its standard output when that is empty.
std::string failureText(const cluster::RemoteOutput& output);
// The same entries as a terminal shows them: each line of a host's text
// through mzlog::ShownOnTerminal before "..." is put after it.
std::string failureTextOnTerminal(const cluster::RemoteOutput& output);

// Logs statusReportText at info level. Call after NumHosts is set.
void GenerateStatusReport(const cmd::orvel::command& cmd, const cmd::orvel::ClusterData& clusterData);

// Logs the result: the success line at info level when no host failed;
// otherwise "ERROR: " and the err line at info level, then failureText at
// error level (failureTextOnTerminal when standard error is a terminal), and
// returns an error with failureText. Call after Output is set.
[[nodiscard]] MaybeError GenerateOutput(const cmd::orvel::command& cmd, const cmd::orvel::ClusterData& clusterData);

}  // namespace orvel::cmd::run
