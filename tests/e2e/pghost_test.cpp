// PGHOST as libpq reads it: besides a host name or an address, a value that
// begins with "/" names the directory of the server's Unix-domain socket, as
// administrators set it (PGHOST=/var/run/postgresql). The built binary runs a
// cluster command against a real server that listens on its socket only, so
// a run that gets through cannot have used TCP.
#include <gtest/gtest.h>

#include <string>

#include "support/pg_server.h"
#include "support/private_home.h"
#include "support/run.h"

namespace orvel::testing {
namespace {

TEST(PgHost, SocketDirectoryReachesTheServerThroughItsSocket) {
  ORVEL_SKIP_UNLESS_PRIVATE_HOME();
  PgServerOptions socketOnly;
  socketOnly.Listen = "";
  PgServer server(socketOnly);
  // The master alone: the command list is empty, so nothing runs anywhere.
  server.Exec(
      "CREATE TABLE mz_segment_configuration (dbid smallint, content smallint, role \"char\", port int, hostname "
      "text, datadir text);"
      "INSERT INTO mz_segment_configuration VALUES (1, -1, 'p', " +
      std::to_string(server.Port()) + ", 'mdw', '/data/master');");

  PrivateHome home;
  RunOptions options;
  options.Env["PGUSER"] = PgServer::Superuser();
  options.Env["PGPORT"] = std::to_string(server.Port());
  options.Env["PGPASSFILE"] = "/nonexistent/orvel-pghost-test-pgpass";
  options.Env["ORVEL_HOME"] = "/nonexistent/orvel";
  struct Case {
    const char* label;
    std::string host;
  };
  const Case cases[] = {
      {"the socket directory", server.SocketDir()},
      {"with a final slash", server.SocketDir() + "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    options.Env["PGHOST"] = c.host;
    RunResult r = home.Run({ORVEL_BINARY, "cluster", "status"}, options);
    ASSERT_FALSE(r.TimedOut);
    EXPECT_EQ(r.Stderr, "");
    EXPECT_EQ(r.Stdout,
              "Checking status of ORVEL servers on 0 segment hosts...\n"
              "ORVEL is running on 0 out of 0 hosts\n");
    EXPECT_EQ(r.ExitStatus, 0);
  }
}

}  // namespace
}  // namespace orvel::testing
