// Turning a generator into the list of commands for a scope.
#include <variant>

#include "cluster/cluster.h"
#include "mzlog/fatal.h"
#include "mzlog/format.h"

namespace orvel::cluster {
namespace {

// ssh and rsync take a word that begins with "-" for an option wherever it
// stands, so a host name from the configuration such as "-oProxyCommand=..."
// would change what they run. Such a host gets no command.
bool ReadAsOption(const std::string& host) { return !host.empty() && host.front() == '-'; }

void Refuse(ShellCommand& command, const std::string& host) {
  command.Command.Path.clear();
  command.Command.Refused = true;
  command.Command.Err = Error(mzlog::Sprintf(
      "refused host name %q: a host name must not begin with \"-\", which ssh and rsync would take for an option",
      host));
}

// ssh started without a terminal (every child of the tool leads a session of
// its own) runs an askpass program for a password or a key's passphrase when
// DISPLAY and SSH_ASKPASS are set (a desktop session, ssh -X) or when
// SSH_ASKPASS_REQUIRE=force, and the run then waits for a dialog that nobody
// may see. With "never" ssh fails at once instead, as for any login that
// needs an answer. Every command that starts ssh gets it: one for another
// host, and every command of a list that runs everything on this host
// (ON_LOCAL), since such a list reaches the other hosts through a program of
// its own (sync's rsync starts ssh). A command for the master's own host in
// any other list runs the control program through bash in the user's
// environment as it stands.
constexpr const char* kNoAskpass = "SSH_ASKPASS_REQUIRE=never";

void KeepSshFromAsking(ShellCommand& command, const std::string& host, const std::string& localHost) {
  if (host != localHost || scopeIsLocal(command.Scope)) command.Command.ExtraEnv.push_back(kNoAskpass);
}

}  // namespace

std::vector<ShellCommand> Cluster::GenerateCommandList(Scope scope, const CommandGenerator& generator) const {
  std::vector<ShellCommand> commands;
  if (const auto* perHost = std::get_if<PerHostWords>(&generator)) {
    const std::string masterHost = GetHostForContent(-1, "p");
    const std::string standbyHost = GetHostForContent(-1, "m");
    for (const std::string& host : Hostnames) {
      // A host is left out only when the master (or the standby) is all it
      // carries; rows, not contents, are counted.
      const std::size_t rows = GetContentsForHost(host).size();
      if (host == masterHost && scopeExcludesMaster(scope) && rows == 1) continue;
      if (host == standbyHost && scopeExcludesMirrors(scope) && rows == 1) continue;
      commands.push_back(NewShellCommand(scope, -2, host, perHost->Fn(host)));
    }
    return commands;
  }
  if (const auto* perContent = std::get_if<PerContentWords>(&generator)) {
    for (std::int64_t content : ContentIDs) {
      if (content == -1 && scopeExcludesMaster(scope)) continue;
      commands.push_back(NewShellCommand(scope, content, "", perContent->Fn(content)));
    }
    return commands;
  }
  mzlog::Fatal(std::nullopt, "Generator function passed to GenerateCommandList had an invalid function header.");
}

std::vector<ShellCommand> Cluster::GenerateSSHCommandList(Scope scope, const CommandGenerator& generator) const {
  const std::string localHost = GetHostForContent(-1);
  if (const auto* perHost = std::get_if<PerHostText>(&generator)) {
    std::vector<ShellCommand> commands =
        GenerateCommandList(scope, PerHostWords{[&](const std::string& host) {
                              const bool useLocal = host == localHost || scopeIsLocal(scope);
                              return ConstructSSHCommand(useLocal, host, perHost->Fn(host));
                            }});
    for (ShellCommand& command : commands) {
      KeepSshFromAsking(command, command.Host, localHost);
      if (ReadAsOption(command.Host)) Refuse(command, command.Host);
    }
    return commands;
  }
  if (const auto* perContent = std::get_if<PerContentText>(&generator)) {
    std::vector<ShellCommand> commands =
        GenerateCommandList(scope, PerContentWords{[&](std::int64_t content) {
                              const std::string host = GetHostForContent(content);
                              const bool useLocal = host == localHost || scopeIsLocal(scope);
                              return ConstructSSHCommand(useLocal, host, perContent->Fn(content));
                            }});
    for (ShellCommand& command : commands) {
      const std::string host = GetHostForContent(command.Content);
      KeepSshFromAsking(command, host, localHost);
      if (ReadAsOption(host)) Refuse(command, host);
    }
    return commands;
  }
  return {};
}

}  // namespace orvel::cluster
