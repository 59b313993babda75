// What one run of a cluster command carries from setup to the reports.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "cluster/cluster.h"
#include "cluster/executor.h"
#include "cluster/shell_command.h"
#include "dbconn/dbconn.h"

namespace orvel::cmd::orvel {

// Owns everything of the run: whatever way the run ends, the database
// session ends when this record goes (the DBConn closes itself).
struct ClusterData {
  std::unique_ptr<cluster::Cluster> Cluster;  // the model read at setup
  // The results of the run; empty until the command list has run. Its
  // Commands view CommandList below.
  std::optional<cluster::RemoteOutput> Output;
  std::int64_t NumHosts = 0;                   // the number of commands in the run's list
  std::unique_ptr<dbconn::DBConn> connection;  // open from setup to the end of the run
  // The run's command list, which Output's Commands and FailedCommands point
  // into; it lives as long as they do.
  std::vector<cluster::ShellCommand> CommandList;
};

}  // namespace orvel::cmd::orvel
