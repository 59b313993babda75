// DBConn over the real driver (libpq) against a real PostgreSQL server of
// the test's own: connection failures and their texts, the password file,
// the environment that must not change the connection, transactions,
// reading rows, the version report, lost connections and cancellation.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "dbconn/dbconn.h"
#include "support/log_capture.h"
#include "support/pg_server.h"
#include "support/run.h"
#include "support/system_override.h"

namespace orvel::dbconn {
namespace {

using testing::PgServer;

// Sets (or removes) a real environment variable for the scope: libpq reads
// the process environment, not the system table.
class ScopedEnv {
 public:
  // The old value is copied into old_ before the variable changes, because the pointer getenv
  // returns may not survive a setenv or unsetenv of the same name.
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  // Puts back the state found at construction. A variable that was not set is removed rather than
  // set to "", since libpq can treat the two differently.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  // A copy would restore the variable a second time, perhaps after a later change. With no copy or
  // move, tests build the guard in place, through std::optional::emplace or std::make_unique.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  // Empty when the variable was not set at construction, which is distinct from being set to an
  // empty string.
  std::optional<std::string> old_;
};

// Keeps an unset variable (nullopt) apart from one set to "", and copies the text so that the
// result outlives later changes to the environment.
std::optional<std::string> Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// Each test gets its own server, a test logger, and a home directory of
// its own for ~/.pgpass (no PGPASSFILE unless the test sets one).
class RealServer : public ::testing::Test {
 protected:
  // The lambda reads home_ when it is called, so it must not be used after the fixture is gone.
  // Tests put their .pgpass into this same directory.
  void SetUp() override {
    sys_->CurrentUser = [this]() -> Expected<operating::User> {
      operating::User u;
      u.Username = "tester";
      u.HomeDir = home_.Path();
      return u;
    };
  }

  // Only builds the object. Tests that expect a refusal call Connect themselves and look at its
  // error.
  std::unique_ptr<DBConn> Conn(const std::string& user, const std::string& db = "postgres") {
    return NewDBConn(db, user, server_.Host(), server_.Port());
  }
  // Opens n connections. EXPECT is used because ASSERT cannot return from a function with a
  // result, so a failed connect is recorded and the object is still returned. The text is streamed
  // only on failure, when err holds an error.
  std::unique_ptr<DBConn> Connected(const std::string& user, std::int64_t n = 1) {
    auto conn = Conn(user);
    auto err = conn->Connect(n);
    EXPECT_FALSE(err) << err->Text();
    return conn;
  }
  std::string HostPort() const { return server_.Host() + ":" + std::to_string(server_.Port()); }
  // The default mode is 0600 because libpq ignores a password file that group or others can
  // access. The path is returned so that it can be given to PGPASSFILE.
  std::string WritePassFile(const std::string& name, const std::string& content, int mode = 0600) {
    std::string path = home_.Path() + "/" + name;
    testing::WriteFileOrDie(path, content, mode);
    return path;
  }

  // Members are built in this order and destroyed in reverse: the server starts after PGPASSFILE
  // has been removed, and it is destroyed before the home directory and the environment guard.
  testing::LogCapture log_;
  testing::SystemOverride sys_;
  testing::TempDir home_;
  // Removes a PGPASSFILE inherited from whoever runs the tests, which would otherwise take
  // precedence over the .pgpass in home_.
  ScopedEnv noPassFile_{"PGPASSFILE", std::nullopt};
  PgServer server_;
};

// Declared early because the statement error test uses it before its definition further down.
void TerminateBackend(const PgServer& server, std::int64_t pid);

// Reads one value on connection n. On an error it records a failure naming the query and returns
// whatever value holds, which starts as 0 for numbers and "" for strings, so the test goes on.
template <class T>
T GetOrFail(DBConn& conn, const std::string& query, std::int64_t n = 0) {
  T value{};
  auto err = conn.Get(value, query, n);
  EXPECT_FALSE(err) << query << ": " << (err ? err->Text() : "");
  return value;
}

// Goes through the stages at which a connect can fail: no listener on the port, a missing role, a
// missing database, a wrong password, and no password to send at all.
TEST_F(RealServer, ConnectionFailuresReadAsTheToolsMessages) {
  testing::RefusingPort refusing;
  auto conn = NewDBConn("postgres", PgServer::TrustUser(), "127.0.0.1", refusing.Port());
  auto err = conn->Connect(1);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(),
            "could not connect to server: Connection refused\n\tIs the server running on host "
            "\"127.0.0.1\" and accepting\n\tTCP/IP connections on port " +
                std::to_string(refusing.Port()) + "?");

  err = Conn("nobody_here")->Connect(1);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "Role \"nobody_here\" does not exist on " + HostPort() + ", exiting");

