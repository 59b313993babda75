#include "cmd/cluster/run.h"

#include <utility>
#include <vector>

#include "cluster/cluster.h"
#include "cluster/interrupt_watch.h"
#include "cmd/cluster/reports.h"
#include "cmd/root/root.h"
#include "dbconn/dbconn.h"
#include "mzlog/format.h"
#include "mzlog/logger.h"

namespace orvel::cmd::run {

using cmd::orvel::ClusterData;
using cmd::orvel::command;

namespace {

constexpr const char* kConnectFailed =
    "ERROR: Could not connect to MZDB.\n%s\nPlease make sure that your Marzel database is running and you are on the "
    "master node.";
constexpr const char* kSegmentsFailed = "ERROR: Could not retrieve segment information from MZDB.\n%s\n";

// Closes the connection when the run step is left, however it is left: a
// return, the exit request or the fatal stop unwinding through it.
class ConnectionCloser {
 public:
  explicit ConnectionCloser(dbconn::DBConn* connection) : connection_(connection) {}
  ~ConnectionCloser() {
    if (connection_ != nullptr) connection_->Close();
  }
  ConnectionCloser(const ConnectionCloser&) = delete;
  ConnectionCloser& operator=(const ConnectionCloser&) = delete;

 private:
  dbconn::DBConn* connection_;
};

}  // namespace

Expected<std::unique_ptr<ClusterData>> doSetup() {
  std::unique_ptr<dbconn::DBConn> connection = dbconn::NewDBConnFromEnvironment("postgres");
  if (MaybeError err = connection->Connect(1)) {
    mzlog::Error("%s", mzlog::Sprintf(kConnectFailed, *err));
    return Unexpected(std::move(*err));
  }
  Expected<std::vector<cluster::SegConfig>> rows = cluster::GetSegmentConfiguration(*connection, true);
  if (!rows) {
    mzlog::Error("%s", mzlog::Sprintf(kSegmentsFailed, rows.error()));
    return Unexpected(std::move(rows.error()));
  }
  auto clusterData = std::make_unique<ClusterData>();
  clusterData->Cluster = std::make_unique<cluster::Cluster>(cluster::NewCluster(std::move(*rows)));
  clusterData->connection = std::move(connection);
  return clusterData;
}

MaybeError clusterRun(const command& cmd, ClusterData& clusterData, std::istream& input) {
  ConnectionCloser closer(clusterData.connection.get());

  if (MaybeError err = cmd.Warn(input)) {
    mzlog::Info("%s", err->Text());
    return err;
  }

  Expected<cluster::PerHostText> generator = cmd.GetFunctionToExecute();
  if (!generator) {
    mzlog::Error("%s", "Error: " + generator.error().Text());
    return std::move(generator.error());
  }

  clusterData.CommandList = clusterData.Cluster->GenerateSSHCommandList(cmd.whereToRun, *generator);
  clusterData.NumHosts = static_cast<std::int64_t>(clusterData.CommandList.size());
  GenerateStatusReport(cmd, clusterData);

  // The signals that end a run early are watched from before the run until
  // the report and the log are complete: while the hosts run, the
  // executor's own watch takes them over (InterruptWatch nests); one that
  // comes while the entries are written waits here, so that they are written
  // whole before the tool ends with 128 + N.
  cluster::InterruptWatch watch({});
  clusterData.Output = clusterData.Cluster->ExecuteClusterCommand(cmd.whereToRun, clusterData.CommandList);
  MaybeError result = GenerateOutput(cmd, clusterData);
  const int late = watch.Stop();
  if (late != 0 && clusterData.Output->InterruptSignal == 0) clusterData.Output->InterruptSignal = late;
  return result;
}

void exitWithReturnCode(const MaybeError& err) { throw root::ExitRequest{err ? 1 : 0}; }

void exitAfterRun(const MaybeError& err, const ClusterData& clusterData) {
  // The shell convention for a program ended by a signal, so that a script
  // that runs the tool can tell an interrupted run from failed hosts.
  if (clusterData.Output && clusterData.Output->InterruptSignal != 0) {
    throw root::ExitRequest{128 + clusterData.Output->InterruptSignal};
  }
  exitWithReturnCode(err);
}

}  // namespace orvel::cmd::run
