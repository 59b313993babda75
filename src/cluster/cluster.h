// The cluster model: the segment configuration read from the master database,
// indexed by content id and by host, and the operations that turn a command
// generator into a list of local or ssh commands and run it.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cluster/executor.h"
#include "cluster/generators.h"
#include "cluster/scope.h"
#include "cluster/shell_command.h"
#include "cluster/trailing.h"
#include "dbconn/fields.h"
#include "operating/error.h"

namespace orvel::dbconn {
class DBConn;
}

namespace orvel::cluster {

// One row of mz_segment_configuration: one database instance. Content id -1
// is the master (role "p") and the standby master (role "m").
struct SegConfig {
  std::int64_t DbID = 0;
  std::int64_t ContentID = 0;
  std::string Role;
  std::int64_t Port = 0;
  std::string Hostname;
  std::string DataDir;

  bool operator==(const SegConfig&) const = default;
};

// Result columns go to the field of the same lower-cased name ("dbid" to
// DbID, "contentid" to ContentID, ...).
ORVEL_DB_FIELDS(SegConfig, DbID, ContentID, Role, Port, Hostname, DataDir)

// Reads the segment configuration on connection 0 with the query that suits
// the server version recorded in `connection` (Version.Before("6") selects
// the one for older servers). Mirrors and the standby master are included
// only when exactly one flag is given and it is true. Rows come ordered by
// content id, then role descending (the primary before its mirror). On
// failure the error is Select's, unchanged; nothing is logged.
template <class... B>
  requires(std::same_as<B, bool> && ...)
[[nodiscard]] Expected<std::vector<SegConfig>> GetSegmentConfiguration(dbconn::DBConn& connection, B... getMirrors);

// The query text of GetSegmentConfiguration for an older (before 6) or a
// current server, with or without mirrors.
std::string segmentConfigurationQuery(bool olderServer, bool includeMirrors);

struct Cluster;

namespace detail {
// The span forms behind the templates below, which take their trailing
// flags as a parameter pack.
void checkClusterError(const Cluster& cluster, const RemoteOutput& remoteOutput, std::string_view finalErrMsg,
                       const MessageFunc& messageFunc, std::span<const bool> noFatal);
Expected<std::vector<SegConfig>> getSegmentConfiguration(dbconn::DBConn& connection, std::span<const bool> getMirrors);
}  // namespace detail

// The model. `Segments` is never resized or reordered after construction:
// ByContent and ByHost point into it, every row exactly once in each. The
// cluster can be moved (the rows keep their addresses) but not copied.
struct Cluster {
  std::vector<std::int64_t> ContentIDs;  // every row's ContentID, in row order
  std::vector<std::string> Hostnames;    // every distinct Hostname once, by first appearance
  std::vector<SegConfig> Segments;
  std::unordered_map<std::int64_t, std::vector<const SegConfig*>> ByContent;  // primary first
  std::unordered_map<std::string, std::vector<const SegConfig*>> ByHost;      // row order
  std::shared_ptr<::orvel::cluster::Executor> Executor;                       // MZDBExecutor unless replaced

  Cluster() = default;
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;
  Cluster(Cluster&&) = default;
  Cluster& operator=(Cluster&&) = default;

  // Lookups by content id. With exactly one role and that role "m" they read
  // the second row of the content (the mirror, or for -1 the standby master);
  // otherwise the first. -1 or the empty text when no row is selected.
  template <class... R>
    requires(std::convertible_to<const R&, std::string_view> && ...)
  std::int64_t GetDbidForContent(std::int64_t contentID, const R&... role) const {
    const SegConfig* row = getSegmentByRole(contentID, detail::TrailingValues<std::string_view>(role...));
    return row ? row->DbID : -1;
  }
  template <class... R>
    requires(std::convertible_to<const R&, std::string_view> && ...)
  std::int64_t GetPortForContent(std::int64_t contentID, const R&... role) const {
    const SegConfig* row = getSegmentByRole(contentID, detail::TrailingValues<std::string_view>(role...));
    return row ? row->Port : -1;
  }
  template <class... R>
    requires(std::convertible_to<const R&, std::string_view> && ...)
  std::string GetHostForContent(std::int64_t contentID, const R&... role) const {
    const SegConfig* row = getSegmentByRole(contentID, detail::TrailingValues<std::string_view>(role...));
    return row ? row->Hostname : std::string();
  }
  template <class... R>
    requires(std::convertible_to<const R&, std::string_view> && ...)
  std::string GetDirForContent(std::int64_t contentID, const R&... role) const {
    const SegConfig* row = getSegmentByRole(contentID, detail::TrailingValues<std::string_view>(role...));
    return row ? row->DataDir : std::string();
  }