  err = Conn(PgServer::TrustUser(), "no_such_db")->Connect(1);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "Database \"no_such_db\" does not exist on " + HostPort() + ", exiting");

  // Stars in the first four fields match any host, port, database and user, so this one line makes
  // both the SCRAM and the MD5 role send a wrong password.
  WritePassFile(".pgpass", "*:*:*:*:wrong-password\n");
  err = Conn(PgServer::ScramUser())->Connect(1);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(),
            "FATAL: password authentication failed for user \"orvel_scram\" (SQLSTATE 28P01) (" + HostPort() + ")");
  err = Conn(PgServer::Md5User())->Connect(1);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(),
            "FATAL: password authentication failed for user \"orvel_md5\" (SQLSTATE 28P01) (" + HostPort() + ")");

  // libpq's own failures: its message on one line, then host and port.
  std::remove((home_.Path() + "/.pgpass").c_str());
  // With the file gone there is no password to send, so libpq gives up on the client side and the
  // message has no SQLSTATE.
  err = Conn(PgServer::ScramUser())->Connect(1);
  ASSERT_TRUE(err);
  // Only the end is compared, since the words libpq puts in front of it differ between its
  // releases.
  EXPECT_TRUE(err->Text().ends_with("fe_sendauth: no password supplied (" + HostPort() + ")")) << err->Text();
  EXPECT_EQ(err->Text().find('\n'), std::string::npos) << err->Text();
}

// Names with line feeds and quotes, and names that read like the server's
// message: the refusals are still told apart, and their messages are whole.
TEST_F(RealServer, RefusalsOfOddNamesAreToldApart) {
  server_.Exec("CREATE ROLE \"line\nfeed\" LOGIN");
  // In a quoted SQL identifier "" stands for one quote, so the role is named a" does not exist. It
  // exists but may not log in, so its refusal contains the words of a missing role.
  server_.Exec("CREATE ROLE \"a\"\" does not exist\" NOLOGIN");
  // The database exists but refuses connections, which gives a message that spans two lines and is
  // not about a missing name.
  server_.Exec("CREATE DATABASE \"closed\ndb\" ALLOW_CONNECTIONS false");
  struct Case {
    std::string name, user, db, want;  // "@" in `want`, if any, stands for host:port
  } cases[] = {
      {"missing role with a line feed", "bad\nrole", "postgres", "Role \"bad\nrole\" does not exist on @, exiting"},
      {"missing role with a quote", "bad\"role", "postgres", "Role \"bad\"role\" does not exist on @, exiting"},
      {"missing role named like the message", "x\" does not exist", "postgres",
       "Role \"x\" does not exist\" does not exist on @, exiting"},
      {"missing database with a line feed", PgServer::TrustUser(), "no\ndb",
       "Database \"no\ndb\" does not exist on @, exiting"},
      {"missing database with a quote", PgServer::TrustUser(), "no\"db",
       "Database \"no\"db\" does not exist on @, exiting"},
      {"missing database of a role with a line feed", "line\nfeed", "no_such_db",
       "Database \"no_such_db\" does not exist on @, exiting"},
      // Refused for another reason: the server's message, whole.
      {"database of two lines not accepting connections", PgServer::TrustUser(), "closed\ndb",
       "FATAL: database \"closed\ndb\" is not currently accepting connections (SQLSTATE 55000) (@)"},
      // "does not exist" in the text, but no missing role: unchanged.
      {"role that may not log in, named like the message", "a\" does not exist", "postgres",
       "FATAL: role \"a\" does not exist\" is not permitted to log in (SQLSTATE 28000)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string want = c.want;
    // Only the first "@" is replaced, which is enough because no expected text has more than one.
    // The last case has none and is compared as written.
    if (auto at = want.find('@'); at != std::string::npos) want.replace(at, 1, HostPort());
    // The SQLSTATE alone cannot tell the role cases apart: the server uses 28000 both for a
    // missing role and for one that may not log in.
    auto err = Conn(c.user, c.db)->Connect(1);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Text(), want);
  }
}

// A statement's error comes from the result's own fields, so nothing of a
// message of several lines is lost and nothing after it is mistaken for it.
TEST_F(RealServer, StatementErrorsKeepTheWholeMessage) {
  auto conn = Connected(PgServer::TrustUser());
  // The detail and hint imitate a code and a field label. If the error were cut out of the
  // formatted text, XX002 or the hint could get into it; the expected text has only the message
  // and the real code XX001.
  const std::string raise =
      "DO $$ BEGIN RAISE EXCEPTION USING MESSAGE = E'first line\\nsecond line', "
      "DETAIL = 'XX002: looks like a code', HINT = E'HINT:  a hint\\nmore', ERRCODE = 'XX001'; END $$";
  const std::string want = "ERROR: first line\nsecond line (SQLSTATE XX001)";
  auto exec = conn->Exec(raise);
  ASSERT_FALSE(exec);
  EXPECT_EQ(exec.error().Text(), want);
  // Query must report the same error as Exec for the same statement, although it returns a cursor
  // on success.
  auto rows = conn->Query(raise);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().Text(), want);

  // Opening the lost connection again is refused: the server's message,
  // whole, is the statement's error.
  server_.Exec("CREATE ROLE \"going\naway\" LOGIN");
  auto going = Connected("going\naway");
  // The pid has to be read while the connection is alive, as it is the only handle for ending that
  // backend.
  const auto pid = GetOrFail<std::int64_t>(*going, "SELECT pg_backend_pid()");
  TerminateBackend(server_, pid);
  server_.Exec("DROP ROLE \"going\naway\"");
  // Exec meets the lost connection and tries to open it again, which fails because the role was
  // dropped. The error is the server's plain text, without the host and port or the "exiting"
  // wording that Connect gives for a missing role.
  auto again = going->Exec("SELECT 1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "FATAL: role \"going\naway\" does not exist (SQLSTATE 28000)");
}

