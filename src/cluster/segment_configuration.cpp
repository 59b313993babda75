// Reading the segment configuration from the master database.
#include "cluster/cluster.h"
#include "dbconn/dbconn.h"
#include "mzlog/format.h"

namespace orvel::cluster {
namespace {

// Servers before 6 keep the data directory in the filespace catalogs.
constexpr std::string_view kOlderServerQuery =
    "\nSELECT\n\ts.dbid,\n\ts.content as contentid,\n\ts.role,\n\ts.port,\n\ts.hostname,\n\te.fselocation as datadir\n"
    "FROM mz_segment_configuration s\nJOIN pg_filespace_entry e ON s.dbid = e.fsedbid\n"
    "JOIN pg_filespace f ON e.fsefsoid = f.oid\n%s\nORDER BY s.content, s.role DESC;";
// Sorting by role descending puts 'p' ahead of 'm', so within one content id the primary's row
// comes before its mirror's. The column names match those of the older query, so one Select into
// SegConfig serves both.
constexpr std::string_view kCurrentServerQuery =
    "\nSELECT\n\tdbid,\n\tcontent as contentid,\n\trole,\n\tport,\n\thostname,\n\tdatadir\n"
    "FROM mz_segment_configuration\n%s\nORDER BY content, role DESC;";

}  // namespace

std::string segmentConfigurationQuery(bool olderServer, bool includeMirrors) {
  // The filespace join gives a row per filespace entry, so the 'pg_system' filter stays even when
  // mirrors are wanted; only the role condition is dropped.
  if (olderServer) {
    return mzlog::Sprintf(kOlderServerQuery, includeMirrors ? "WHERE f.fsname = 'pg_system'"
                                                            : "WHERE s.role = 'p' AND f.fsname = 'pg_system'");
  }
  return mzlog::Sprintf(kCurrentServerQuery, includeMirrors ? "" : "WHERE role = 'p'");
}

Expected<std::vector<SegConfig>> detail::getSegmentConfiguration(dbconn::DBConn& connection,
                                                                 std::span<const bool> getMirrors) {
  const bool* one = detail::ExactlyOne(getMirrors);
  // A null result from ExactlyOne counts as false, which reads primaries only.
  const bool includeMirrors = one != nullptr && *one;
  // connection.Version must be filled in before this call, since it picks the catalog layout to
  // query.
  const std::string query = segmentConfigurationQuery(connection.Version.Before("6"), includeMirrors);
  std::vector<SegConfig> rows;
  if (MaybeError err = connection.Select(rows, query)) return Unexpected(std::move(*err));
  return rows;
}

}  // namespace orvel::cluster