  // Lookups by host: one entry per row on the host, in row order; empty for
  // a host that is not in the cluster. Host names compare as exact bytes.
  std::vector<std::int64_t> GetDbidsForHost(const std::string& hostname) const;
  std::vector<std::int64_t> GetContentsForHost(const std::string& hostname) const;
  std::vector<std::int64_t> GetPortsForHost(const std::string& hostname) const;
  std::vector<std::string> GetDirsForHost(const std::string& hostname) const;

  // The row that the lookups by content id read, or null.
  const SegConfig* getSegmentByRole(std::int64_t contentID, std::span<const std::string_view> role) const;

  // One command per selected host (PerHostWords) or per row's content id
  // (PerContentWords), in the order of Hostnames or ContentIDs. Any other
  // generator ends the process through the fatal path. Without a master or a
  // standby row no host is the master's or the standby's, not even one
  // whose name is empty.
  std::vector<ShellCommand> GenerateCommandList(Scope scope, const CommandGenerator& generator) const;
  // The same hosts or contents for a text generator (PerHostText,
  // PerContentText), each text wrapped by ConstructSSHCommand: locally for
  // the master's own host (when there is a master row) or under ON_LOCAL,
  // over ssh otherwise. Any other
  // generator gives an empty list. A command for a host whose name begins
  // with "-" (which ssh and rsync would read as an option) is refused: it
  // keeps its place in the list but is never started, and it fails with a
  // message naming the host (PreparedProcess::Refused). Every command that
  // starts ssh (one over ssh, and every command under ON_LOCAL, whose rsync
  // starts ssh) has SSH_ASKPASS_REQUIRE=never in its ExtraEnv, so that ssh
  // never runs an askpass program.
  std::vector<ShellCommand> GenerateSSHCommandList(Scope scope, const CommandGenerator& generator) const;

  // Forward to the installed Executor.
  RemoteOutput ExecuteClusterCommand(Scope scope, std::vector<ShellCommand>& commandList) const;
  LocalOutput ExecuteLocalCommand(const std::string& commandStr) const;

  // Logs `verboseMsg` (a format without arguments) at verbose level, builds
  // the list with GenerateSSHCommandList and runs it. The returned output
  // owns that list (OwnedCommands).
  RemoteOutput GenerateAndExecuteCommand(std::string_view verboseMsg, Scope scope,
                                         const CommandGenerator& generator) const;

  // Nothing when the run had no errors. Otherwise logs, for each failed
  // command in list order, the message line of `messageFunc` (none for
  // std::monostate) and "Command was: ..." at verbose level; then, when
  // exactly one `noFatal` is given and it is true, logs `finalErrMsg` (a
  // format without arguments) at error level and returns, else ends the
  // process through LogFatalClusterError.
  template <class... B>
    requires(std::same_as<B, bool> && ...)
  void CheckClusterError(const RemoteOutput& remoteOutput, std::string_view finalErrMsg, const MessageFunc& messageFunc,
                         B... noFatal) const {
    detail::checkClusterError(*this, remoteOutput, finalErrMsg, messageFunc, detail::TrailingValues<bool>(noFatal...));
  }
};

// Builds the model over `segConfigs`, which it takes over unchanged, and
// installs an MZDBExecutor.
Cluster NewCluster(std::vector<SegConfig> segConfigs);

// Ends the process through the fatal path with the text
// "<errMessage> on[ master for] <n> host[s]|segment[s]. See <log file> for a
// complete list of errors."
[[noreturn]] void LogFatalClusterError(std::string_view errMessage, Scope scope, std::int64_t numErrors);

template <class... B>
  requires(std::same_as<B, bool> && ...)
Expected<std::vector<SegConfig>> GetSegmentConfiguration(dbconn::DBConn& connection, B... getMirrors) {
  return detail::getSegmentConfiguration(connection, detail::TrailingValues<bool>(getMirrors...));
}

}  // namespace orvel::cluster
