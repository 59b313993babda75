/*
 * Builds two lookup indexes over the segment rows and answers queries from them. NewCluster moves
 * the rows into the cluster before it takes any address, so the index entries point at the
 * cluster's own rows. Lookups by content id go through getSegmentByRole and those by host through
 * ForHost; both use find, which adds no entry for an unknown key. Running commands is left to the
 * installed Executor.
 */
#include "cluster/cluster.h"

#include <utility>

namespace orvel::cluster {

Cluster NewCluster(std::vector<SegConfig> segConfigs) {
  Cluster cluster;
  cluster.Segments = std::move(segConfigs);
  cluster.Executor = std::make_shared<MZDBExecutor>();
  cluster.ContentIDs.reserve(cluster.Segments.size());
  for (const SegConfig& row : cluster.Segments) {
    cluster.ContentIDs.push_back(row.ContentID);
    std::vector<const SegConfig*>& content = cluster.ByContent[row.ContentID];
    content.push_back(&row);
    // Rows may arrive mirror first; a pair is put primary first. Lists of
    // another length are left as they came.
    if (content.size() == 2 && content[0]->Role == "m") std::swap(content[0], content[1]);
    std::vector<const SegConfig*>& host = cluster.ByHost[row.Hostname];
    host.push_back(&row);
    // A size of 1 right after the push means this is the host's first row, so a host with three
    // rows still gives one name.
    if (host.size() == 1) cluster.Hostnames.push_back(row.Hostname);
  }
  return cluster;
}

const SegConfig* Cluster::getSegmentByRole(std::int64_t contentID, std::span<const std::string_view> role) const {
  auto it = ByContent.find(contentID);
  if (it == ByContent.end() || it->second.empty()) return nullptr;
  const std::vector<const SegConfig*>& rows = it->second;
  const std::string_view* one = detail::ExactlyOne(role);
  // Position decides here, not the Role field: "m" reads the second row whatever its role, and a
  // content with a single row gives null even if that row is a mirror.
  if (one != nullptr && *one == "m") return rows.size() >= 2 ? rows[1] : nullptr;
  return rows[0];
}

namespace {

// Collects one field from each row of a host; an unknown host gives an empty vector.
template <class T, class F>
std::vector<T> ForHost(const Cluster& cluster, const std::string& hostname, F field) {
  std::vector<T> out;
  auto it = cluster.ByHost.find(hostname);
  if (it == cluster.ByHost.end()) return out;
  out.reserve(it->second.size());
  for (const SegConfig* row : it->second) out.push_back(field(*row));
  return out;
}

}  // namespace

std::vector<std::int64_t> Cluster::GetDbidsForHost(const std::string& hostname) const {
  return ForHost<std::int64_t>(*this, hostname, [](const SegConfig& row) { return row.DbID; });
}

std::vector<std::int64_t> Cluster::GetContentsForHost(const std::string& hostname) const {
  return ForHost<std::int64_t>(*this, hostname, [](const SegConfig& row) { return row.ContentID; });
}

std::vector<std::int64_t> Cluster::GetPortsForHost(const std::string& hostname) const {
  return ForHost<std::int64_t>(*this, hostname, [](const SegConfig& row) { return row.Port; });
}

std::vector<std::string> Cluster::GetDirsForHost(const std::string& hostname) const {
  return ForHost<std::string>(*this, hostname, [](const SegConfig& row) { return row.DataDir; });
}

// Needs Executor to be set: NewCluster does that, while a default-constructed Cluster holds a null
// pointer.
RemoteOutput Cluster::ExecuteClusterCommand(Scope scope, std::vector<ShellCommand>& commandList) const {
  return Executor->ExecuteClusterCommand(scope, commandList);
}

LocalOutput Cluster::ExecuteLocalCommand(const std::string& commandStr) const {
  return Executor->ExecuteLocalCommand(commandStr);
}

}  // namespace orvel::cluster
