// The built binary when the master database's reply to a statement ends
// before its result: the run stops with the tool's error and status 1, as
// for any failed query, and never goes on as if the cluster had no hosts.
// Against a scripted server; the binary runs with a private home
// (support/private_home.h), so the real user's log is never touched.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/private_home.h"
#include "support/run.h"
#include "support/scripted_pg_server.h"

namespace orvel::testing {
namespace {

std::string VersionReply() {
  return PgRowDescription({"versionstring"}) +
         PgDataRow({"PostgreSQL 12.12 (Marzel Database 6.25.3 build dev) on x86_64"}) +
         PgCommandComplete("SELECT 1") + PgReadyForQuery();
}

TEST(IncompleteReply, StopsTheRunWithTheToolsErrorAndStatus1) {
  ORVEL_SKIP_UNLESS_PRIVATE_HOME();
  const std::string verify = PgEmptyQueryResponse() + PgReadyForQuery();
  const std::string segments = "ERROR: Could not retrieve segment information from MZDB.\n";
  const std::string connect = "ERROR: Could not connect to MZDB.\n";
  const std::string connectEnd =
      "Please make sure that your Marzel database is running and you are on the master node.\n";
  struct Case {
    std::string name;
    std::vector<std::string> replies;
    std::string wantStderr;
  } cases[] = {
      {"the configuration query answered by ReadyForQuery alone",
       {PgLoggedIn(), verify, VersionReply(), PgReadyForQuery()},
       segments + "incomplete reply from the server\n"},
      {"a configuration row that libpq cannot read, without CommandComplete",
       {PgLoggedIn(), verify, VersionReply(),
        PgRowDescription({"dbid", "contentid", "role", "port", "hostname", "datadir"}) + PgDataRow({"1"}) +
            PgReadyForQuery()},
       ""},
      {"the version query answered by ReadyForQuery alone",
       {PgLoggedIn(), verify, PgReadyForQuery()},
       connect + "Failed to determine database version: incomplete reply from the server\n" + connectEnd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateHome home;
    ScriptedPgServer server(c.replies);
    RunOptions options;
    options.Env["PGHOST"] = server.Host();
    options.Env["PGPORT"] = std::to_string(server.Port());
    options.Env["PGUSER"] = "admin";
    options.Env["PGPASSFILE"] = "/dev/null/none";
    // The command's own environment is complete: an empty configuration
    // would run over no hosts and report success.
    for (const char* name : {"ORVEL_HOME", "ORVEL_CONF", "MZHOME", "JAVA_HOME"}) options.Env[name] = home.Home();
    RunResult r = home.Run({ORVEL_BINARY, "cluster", "status"}, options);
    ASSERT_FALSE(r.TimedOut);
    EXPECT_EQ(r.ExitStatus, 1) << r.Stdout << r.Stderr;
    EXPECT_EQ(r.Stdout, "");
    if (c.wantStderr.empty()) {
      // libpq's own words on the row follow the tool's.
      EXPECT_TRUE(r.Stderr.starts_with(segments + "incomplete reply from the server: ")) << r.Stderr;
    } else {
      EXPECT_EQ(r.Stderr, c.wantStderr);
    }
  }
}

}  // namespace
}  // namespace orvel::testing