TEST_F(RealServer, PasswordComesFromThePasswordFile) {
  const std::string port = std::to_string(server_.Port());
  // The fields are host, port, database, user and password. The port is chosen per server, so the
  // line has to be put together at run time.
  const std::string good = "127.0.0.1:" + port + ":postgres:orvel_scram:scram-secret\n";
  struct Case {
    std::string name;
    std::string home;                    // ~/.pgpass
    std::optional<std::string> envFile;  // the file PGPASSFILE names
    std::string user = PgServer::ScramUser();
    // Applies to the file under test: the PGPASSFILE one if the case has it, otherwise ~/.pgpass.
    // When both exist, the home file is written with 0600.
    int mode = 0600;
    bool connects;
  } cases[] = {
      {"home file", good, std::nullopt, PgServer::ScramUser(), 0600, true},
      {"PGPASSFILE over home", "*:*:*:*:wrong\n", good, PgServer::ScramUser(), 0600, true},
      {"PGPASSFILE even when wrong", good, "*:*:*:*:wrong\n", PgServer::ScramUser(), 0600, false},
      {"four stars", "*:*:*:*:scram-secret\n", std::nullopt, PgServer::ScramUser(), 0600, true},
      {"md5 role", "*:*:*:orvel_md5:md5-secret\n", std::nullopt, PgServer::Md5User(), 0600, true},
      {"other port, database or user",
       "127.0.0.1:1:postgres:orvel_scram:scram-secret\n127.0.0.1:" + port +
           ":other:orvel_scram:scram-secret\n*:*:*:orvel_md5:scram-secret\n",
       std::nullopt, PgServer::ScramUser(), 0600, false},
      // libpq's own reader would take "scram-secret" from the six-field line.
      {"four and six fields skipped",
       "127.0.0.1:" + port + ":postgres:orvel_scram\n127.0.0.1:" + port + ":postgres:orvel_scram:scram-secret:x\n",
       std::nullopt, PgServer::ScramUser(), 0600, false},
      {"skipped lines then a good one", "a:b:c:d\n*:*:*:*:scram-secret:x\n" + good, std::nullopt, PgServer::ScramUser(),
       0600, true},
      {"group-readable file ignored", good, std::nullopt, PgServer::ScramUser(), 0640, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WritePassFile(".pgpass", c.home, c.envFile ? 0600 : c.mode);
    // Lives for one round of the loop, so PGPASSFILE is unset again before the next case, which
    // may rely on the home file.
    std::optional<ScopedEnv> env;
    if (c.envFile) env.emplace("PGPASSFILE", WritePassFile("envfile", *c.envFile, c.mode));
    auto conn = Conn(c.user);
    auto err = conn->Connect(1);
    // Compares success with the expected outcome in both directions; the message shows the error,
    // or "connected" when a refusal was expected.
    EXPECT_EQ(!err, c.connects) << (err ? err->Text() : "connected");
    if (!err) {
      EXPECT_EQ(GetOrFail<std::string>(*conn, "SELECT current_user"), c.user);
    }
  }
  // Checked once after the loop. The case with mode 0640 is the one that gives cause for this
  // warning.
  EXPECT_NE(log_.Stderr().find("has group or world access"), std::string::npos) << log_.Stderr();

  // An escaped ":" and "\" in the password field.
  server_.Exec("ALTER ROLE orvel_scram PASSWORD 'pa:ss\\word'");
  // The password is pa:ss\word. In the file the colon and the backslash each need a backslash in
  // front, giving pa\:ss\\word, and the C++ literal doubles every backslash once more.
  WritePassFile(".pgpass", "*:*:*:orvel_scram:pa\\:ss\\\\word\n");
  auto conn = Conn(PgServer::ScramUser());
  auto err = conn->Connect(1);
  EXPECT_FALSE(err) << err->Text();
}

TEST_F(RealServer, TheEnvironmentDoesNotChangeTheConnection) {
  WritePassFile(".pgpass", "*:*:*:orvel_scram:scram-secret\n");
  // A value that got through would tend to show: a wrong PGPASSWORD or an unknown PGSERVICE makes
  // the connect fail, while PGTZ or PGDATESTYLE would appear in the settings read below.
  const std::pair<const char*, const char*> vars[] = {
      {"PGPASSWORD", "wrong"},
      {"PGHOSTADDR", "127.0.0.2"},  // nothing listens there
      {"PGSSLMODE", "require"},     // the server has no TLS
      {"PGGSSENCMODE", "require"},
      {"PGSERVICE", "no_such_service"},
      {"PGOPTIONS", "-c search_path=elsewhere -c application_name=from_options"},
      {"PGAPPNAME", "from_env"},
      {"PGTZ", "America/New_York"},
      {"PGDATESTYLE", "German"},
      {"PGCLIENTENCODING", "LATIN1"},
      {"PGTARGETSESSIONATTRS", "read-only"},  // the server is a primary
      {"PGCONNECT_TIMEOUT", "1"},
      {"PGREQUIREPEER", "nobody"},
      {"PGDATABASE", "no_such_db"},
      {"PGUSER", "nobody_here"},
  };
  // Held by pointer because ScopedEnv can be neither copied nor moved. The vector keeps the
  // variables set until the test ends.
  std::vector<std::unique_ptr<ScopedEnv>> set;
  for (const auto& [name, value] : vars) set.push_back(std::make_unique<ScopedEnv>(name, value));

  // PGPASSWORD is wrong at this point, so success means that the password came from the file. Two
  // connections are opened so that the second can be checked as well.
  auto conn = Connected(PgServer::ScramUser(), 2);
  ASSERT_TRUE(conn->ConnPool);
  // An empty name rules out two sources at once: PGAPPNAME and the application_name inside
  // PGOPTIONS.
  EXPECT_EQ(GetOrFail<std::string>(*conn,
                                   "SELECT application_name FROM pg_stat_activity "
                                   "WHERE pid = pg_backend_pid()"),
            "");
  EXPECT_EQ(GetOrFail<std::string>(*conn,
                                   "SELECT host(client_addr) FROM pg_stat_activity "
                                   "WHERE pid = pg_backend_pid()"),
            "127.0.0.1");
  EXPECT_EQ(GetOrFail<std::string>(*conn, "SHOW search_path"), "\"$user\", public");
  EXPECT_EQ(GetOrFail<std::string>(*conn, "SHOW TimeZone"), "UTC");
  EXPECT_EQ(GetOrFail<std::string>(*conn, "SHOW DateStyle"), "ISO, MDY");
  EXPECT_EQ(GetOrFail<std::string>(*conn, "SHOW client_encoding"), "UTF8");
  EXPECT_EQ(GetOrFail<std::string>(*conn, "SELECT current_user"), "orvel_scram");
  EXPECT_EQ(GetOrFail<std::string>(*conn, "SELECT current_database()"), "postgres");
  EXPECT_EQ(GetOrFail<std::string>(*conn,
                                   "SELECT coalesce(ssl::text, 'none') FROM pg_stat_ssl "
                                   "WHERE pid = pg_backend_pid()"),
            "false");

  // Both connections saw the same, and the variables are back as they were.
  EXPECT_EQ(GetOrFail<std::string>(*conn, "SHOW TimeZone", 1), "UTC");
  for (const auto& [name, value] : vars) EXPECT_EQ(Getenv(name), std::string(value)) << name;

  // The password in PGPASSWORD, right this time, is still not used.
  std::remove((home_.Path() + "/.pgpass").c_str());
  // Declared after the first set of guards and so destroyed before them: it puts back "wrong", and
  // then the earlier guard restores the value from before the test.
  ScopedEnv right("PGPASSWORD", PgServer::ScramPassword());
  // Takes away the address where nothing listens, so that it cannot be the reason for the failure
  // expected below.
  ScopedEnv noAddr("PGHOSTADDR", std::nullopt);
  auto err = Conn(PgServer::ScramUser())->Connect(1);
  ASSERT_TRUE(err);
  EXPECT_NE(err->Text().find("no password supplied"), std::string::npos) << err->Text();
}

// These characters separate the parts of a connection URL. Pasted in unescaped, ops@site:1 would
// break at "@" and ":", and the database name at "/", "?" or "#". The server is asked for both
// names to show that they arrived whole.
TEST_F(RealServer, SpecialCharactersInRoleAndDatabaseNames) {
  server_.Exec("CREATE ROLE \"ops@site:1\" LOGIN");
  server_.Exec("CREATE DATABASE \"db/with?odd#chars%\"");
  auto conn = NewDBConn("db/with?odd#chars%", "ops@site:1", server_.Host(), server_.Port());
  ASSERT_FALSE(conn->Connect(1));
  EXPECT_EQ(GetOrFail<std::string>(*conn, "SELECT current_user"), "ops@site:1");
  EXPECT_EQ(GetOrFail<std::string>(*conn, "SELECT current_database()"), "db/with?odd#chars%");
}

TEST_F(RealServer, TransactionsRunOnTheirOwnConnectionAndAreSerializable) {
  auto conn = Connected(PgServer::Superuser(), 2);
  // The last argument picks the connection in the pool. Different backend pids prove that the two
  // numbers lead to separate sessions.
  const auto pid0 = GetOrFail<std::int64_t>(*conn, "SELECT pg_backend_pid()", 0);
  const auto pid1 = GetOrFail<std::int64_t>(*conn, "SELECT pg_backend_pid()", 1);
  EXPECT_NE(pid0, pid1);

  ASSERT_FALSE(conn->Begin(1));
  EXPECT_EQ(GetOrFail<std::string>(*conn, "SHOW transaction_isolation", 1), "serializable");
  EXPECT_EQ(GetOrFail<std::int64_t>(*conn, "SELECT pg_backend_pid()", 1), pid1);
  // Connection 0 has no transaction open, so it still reports the server's default level while
  // connection 1 is serializable.
  EXPECT_EQ(GetOrFail<std::string>(*conn, "SHOW transaction_isolation"), "read committed");
  std::vector<std::int64_t> pids;
  // The WithArgs calls take no connection number. Getting pid0 back shows that they run on
  // connection 0, even while connection 1 is in a transaction.
  ASSERT_FALSE(conn->SelectWithArgs(pids, "SELECT pg_backend_pid() WHERE $1::int = 1", 1));
  EXPECT_EQ(pids, std::vector<std::int64_t>{pid0});
  // Work inside the transaction is not seen outside it until the commit.
  ASSERT_TRUE(conn->Exec("CREATE TABLE t (x int)", 1));
  EXPECT_EQ(GetOrFail<std::int64_t>(*conn, "SELECT count(*) FROM pg_class WHERE relname = 't'"), 0);
  ASSERT_FALSE(conn->Commit(1));
  EXPECT_EQ(GetOrFail<std::int64_t>(*conn, "SELECT count(*) FROM pg_class WHERE relname = 't'"), 1);
  // Serializable belonged to that one transaction. After the commit the session is back at its
  // default.
  EXPECT_EQ(GetOrFail<std::string>(*conn, "SHOW transaction_isolation", 1), "read committed");

  // The WithArgs operations follow a transaction on connection 0.
  ASSERT_FALSE(conn->Begin());
  std::string level;
  ASSERT_FALSE(conn->GetWithArgs(level, "SELECT current_setting($1)", "transaction_isolation"));
  EXPECT_EQ(level, "serializable");
  auto inserted = conn->Exec("INSERT INTO t SELECT generate_series(1, 3)");
  ASSERT_TRUE(inserted) << inserted.error().Text();
  EXPECT_EQ(inserted->RowsAffected, 3);
  // In PostgreSQL's INSERT tag the first number is a fixed 0 and the second is the row count, so
  // RowsAffected has to come from the 3.
  EXPECT_EQ(inserted->CommandTag, "INSERT 0 3");
  auto rows = conn->QueryWithArgs("SELECT x FROM t WHERE x >= $1 ORDER BY x", 2);
  ASSERT_TRUE(rows) << rows.error().Text();
  std::vector<int> xs;
  while (rows->Next()) {
    int x = 0;
    ASSERT_FALSE(rows->Scan(x));
    xs.push_back(x);
  }
  // Next returns false both at the end of the rows and on an error, so Err must be asked before
  // the collected rows can be relied on.
  EXPECT_FALSE(rows->Err());
  EXPECT_EQ(xs, (std::vector<int>{2, 3}));
  // Undoes the three inserted rows. Table t itself stays, because its creation was committed
  // earlier on connection 1.
  ASSERT_FALSE(conn->Rollback());
  EXPECT_EQ(GetOrFail<std::int64_t>(*conn, "SELECT count(*) FROM t"), 0);
}

TEST_F(RealServer, CommitsTheServerRejectsAreErrorsAndEndTheTransaction) {
  auto conn = Connected(PgServer::Superuser());
  ASSERT_TRUE(
      conn->Exec("CREATE TABLE parent (id int PRIMARY KEY); "
                 "CREATE TABLE child (p int REFERENCES parent DEFERRABLE INITIALLY DEFERRED)"));
  ASSERT_FALSE(conn->Begin());
  ASSERT_TRUE(conn->Exec("INSERT INTO child VALUES (1)"));  // checked only at commit
  auto err = conn->Commit();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(),
            "ERROR: insert or update on table \"child\" violates foreign key constraint \"child_p_fkey\" "
            "(SQLSTATE 23503)");
  // The failed commit has already ended the transaction, so a second one finds nothing to commit
  // and returns the message for that case.
  err = conn->Commit();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), kCommitNone);

  // A transaction that failed earlier: the server answers COMMIT with a
  // rollback, which must not pass for a commit.
  ASSERT_FALSE(conn->Begin());
  ASSERT_TRUE(conn->Exec("INSERT INTO parent VALUES (1)"));
  // The error puts the open transaction into the failed state, so the row with id 1 inserted just
  // before can no longer be committed.
  auto bad = conn->Exec("SELECT 1/0");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "ERROR: division by zero (SQLSTATE 22012)");
  err = conn->Commit();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "commit unexpectedly resulted in rollback");
  // The count is 0, which confirms the rollback, and the query runs normally, which shows that the
  // failed transaction is no longer open.
  EXPECT_EQ(GetOrFail<std::int64_t>(*conn, "SELECT count(*) FROM parent"), 0);

  ASSERT_FALSE(conn->Begin());
  ASSERT_TRUE(conn->Exec("INSERT INTO parent VALUES (2)"));
  ASSERT_FALSE(conn->Commit());
  EXPECT_EQ(GetOrFail<std::int64_t>(*conn, "SELECT count(*) FROM parent"), 1);
}

