#include "cmd/cluster/reports.h"

#include <string_view>

#include "mzlog/format.h"
#include "mzlog/logger.h"

namespace orvel::cmd {
namespace {

// The first line of `text`, the second after a line feed when there is one,
// and "..." when there is more. A final line feed counts as the start of an
// empty last line.
std::string FirstLines(std::string_view text) {
  const std::size_t first = text.find('\n');
  if (first == std::string_view::npos) return std::string(text);
  std::string message(text.substr(0, first));
  const std::string_view rest = text.substr(first + 1);
  const std::size_t second = rest.find('\n');
  message += '\n';
  message += rest.substr(0, second);
  if (second != std::string_view::npos) message += "...";
  return message;
}

}  // namespace

std::string handlePlurality(std::int64_t num) { return num == 1 ? "" : "s"; }

bool isStandbyAloneOnHost(const ClusterData& clusterData) {
  // Whether there is a standby is asked of its row, not of its host name:
  // an empty name is a host like any other (the command lists see it so).
  constexpr std::string_view kMirrorRole[] = {"m"};
  const cluster::SegConfig* standby = clusterData.Cluster->getSegmentByRole(-1, kMirrorRole);
  if (standby == nullptr) return false;
  return clusterData.Cluster->GetContentsForHost(standby->Hostname).size() == 1;
}

std::string statusReportText(const command& cmd, const ClusterData& clusterData) {
  if (!cmd.HasMessage(messageType::standby)) {
    return mzlog::Sprintf(cmd.Message(messageType::status), clusterData.NumHosts,
                          handlePlurality(clusterData.NumHosts));
  }
  // The text names the master's host and a host that carries only the
  // standby master, so they are not counted among the segment hosts. The
  // master's host is in the list only when there is a master row to put it
  // there (an empty configuration has none).
  std::int64_t count = clusterData.NumHosts;
  const bool hasMaster = clusterData.Cluster->getSegmentByRole(-1, {}) != nullptr;
  if (hasMaster && !cluster::scopeExcludesMaster(cmd.whereToRun)) --count;
  std::string standbyText;
  if (isStandbyAloneOnHost(clusterData)) {
    --count;
    standbyText = cmd.Message(messageType::standby);
  }
  // NumHosts comes from the caller; a list that does not match the cluster
  // still never shows a negative count.
  if (count < 0) count = 0;
  return mzlog::Sprintf(cmd.Message(messageType::status), standbyText, count, handlePlurality(count));
}

std::string failureText(const cluster::RemoteOutput& output) {
  std::string text;
  for (const cluster::ShellCommand* failed : output.FailedCommands) {
    if (failed == nullptr) continue;
    const std::string& reported = failed->Stderr.empty() ? failed->Stdout : failed->Stderr;
    text += mzlog::Sprintf("%s ==> %s\n", failed->Host, FirstLines(reported));
  }
  return text;
}

void GenerateStatusReport(const command& cmd, const ClusterData& clusterData) {
  mzlog::Info("%s", statusReportText(cmd, clusterData));
}

MaybeError GenerateOutput(const command& cmd, const ClusterData& clusterData) {
  const std::int64_t numHosts = clusterData.NumHosts;
  const std::int64_t numErrors = clusterData.Output ? clusterData.Output->NumErrors : 0;
  if (numErrors == 0) {
    mzlog::Info("%s", mzlog::Sprintf(cmd.Message(messageType::success), numHosts - numErrors, numHosts,
                                     handlePlurality(numHosts)));
    return std::nullopt;
  }
  const std::string failures = failureText(*clusterData.Output);
  mzlog::Info(
      "%s", "ERROR: " + mzlog::Sprintf(cmd.Message(messageType::err), numErrors, numHosts, handlePlurality(numHosts)));
  mzlog::Error("%s", failures);
  return Error(failures);
}

}  // namespace orvel::cmd
