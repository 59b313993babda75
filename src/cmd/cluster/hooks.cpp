#include "cmd/cluster/hooks.h"

#include <memory>

#include "cmd/cluster/run.h"
#include "cmd/orvel/command.h"
#include "mzlog/fatal_stop.h"

namespace orvel::cmd::run {

using cmd::orvel::ClusterData;
using cmd::orvel::command;
using cmd::orvel::FindCommand;


RunHook MakeRunHook(const std::string& word) {
  const command* record = FindCommand(word);
  // The tree binds only the eight words that have records; anything else is
  // a mistake in the tree, caught at start-up rather than at run time.
  if (record == nullptr) mzlog::abort("no command record for the cluster subcommand " + word);
  return [record](const std::vector<std::string>&) {
    Expected<std::unique_ptr<ClusterData>> clusterData = doSetup();
    if (!clusterData) exitWithReturnCode(clusterData.error());
    const MaybeError err = clusterRun(*record, **clusterData);
    exitAfterRun(err, **clusterData);
  };
}

}  // namespace orvel::cmd::run