// The starting values show which fields a query left alone: after reading only the port, DbID is
// still -1 and Hostname still "unchanged".
struct SegRow {
  std::int64_t DbID = -1;
  std::int64_t ContentID = -1;
  std::string Role = "unchanged";
  std::int64_t Port = -1;
  std::string Hostname = "unchanged";
  std::string DataDir = "unchanged";
};
// Lists the fields that columns can be read into. Lower-case column names such as dbid find DbID,
// but content has no field of that name and must be selected as contentid.
ORVEL_DB_FIELDS(SegRow, DbID, ContentID, Role, Port, Hostname, DataDir)

TEST_F(RealServer, RowsIntoRecords) {
  auto conn = Connected(PgServer::Superuser());
  ASSERT_TRUE(
      conn->Exec("CREATE TABLE seg (dbid int2, content int2, role char(1), port int4, hostname text, "
                 "datadir text); INSERT INTO seg VALUES (1, -1, 'p', 5432, 'mdw', '/data/m'), "
                 "(2, 0, 'p', 6000, 'sdw1', '/data/p0'), (3, 0, 'm', 7000, NULL, '/data/m0')"));

  SegRow one;
  ASSERT_FALSE(conn->Get(one, "SELECT port FROM seg WHERE dbid = 2"));
  EXPECT_EQ(one.Port, 6000);
  EXPECT_EQ(one.Hostname, "unchanged");
  EXPECT_EQ(one.DbID, -1);

  std::vector<SegRow> rows;
  // The columns are narrower than the fields: int2 and int4 values are read into 64-bit integers,
  // and char(1) into a string.
  ASSERT_FALSE(conn->Select(rows,
                            "SELECT dbid, content AS contentid, role, port, hostname, datadir FROM seg "
                            "WHERE hostname IS NOT NULL ORDER BY dbid"));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].DbID, 2);
  EXPECT_EQ(rows[1].ContentID, 0);
  EXPECT_EQ(rows[1].Role, "p");
  EXPECT_EQ(rows[1].Hostname, "sdw1");
  EXPECT_EQ(rows[1].DataDir, "/data/p0");

  struct Case {
    std::string query, error;
  } cases[] = {
      {"SELECT dbid, hostname FROM seg ORDER BY dbid",
       "Scan error on column index 1, name \"hostname\": converting NULL to string is unsupported"},
      {"SELECT dbid, 1 AS extra FROM seg", "missing destination name extra in SegRow"},
      {"SELECT 'x'::text AS port",
       "Scan error on column index 0, name \"port\": converting \"x\" to int64: invalid "
       "syntax"},
      {"SELECT dbid FROM seg WHERE false", ""},
      {"SELECT nosuch FROM seg", "ERROR: column \"nosuch\" does not exist (SQLSTATE 42703)"},
  };
  // In the NULL hostname case rows 1 and 2 convert well and row 3 fails, yet got must stay empty:
  // a failed Select hands over no partial result.
  for (const auto& c : cases) {
    std::vector<SegRow> got;
    auto err = conn->Select(got, c.query);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err->Text();
    } else {
      ASSERT_TRUE(err) << c.query;
      EXPECT_EQ(err->Text(), c.error);
    }
    EXPECT_TRUE(got.empty()) << c.query;
    // The connection is free for the next statement.
    EXPECT_EQ(GetOrFail<int>(*conn, "SELECT 1"), 1) << c.query;
  }
  SegRow none;
  // Get needs a row, so an empty result is an error here, while Select above takes the same query
  // as success with an empty vector.
  auto err = conn->Get(none, "SELECT dbid FROM seg WHERE false");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "sql: no rows in result set");
}

