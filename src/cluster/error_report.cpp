// The ready-made run and failure report of a command list.
#include <variant>

#include "cluster/cluster.h"
#include "mzlog/fatal.h"
#include "mzlog/logger.h"

namespace orvel::cluster {

RemoteOutput Cluster::GenerateAndExecuteCommand(std::string_view verboseMsg, Scope scope,
                                                const CommandGenerator& generator) const {
  mzlog::Verbose(verboseMsg);
  auto commands = std::make_shared<std::vector<ShellCommand>>(GenerateSSHCommandList(scope, generator));
  RemoteOutput output = Executor->ExecuteClusterCommand(scope, *commands);
  // The output's Commands span and FailedCommands pointers refer to elements of this vector, so
  // the output shares its ownership; otherwise they would dangle on return. Moving the pointer
  // leaves the elements in place.
  output.OwnedCommands = std::move(commands);
  return output;
}

void detail::checkClusterError(const Cluster& cluster, const RemoteOutput& remoteOutput, std::string_view finalErrMsg,
                               const MessageFunc& messageFunc, std::span<const bool> noFatal) {
  if (remoteOutput.NumErrors == 0) return;
  for (const ShellCommand* command : remoteOutput.FailedCommands) {
    const std::string errorText = command->Error ? command->Error->Text() : std::string();
    const std::string detail = mzlog::Sprintf("with error %s: %s", errorText, command->Stderr);
    if (const auto* perContent = std::get_if<PerContentMessage>(&messageFunc)) {
      const std::int64_t content = command->Content;
      const std::string host = cluster.GetHostForContent(content);
      mzlog::Verbose("%s on segment %d on host %s %s", perContent->Fn(content), content, host, detail);
    } else if (const auto* perHost = std::get_if<PerHostMessage>(&messageFunc)) {
      mzlog::Verbose("%s on host %s %s", perHost->Fn(command->Host), command->Host, detail);
    }
    mzlog::Verbose("Command was: %s", command->CommandString);
  }
  const bool* one = detail::ExactlyOne(noFatal);
  if (one != nullptr && *one) {
    mzlog::Error(finalErrMsg);
    return;
  }
  LogFatalClusterError(finalErrMsg, remoteOutput.Scope, remoteOutput.NumErrors);
}

// Joins the scope and the count into one sentence: ON_LOCAL with 1 gives "on master for 1
// segment", and since only 1 is singular, ON_HOSTS with 0 gives "on 0 hosts".
void LogFatalClusterError(std::string_view errMessage, Scope scope, std::int64_t numErrors) {
  std::string leadIn(errMessage);
  leadIn += scopeIsLocal(scope) ? " on master for" : " on";
  std::string unit = scopeIsHosts(scope) ? "host" : "segment";
  if (numErrors != 1) unit += "s";
  const std::string text = mzlog::Sprintf("%s %d %s. See %s for a complete list of errors.", leadIn, numErrors, unit,
                                          mzlog::GetLogFilePath());
  mzlog::Fatal(::orvel::Error(text), "");
}

}  // namespace orvel::cluster
