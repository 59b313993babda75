// The PostgreSQL fixtures that the database tests (and other subsystems'
// tests) stand on: the real server's access rules, its version switch and
// its clean-up; the scripted server's replies, as another client sees them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/pg_server.h"
#include "support/run.h"
#include "support/scripted_pg_server.h"

namespace orvel::testing {
namespace {

// Starts real server processes and a scripted one, then checks them from outside through psql,
// /proc and the files they leave on disk. PsqlAs makes one login in a psql process of its own, so
// a test judges it by exit status and output. ProcessRuns tells whether a server process is alive,
// and the two shutdown tests call it before and after the stop, since a server that never ran
// would also look stopped. Tests that use the server script directly keep its data in a TempDir
// and end by calling its stop command.
RunResult PsqlAs(const PgServer& server, const std::string& user, const std::string& password) {
  RunOptions o;
  o.Env["PGPASSWORD"] = password;
  // Nothing can exist below a character device, so psql finds no password file. Otherwise an entry
  // in the developer's own file could let a login succeed that should fail.
  o.Env["PGPASSFILE"] = "/dev/null/none";
  o.Env["PGCONNECT_TIMEOUT"] = "60";
  return orvel::testing::Run({"psql", "-X", "-At", "-h", server.Host(), "-p", std::to_string(server.Port()), "-U", user,
                              "-d", "postgres", "-c", "SELECT current_user"},
                             o);
}

TEST(PgServerFixture, RolesLogInWithTheirOwnMethod) {
  PgServer server;
  struct Case {
    std::string user, password;
    bool ok;
  } cases[] = {
      {PgServer::ScramUser(), PgServer::ScramPassword(), true},
      {PgServer::ScramUser(), "wrong", false},
      {PgServer::Md5User(), PgServer::Md5Password(), true},
      {PgServer::Md5User(), "wrong", false},
      {PgServer::TrustUser(), "", true},
      {PgServer::Superuser(), "", true},
  };
  for (const auto& c : cases) {
    RunResult r = PsqlAs(server, c.user, c.password);
    EXPECT_EQ(r.ExitStatus == 0, c.ok) << c.user << "/" << c.password << ": " << r.Stderr;
    if (c.ok) {
      // With -At psql prints the bare value, so this also proves that the session belongs to the
      // requested role.
      EXPECT_EQ(r.Stdout, c.user + "\n");
    }
  }
  // The md5 role really is asked for md5, not SCRAM.
  EXPECT_EQ(server.Exec("SELECT left(rolpassword, 3) FROM pg_authid WHERE rolname = '" +
                        std::string(PgServer::Md5User()) + "'"),
            "md5");
}

TEST(PgServerFixture, VersionReportCanBeReplacedAndRestored) {
  PgServer server;
  EXPECT_NE(server.Exec("SELECT version()").find("(Marzel Database 7.1.0 "), std::string::npos);
  server.SetVersionReport("PostgreSQL 9.9 (it's) (Marzel Database 6.1.0)");
  // The schema-qualified call shows that the replacement does not depend on search_path; the quote
  // in the text checks the escaping.
  EXPECT_EQ(server.Exec("SELECT pg_catalog.version()"), "PostgreSQL 9.9 (it's) (Marzel Database 6.1.0)");
  // Functions belong to one database, so one created after the switch must show the replaced
  // report as well.
  server.Exec("CREATE DATABASE other");
  EXPECT_EQ(server.Exec("SELECT version()", "other"), "PostgreSQL 9.9 (it's) (Marzel Database 6.1.0)");
  server.RestoreBuiltinVersion();
  // The server's own report names its own major version, whichever the
  // release ships (server_version_num is not what version() says).
  const std::string major = std::to_string(std::stoi(server.Exec("SHOW server_version_num")) / 10000);
  // A server_version_num of 160004 gives 160004 / 10000 = 16, so the report must begin with
  // "PostgreSQL 16.".
  EXPECT_EQ(server.Exec("SELECT version()").rfind("PostgreSQL " + major + ".", 0), 0u)
      << server.Exec("SELECT version()");
}

// The command name in the stat file may itself hold parentheses, so the search is for the last
// one; the state letter stands two characters further on. In "412 (postgres) S 1" the parenthesis
// is at 13 and the state at 15. A zombie (Z) counts as stopped, and so does an empty read.
bool ProcessRuns(std::int64_t pid) {
  std::string stat = ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST(PgServerFixture, DestructorStopsTheServer) {
  // Copied out of the block because both are needed after the server object is gone.
  std::int64_t pid = 0;
  std::string dir;
  {
    PgServer server;
    pid = server.Pid();
    dir = server.Dir();
    ASSERT_TRUE(ProcessRuns(pid));
  }
  // Checked once without polling, so the destructor must return only after the process has ended.
  EXPECT_FALSE(ProcessRuns(pid));
  EXPECT_TRUE(ReadFileOrEmpty(dir + "/server.env").empty());
}

TEST(PgServerFixture, WatcherStopsTheServerWhenItsOwnerDies) {
  TempDir tmp;
  orvel::testing::ForkedChild owner([] {
    ::pause();
    return std::string();
  });
  const std::string dir = tmp.Path() + "/pg";
  RunResult r = orvel::testing::Run({PgServerScript(), "start", dir, "--owner-pid", std::to_string(owner.Pid())});
  ASSERT_EQ(r.ExitStatus, 0) << r.Stderr;
  // An empty pid file gives 0, which has no /proc entry, so the next assertion fails.
  std::int64_t pid = std::atoll(ReadFileOrEmpty(dir + "/pid").c_str());
  ASSERT_TRUE(ProcessRuns(pid));

  owner.Kill();
  // The watcher acts on its own time after the kill, so this polls for up to 600 * 100 ms, one
  // minute.
  for (int i = 0; i < 600 && ProcessRuns(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(ProcessRuns(pid));
  orvel::testing::Run({PgServerScript(), "stop", dir});  // in case the watcher failed
}

TEST(PgServerFixture, ScriptListensOnTheGivenAddressAndPort) {
  TempDir tmp;
  RefusingPort probe("127.0.0.3");
  const int port = probe.Port();
  // The port is taken on 127.0.0.3 only; 127.0.0.2 is free for the server.
  RunResult r = orvel::testing::Run({PgServerScript(), "start", tmp.Path() + "/pg", "--listen", "127.0.0.2", "--port",
                                     std::to_string(port), "--owner-pid", std::to_string(::getpid())});
  ASSERT_EQ(r.ExitStatus, 0) << r.Stderr;
  EXPECT_NE(r.Stdout.find("PGSERVER_HOST=127.0.0.2\n"), std::string::npos) << r.Stdout;
  EXPECT_NE(r.Stdout.find("PGSERVER_PORT=" + std::to_string(port) + "\n"), std::string::npos) << r.Stdout;
  // Asks the running server itself, as the start output only shows what the script reports.
  RunResult q = orvel::testing::Run({PgServerScript(), "psql", tmp.Path() + "/pg", "-Atc", "SHOW listen_addresses"});
  EXPECT_EQ(q.Stdout, "127.0.0.2\n") << q.Stderr;
  RunResult s = orvel::testing::Run({PgServerScript(), "stop", tmp.Path() + "/pg"});
  EXPECT_EQ(s.ExitStatus, 0) << s.Stderr;
  EXPECT_TRUE(ReadFileOrEmpty(tmp.Path() + "/pg/pid").empty());
}

// psql, a client other than the tool, asks for TLS first (declined), then
// shows every field of the reply; the server saw the start-up as sent.
TEST(ScriptedPgServerFixture, AnotherClientSeesTheChosenReply) {
  ScriptedPgServer server(PgAuthenticationOk() + PgErrorResponse({{'S', "FATAL"},
                                                                  {'V', "FATAL"},
                                                                  {'C', "XX000"},
                                                                  {'M', "first line\nsecond line"},
                                                                  {'D', "a detail"},
                                                                  {'H', "a hint"}}));
  RunOptions o;
  o.Env["PGPASSFILE"] = "/dev/null/none";
  o.Env["PGSSLMODE"] = "prefer";
  o.Env["PGCONNECT_TIMEOUT"] = "60";
  RunResult r = orvel::testing::Run({"psql", "-X", "-h", server.Host(), "-p", std::to_string(server.Port()), "-U",
                                     "odd\nuser", "-d", "some db", "-c", "SELECT 1"},
                                    o);
  EXPECT_EQ(r.ExitStatus, 2) << r.Stderr;
  EXPECT_NE(r.Stderr.find("FATAL:  first line\nsecond line\nDETAIL:  a detail\nHINT:  a hint\n"), std::string::npos)
      << r.Stderr;
  auto startUps = server.StartUps();
  // Stops the test here if the count is wrong, since the lines below index the first element.
  ASSERT_EQ(startUps.size(), 1u);
  EXPECT_EQ(startUps[0]["user"], "odd\nuser");
  EXPECT_EQ(startUps[0]["database"], "some db");
}

}  // namespace
}  // namespace orvel::testing