TEST_F(RealServer, CursorsReadRowByRowAndHoldTheirConnection) {
  auto conn = Connected(PgServer::TrustUser());
  {
    // With 100000 rows the statement still has rows to deliver after the first is read, so the
    // connection really is in use when Exec is tried.
    auto rows = conn->Query("SELECT i, 'n' || i AS name FROM generate_series(1, 100000) i");
    ASSERT_TRUE(rows) << rows.error().Text();
    EXPECT_EQ(rows->Columns(), (std::vector<std::string>{"i", "name"}));
    ASSERT_TRUE(rows->Next());
    EXPECT_EQ(rows->Values(), (std::vector<Cell>{Cell("1"), Cell("n1")}));
    // The open cursor holds the only connection, so another statement is refused with an error.
    auto busy = conn->Exec("SELECT 1");
    ASSERT_FALSE(busy);
    EXPECT_NE(busy.error().Text().find("row cursor is still open"), std::string::npos) << busy.error().Text();
    // Closed early (by the destructor here): the connection is free again.
  }
  EXPECT_EQ(GetOrFail<int>(*conn, "SELECT 2"), 2);

  // An error after some rows ends the rows and is the cursor's error.
  auto rows = conn->Query("SELECT 10 / (3 - i) AS q FROM generate_series(1, 5) i");
  ASSERT_TRUE(rows) << rows.error().Text();
  std::vector<int> qs;
  while (rows->Next()) {
    int q = 0;
    ASSERT_FALSE(rows->Scan(q));
    qs.push_back(q);
  }
  EXPECT_EQ(qs, (std::vector<int>{5, 10}));
  ASSERT_TRUE(rows->Err());
  EXPECT_EQ(rows->Err()->Text(), "ERROR: division by zero (SQLSTATE 22012)");
  EXPECT_FALSE(rows->Next());
  // The cursor object is still in scope here, so it is the end of its rows, not its destruction,
  // that freed the connection.
  EXPECT_EQ(GetOrFail<int>(*conn, "SELECT 3"), 3);

  // A statement the server rejects fails Query itself.
  auto bad = conn->Query("SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "ERROR: syntax error at or near \"SELEC\" (SQLSTATE 42601)");
}

