/*
 * Joins setup, run and exit into the one function that the parser calls for a command.
 */
#include "cmd/cluster/hooks.h"

#include <memory>

#include "cmd/cluster/run.h"

namespace orvel::cmd::run {

using cmd::orvel::ClusterData;
using cmd::orvel::command;

RunHook MakeRunHook(const command& record) {
  return [&record](const std::vector<std::string>&) {
    Expected<std::unique_ptr<ClusterData>> clusterData = doSetup();
    // This call throws, so a failed setup never reaches the dereference below.
    if (!clusterData) exitWithReturnCode(clusterData.error());
    const MaybeError err = clusterRun(record, **clusterData);
    exitAfterRun(err, **clusterData);
  };
}

}  // namespace orvel::cmd::run
