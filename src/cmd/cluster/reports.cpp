#include "cmd/cluster/reports.h"

#include <string_view>

#include "mzlog/format.h"
#include "mzlog/logger.h"
#include "mzlog/terminal_text.h"

namespace orvel::cmd::run {

using cmd::orvel::ClusterData;
using cmd::orvel::command;
using cmd::orvel::messageType;

namespace {

// The first line of `text`, the second after a line feed when there is one,
// and "..." when there is more. A final line feed counts as the start of an
// empty last line. `onTerminal`: each line as a terminal shows it, so that
// the "..." follows the shown line; a host's line that ends in CR (ssh ends
// its own so) would otherwise have the "..." overwrite its start.
std::string FirstLines(std::string_view text, bool onTerminal) {
  const auto line = [onTerminal](std::string_view piece) {
    return onTerminal ? mzlog::ShownOnTerminal(piece, mzlog::TerminalLayout::kLines) : std::string(piece);
  };
  const std::size_t first = text.find('\n');
  if (first == std::string_view::npos) return line(text);
  std::string message = line(text.substr(0, first));
  const std::string_view rest = text.substr(first + 1);
  const std::size_t second = rest.find('\n');
  message += '\n';
  message += line(rest.substr(0, second));
  if (second != std::string_view::npos) message += "...";
  return message;
}

std::string Entries(const cluster::RemoteOutput& output, bool onTerminal) {
  std::string text;
  for (const cluster::ShellCommand* failed : output.FailedCommands) {
    if (failed == nullptr) continue;
    const std::string& reported = failed->Stderr.empty() ? failed->Stdout : failed->Stderr;
    text += mzlog::Sprintf("%s ==> %s\n", failed->Host, FirstLines(reported, onTerminal));
  }
  return text;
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

std::string failureText(const cluster::RemoteOutput& output) { return Entries(output, false); }

std::string failureTextOnTerminal(const cluster::RemoteOutput& output) { return Entries(output, true); }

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
  mzlog::ErrorWithTerminalForm(failures, [&] { return failureTextOnTerminal(*clusterData.Output); });
  return Error(failures);
}

}  // namespace orvel::cmd::run