TEST_F(RealServer, VersionReportDecidesConnect) {
  // The report carries two version numbers. The one after "Marzel Database" counts: VersionString
  // keeps the build, SemVer holds 6.1.0, and the 9.9.9 is passed over.
  server_.SetVersionReport("PostgreSQL 9.9.9 (Marzel Database 6.1.0 build 42) on x86_64");
  auto conn = Conn(PgServer::TrustUser());
  ASSERT_FALSE(conn->Connect(1));
  EXPECT_EQ(conn->Version.VersionString, "6.1.0 build 42");
  EXPECT_EQ(conn->Version.SemVer.String(), "6.1.0");
  EXPECT_FALSE(conn->Version.Before("6"));
  conn->Close();

  struct Case {
    std::string report, cause;
  } cases[] = {
      {"", "does not name a Marzel Database"},  // "": the server's own version()
      {"PostgreSQL 12 (Marzel Database 6.1 build 42)", "no version number"},
      {"PostgreSQL 12 (Marzel Database 6.01.0)", "leading zero"},
      {"PostgreSQL 9.9 (beta) (Marzel Database 6.1.0)", "before"},
  };
  for (const auto& c : cases) {
    if (c.report.empty()) {
      server_.RestoreBuiltinVersion();
    } else {
      server_.SetVersionReport(c.report);
    }
    auto err = conn->Connect(1);
    ASSERT_TRUE(err) << c.report;
    EXPECT_TRUE(err->Text().starts_with("Failed to determine database version: ")) << err->Text();
    EXPECT_NE(err->Text().find(c.cause), std::string::npos) << err->Text();
    // A failed Connect leaves Version as the last successful one set it, so the earlier build is
    // still there after each bad report.
    EXPECT_EQ(conn->Version.VersionString, "6.1.0 build 42");
    // Ends this attempt, so that the next round can call Connect on the same object again.
    conn->Close();
  }
}

