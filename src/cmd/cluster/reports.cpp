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
  const std::string standbyHost = clusterData.Cluster->GetHostForContent(-1, "m");
  if (standbyHost.empty()) return false;
  return clusterData.Cluster->GetContentsForHost(standbyHost).size() == 1;
}

std::string statusReportText(const command& cmd, const ClusterData& clusterData) {
  if (!cmd.HasMessage(messageType::standby)) {
    return mzlog::Sprintf(cmd.Message(messageType::status), clusterData.NumHosts,
                          handlePlurality(clusterData.NumHosts));
  }
  std::int64_t count = clusterData.NumHosts;
  if (!cluster::scopeExcludesMaster(cmd.whereToRun)) --count;
  std::string standbyText;
  if (isStandbyAloneOnHost(clusterData)) {
    --count;
    standbyText = cmd.Message(messageType::standby);
  }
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