// Ends the server side of a connection and waits (bounded) until it is gone.
void TerminateBackend(const PgServer& server, std::int64_t pid) {
  server.Exec("SELECT pg_terminate_backend(" + std::to_string(pid) + ")");
  // pg_terminate_backend only signals the process, so its end has to be awaited. 600 rounds of 50
  // ms allow about 30 seconds; after that a failure is recorded and the test goes on.
  for (int i = 0; i < 600; ++i) {
    if (server.Exec("SELECT count(*) FROM pg_stat_activity WHERE pid = " + std::to_string(pid)) == "0") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "backend " << pid << " did not end";
}

TEST_F(RealServer, ALostConnectionIsOpenedAgainOutsideATransaction) {
  auto conn = Connected(PgServer::TrustUser());
  const auto pid = GetOrFail<std::int64_t>(*conn, "SELECT pg_backend_pid()");
  TerminateBackend(server_, pid);
  // The loss is not reported: the statement runs on a new connection, and the different pid proves
  // that this is another backend.
  const auto again = GetOrFail<std::int64_t>(*conn, "SELECT pg_backend_pid()");
  EXPECT_NE(again, pid);

  // Inside a transaction the loss is an error, and so is the commit; the
  // next statement outside the transaction connects again.
  ASSERT_FALSE(conn->Begin());
  TerminateBackend(server_, again);
  // Reconnecting silently here would run the statement outside the transaction whose earlier work
  // was lost, so an error is required instead.
  EXPECT_FALSE(conn->Exec("SELECT 1"));
  EXPECT_TRUE(conn->Commit());
  // The slot of connection 0 is empty although Commit failed. Otherwise the next statement would
  // still count as part of the lost transaction.
  EXPECT_FALSE((*conn->Tx)[0]);
  EXPECT_EQ(GetOrFail<int>(*conn, "SELECT 4"), 4);
}

TEST_F(RealServer, ExecContextEndsOnCancelAndDeadline) {
  auto conn = Connected(PgServer::TrustUser());
  {
    QueryContext ctx;
    // ExecContext blocks this thread, so the cancel must come from another one. The wait is at
    // most 1200 rounds of 50 ms, about 60 seconds, and then it cancels anyway, long before the 600
    // second sleep would end.
    std::thread canceller([&] {
      // Cancel once the statement runs on the server (bounded wait).
      for (int i = 0; i < 1200; ++i) {
        // The pattern is tied to the start of the query text, so this polling statement, which
        // begins with SELECT count, does not find itself.
        if (server_.Exec("SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'SELECT pg_sleep(600)%'") != "0") {
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      ctx.Cancel();
    });
    auto result = conn->ExecContext(ctx, "SELECT pg_sleep(600)");
    // Joined before any ASSERT, since returning early with a running thread would destroy a
    // joinable std::thread and end the process. The thread also uses ctx by reference.
    canceller.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(), "context canceled");
  }
  {
    auto ctx = QueryContext::WithTimeout(std::chrono::milliseconds(200));
    auto result = conn->ExecContext(ctx, "SELECT pg_sleep(600)");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(), "context deadline exceeded");
  }
  {
    QueryContext ctx;
    // Cancelled before the call, so the statement must not run at all. The table count after this
    // block checks that on the server.
    ctx.Cancel();
    auto result = conn->ExecContext(ctx, "CREATE TABLE never (x int)");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(), "context canceled");
  }
  EXPECT_EQ(GetOrFail<std::int64_t>(*conn, "SELECT count(*) FROM pg_class WHERE relname = 'never'"), 0);
  // A context that is not cancelled works on the same connection, so the earlier cancellations did
  // not leave it unusable.
  QueryContext live;
  auto result = conn->ExecContext(live, "SELECT 1");
  EXPECT_TRUE(result) << result.error().Text();
}

// The sockets of this process whose peer is the server.
std::vector<int> SocketsTo(int port) {
  std::vector<int> fds;
  // Tries each descriptor number below 1024. getpeername fails for closed ones, plain files and
  // unconnected sockets, and these are skipped.
  for (int fd = 0; fd < 1024; ++fd) {
    // Large enough for every address family; it is read as sockaddr_in only after the family is
    // known to be AF_INET.
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.ss_family != AF_INET) continue;
    // The port in the address is in network byte order and must be converted before it is compared
    // with the plain number.
    if (ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port) == port) fds.push_back(fd);
  }
  return fds;
}

TEST_F(RealServer, ConnectionsKeepAliveWithAFiveMinutePeriod) {
  auto conn = Connected(PgServer::TrustUser(), 2);
  const std::vector<int> fds = SocketsTo(server_.Port());
  // Exactly one socket per pooled connection; a different count would mean that the options below
  // were read from the wrong sockets.
  ASSERT_EQ(fds.size(), 2u);
  for (int fd : fds) {
    int on = 0, idle = 0, interval = 0;
    socklen_t len = sizeof(int);
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len), 0);
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len), 0);
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &len), 0);
    EXPECT_EQ(on, 1);
    // Both periods are in seconds: 300 is the five minutes of idle time before the first probe and
    // also the gap between probes.
    EXPECT_EQ(idle, 300);
    EXPECT_EQ(interval, 300);
  }
}

TEST_F(RealServer, ServerNoticesGoToTheLogFileOnly) {
  auto conn = Connected(PgServer::TrustUser());
  // RAISE puts 42 in place of the %, which gives the text looked for in the log.
  ASSERT_TRUE(conn->Exec("DO $$ BEGIN RAISE NOTICE 'orvel notice %', 42; END $$"));
  EXPECT_NE(log_.File().find("NOTICE:  orvel notice 42"), std::string::npos) << log_.File();
  EXPECT_EQ(log_.Stdout(), "");
  // libpq prints notices to stderr unless a handler is installed, so an empty stderr shows that
  // they were redirected.
  EXPECT_EQ(log_.Stderr(), "");
}

}  // namespace
}  // namespace orvel::dbconn
