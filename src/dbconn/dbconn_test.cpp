// DBConn's own rules, over a fake driver: building from the environment,
// the state machine of Connect and Close, the translation of connection
// errors, connection numbers and the routing of statements and
// transactions. What libpq and a real server do is in pq_driver_test.cpp.
#include "dbconn/dbconn.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "mzlog/fatal.h"
#include "support/log_capture.h"
#include "support/system_override.h"

namespace orvel::dbconn {
namespace {

// What every fake handle did, in order, as text: "connect <driver> <url>",
// "h0 exec <q>", "h1 tx query <q> [args]", "h0 begin", "h0 commit", "h0 close".
struct FakeWorld {
  // Shared by the driver, handles and transactions through a reference to the world, so one list
  // shows the order of calls across connections.
  std::vector<std::string> log;
  // Counts connection attempts, refused ones included. The value before an attempt becomes that
  // attempt's index and the number in the handle's name, so a reconnect after one successful
  // attempt yields "h1", not "h0".
  int connects = 0;
  // Indexes start at 0: an entry under 1 refuses the second attempt of this world, whichever
  // DBConn makes it.
  std::map<int, ::orvel::Error> connectErrors;  // by call index
  // Returned as the single cell of the version query. The tests expect "6.1.0 build 1" to be taken
  // from the text in parentheses.
  std::string versionReport = "PostgreSQL 12.12 (Marzel Database 6.1.0 build 1) on x86_64";
  // Looked up by the bare statement text, without arguments. An entry keeps failing its statement
  // on every handle and transaction until a test removes it.
  std::map<std::string, ::orvel::Error> failing;  // statement text -> error
  ::orvel::MaybeError beginError, commitError;

  // Matches a whole entry, not a prefix: a statement logged with arguments is found only if the
  // arguments are spelled out too.
  bool Sent(const std::string& entry) const { return std::find(log.begin(), log.end(), entry) != log.end(); }
};

// Puts a space before each argument so the result can be appended directly to the query: "x" and
// an empty optional give " x NULL". A string argument "NULL" would look the same as a null one in
// the log.
std::string ArgsText(std::span<const Arg> args) {
  std::string out;
  for (const auto& a : args) out += " " + a.Text().value_or("NULL");
  return out;
}

class FakeRows final : public RowSource {
 public:
  FakeRows(std::vector<std::string> columns, std::vector<std::vector<Cell>> rows)
      : columns_(std::move(columns)), rows_(std::move(rows)) {}
  const std::vector<std::string>& Columns() const override { return columns_; }
  // Copies out the next stored row and advances. At the end it returns false and leaves the
  // caller's row as it was.
  bool Next(std::vector<Cell>& row) override {
    if (next_ >= rows_.size()) return false;
    row = rows_[next_++];
    return true;
  }
  // The rows themselves cannot fail here; a failing query is refused earlier, in DoQuery, before a
  // row source exists.
  MaybeError Err() const override { return std::nullopt; }
  MaybeError Close() override { return std::nullopt; }

 private:
  std::vector<std::string> columns_;
  std::vector<std::vector<Cell>> rows_;
  std::size_t next_ = 0;
};

// Runs statements for one handle (tx = "" or " tx"), logging each.
class FakeRunner {
 public:
  // Keeps a reference, so the world has to outlive every handle and transaction made over it. The
  // name becomes the prefix of each logged statement.
  FakeRunner(FakeWorld& world, std::string name) : world_(world), name_(std::move(name)) {}

  Expected<ExecResult> DoExec(const std::string& query, std::span<const Arg> args) {
    // Logged before the failure lookup, so a refused statement still appears in the log as sent.
    world_.log.push_back(name_ + " exec " + query + ArgsText(args));
    if (auto it = world_.failing.find(query); it != world_.failing.end()) return Unexpected(it->second);
    return ExecResult{1, "FAKE"};
  }
  Expected<std::unique_ptr<RowSource>> DoQuery(const std::string& query, std::span<const Arg> args) {
    world_.log.push_back(name_ + " query " + query + ArgsText(args));
    // Checked ahead of the version query, which lets a test make version detection itself fail by
    // listing that query in the failing map.
    if (auto it = world_.failing.find(query); it != world_.failing.end()) return Unexpected(it->second);
    if (query == kVersionQuery) {
      return std::unique_ptr<RowSource>(std::make_unique<FakeRows>(
          std::vector<std::string>{"versionstring"}, std::vector<std::vector<Cell>>{{Cell(world_.versionReport)}}));
    }
    // Every other query answers with one row naming the runner.
    return std::unique_ptr<RowSource>(
        std::make_unique<FakeRows>(std::vector<std::string>{"runner"}, std::vector<std::vector<Cell>>{{Cell(name_)}}));
  }

 protected:
  FakeWorld& world_;
  std::string name_;
};

// Passes "h0 tx" to the runner but keeps the plain "h0" for itself. Statements are therefore
// logged as "h0 tx exec ...", while ending the transaction is logged as "h0 commit" or "h0
// rollback".
class FakeTx final : public Transaction, FakeRunner {
 public:
  FakeTx(FakeWorld& world, const std::string& handle) : FakeRunner(world, handle + " tx"), handle_(handle) {}
  Expected<ExecResult> Exec(const std::string& q, std::span<const Arg> a, QueryContext*) override {
    return DoExec(q, a);
  }
  Expected<std::unique_ptr<RowSource>> Query(const std::string& q, std::span<const Arg> a, QueryContext*) override {
    return DoQuery(q, a);
  }
  MaybeError Commit() override {
    world_.log.push_back(handle_ + " commit");
    // The commit is logged even when this error is set, and the error stays in force for later
    // commits until the test resets it.
    return world_.commitError;
  }
  MaybeError Rollback() override {
    world_.log.push_back(handle_ + " rollback");
    return std::nullopt;
  }

 private:
  std::string handle_;
};

// Its name doubles as the answer to ordinary queries, so a test can read the name back through
// DBConn and learn which handle, or which transaction, ran the statement.
class FakeHandle final : public DBHandle, FakeRunner {
 public:
  FakeHandle(FakeWorld& world, const std::string& name) : FakeRunner(world, name) {}
  Expected<ExecResult> Exec(const std::string& q, std::span<const Arg> a, QueryContext*) override {
    return DoExec(q, a);
  }
  Expected<std::unique_ptr<RowSource>> Query(const std::string& q, std::span<const Arg> a, QueryContext*) override {
    return DoQuery(q, a);
  }
  Expected<std::unique_ptr<Transaction>> Begin() override {
    world_.log.push_back(name_ + " begin");
    // A refused begin leaves "h0 begin" in the log but creates no transaction object.
    if (world_.beginError) return Unexpected(*world_.beginError);
    return std::unique_ptr<Transaction>(std::make_unique<FakeTx>(world_, name_));
  }
  void SetMaxOpenConns(int n) override { world_.log.push_back(name_ + " max open " + std::to_string(n)); }
  void SetMaxIdleConns(int n) override { world_.log.push_back(name_ + " max idle " + std::to_string(n)); }
  MaybeError Close() override {
    world_.log.push_back(name_ + " close");
    return std::nullopt;
  }
};

class FakeDriver final : public DBDriver {
 public:
  explicit FakeDriver(FakeWorld& world) : world_(world) {}
  Expected<std::unique_ptr<DBHandle>> Connect(const std::string& driverName, const std::string& url) override {
    // The number is taken before the refusal check, so a refused attempt uses up its index and the
    // next handle gets a higher one.
    int index = world_.connects++;
    world_.log.push_back("connect " + driverName + " " + url);
    if (auto it = world_.connectErrors.find(index); it != world_.connectErrors.end()) {
      return Unexpected(it->second);
    }
    return std::unique_ptr<DBHandle>(std::make_unique<FakeHandle>(world_, "h" + std::to_string(index)));
  }

 private:
  FakeWorld& world_;
};

// Runs the callable and returns the text of the fatal stop it throws. When it returns normally the
// marker text comes back instead, so a missing stop shows up as a readable mismatch. Any other
// exception passes through.
template <class F>
std::string FatalText(F&& f) {
  try {
    f();
  } catch (const mzlog::FatalStop& stop) {
    return stop.Text;
  }
  return "<no fatal stop>";
}

class DBConnFake : public ::testing::Test {
 protected:
  // The driver has to be replaced before Connect, since NewDBConn installs the libpq one. Each
  // call makes a new FakeDriver over the same world, so the log and the attempt numbers continue
  // across DBConns.
  std::unique_ptr<DBConn> NewFake(const std::string& host = "dbhost", std::int64_t port = 5432) {
    auto conn = NewDBConn("postgres", "admin", host, port);
    conn->Driver = std::make_shared<FakeDriver>(world_);
    return conn;
  }
  std::unique_ptr<DBConn> Connected(std::int64_t n) {
    auto conn = NewFake();
    auto err = conn->Connect(n);
    // The streamed text is evaluated only when the expectation fails, which is exactly when err
    // holds an error to dereference.
    EXPECT_FALSE(err) << err->Text();
    // Drops the connect, limit and version entries so a test sees only its own statements. The
    // attempt counter is not reset: after Connected(1) the next attempt has index 1.
    world_.log.clear();
    return conn;
  }

  testing::LogCapture log_;
  // A fixture member, so it outlives the DBConns that are local to the test bodies and whose
  // handles refer to it.
  FakeWorld world_;
};

TEST(ConnectionURL, BuildsTheURLAndEncodesOnlyWhatURLsWouldMisread) {
  EXPECT_EQ(BuildConnectionURL("admin", "dbhost", 5432, "postgres"),
            "postgres://admin@dbhost:5432/postgres?sslmode=disable");
  // Dot, hyphen, underscore and tilde pass through as they are, as do letters and digits.
  EXPECT_EQ(BuildConnectionURL("gp.admin-1_x~", "10.0.0.5", 6000, "my_db"),
            "postgres://gp.admin-1_x~@10.0.0.5:6000/my_db?sslmode=disable");
  // Reserved characters in any part must be escaped or they would move the boundaries of the URL:
  // "@" becomes %40, ":" %3A and "/" %2F. The percent sign itself becomes %25, so existing text
  // cannot be taken for an escape.
  EXPECT_EQ(BuildConnectionURL("a@b:c", "::1", 5432, "d/b?#%"),
            "postgres://a%40b%3Ac@%3A%3A1:5432/d%2Fb%3F%23%25?sslmode=disable");
}

TEST_F(DBConnFake, ConnectOpensVerifiedHandlesAndReadsTheVersion) {
  auto conn = NewFake();
  // Connect returns an optional error, so a false result means success. The same reading applies
  // to Begin, Commit, Rollback, Get and SelectWithArgs in the tests below.
  ASSERT_FALSE(conn->Connect(2));
  // The exact order matters: each handle is opened and limited to one connection before the next
  // is opened, and the version is asked once, over handle 0, after the whole pool stands.
  EXPECT_EQ(world_.log, (std::vector<std::string>{
                            "connect postgres postgres://admin@dbhost:5432/postgres?sslmode=disable",
                            "h0 max open 1",
                            "h0 max idle 1",
                            "connect postgres postgres://admin@dbhost:5432/postgres?sslmode=disable",
                            "h1 max open 1",
                            "h1 max idle 1",
                            "h0 query " + std::string(kVersionQuery),
                        }));
  EXPECT_EQ(conn->NumConns, 2);
  ASSERT_TRUE(conn->ConnPool && conn->Tx);
  EXPECT_EQ(conn->ConnPool->size(), 2u);
  EXPECT_EQ(conn->Tx->size(), 2u);
  EXPECT_EQ(conn->Version.VersionString, "6.1.0 build 1");
  EXPECT_EQ(conn->Version.SemVer.String(), "6.1.0");
}

// The size is checked before the driver is called: no connection is logged, and neither the pool
// nor the transaction slots come into being.
TEST_F(DBConnFake, ConnectRejectsAPoolSizeBelowOne) {
  for (std::int64_t n : {0, -1}) {
    auto conn = NewFake();
    auto err = conn->Connect(n);
    ASSERT_TRUE(err) << n;
    EXPECT_EQ(err->Text(), kPoolSizeError);
    EXPECT_FALSE(conn->ConnPool);
    EXPECT_FALSE(conn->Tx);
    EXPECT_EQ(conn->NumConns, 0);
  }
  EXPECT_TRUE(world_.log.empty());
}

TEST_F(DBConnFake, SecondConnectNeedsCloseFirst) {
  auto conn = Connected(1);
  auto err = conn->Connect(1);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), kReuseError);
  // The refusal comes before any new attempt, so the counter stays at the one made by Connected.
  EXPECT_EQ(world_.connects, 1);
  // The first connection still works.
  ASSERT_TRUE(conn->Exec("SELECT 1"));
  EXPECT_TRUE(world_.Sent("h0 exec SELECT 1"));

  conn->Close();
  EXPECT_TRUE(world_.Sent("h0 close"));
  ASSERT_FALSE(conn->Connect(1));
  EXPECT_EQ(world_.connects, 2);
}

// Attempt 1 is refused after attempt 0 succeeded. The pool then holds one handle, but the
// transaction slots and NumConns are not set, because those belong to a completed Connect.
TEST_F(DBConnFake, FailedSecondConnectionKeepsTheFirstUntilClose) {
  world_.connectErrors.emplace(1, ::orvel::Error("FATAL: too many connections (SQLSTATE 53300)"));
  auto conn = NewFake();
  auto err = conn->Connect(2);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "FATAL: too many connections (SQLSTATE 53300) (dbhost:5432)");
  ASSERT_TRUE(conn->ConnPool);
  EXPECT_EQ(conn->ConnPool->size(), 1u);
  EXPECT_FALSE(conn->Tx);
  EXPECT_EQ(conn->NumConns, 0);
  // With the pool incomplete, Connect returns before it gets to version detection.
  EXPECT_FALSE(world_.Sent("h0 query " + std::string(kVersionQuery)));

  // Failed part-way: still in need of Close.
  err = conn->Connect(2);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), kReuseError);

  world_.log.clear();
  conn->Close();
  // Only the handle that was really opened is closed. The second Close finds no pool and adds
  // nothing, so the log stays the same.
  EXPECT_EQ(world_.log, std::vector<std::string>{"h0 close"});
  EXPECT_FALSE(conn->ConnPool);
  conn->Close();
  EXPECT_EQ(world_.log, std::vector<std::string>{"h0 close"});
}

// Connections are opened one by one until one is refused, and the requested size must not be used
// to allocate up front: reserving that many vector elements would itself fail. With index 2
// refused, handles 0 and 1 remain.
TEST_F(DBConnFake, AHugePoolSizeFailsAtTheFirstRefusedConnection) {
  world_.connectErrors.emplace(2, ::orvel::Error("FATAL: too many connections (SQLSTATE 53300)"));
  auto conn = NewFake();
  auto err = conn->Connect(std::numeric_limits<std::int64_t>::max());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "FATAL: too many connections (SQLSTATE 53300) (dbhost:5432)");
  ASSERT_TRUE(conn->ConnPool);
  EXPECT_EQ(conn->ConnPool->size(), 2u);
}

TEST_F(DBConnFake, CloseOfANeverConnectedDBConnDoesNothing) {
  auto conn = NewFake();
  conn->Close();
  conn->Close();
  EXPECT_TRUE(world_.log.empty());
  EXPECT_FALSE(conn->ConnPool);
}

// Version detection runs last, so its failure leaves a pool, slots and NumConns that are already
// set. The caller gets an error yet still has to call Close before another Connect.
TEST_F(DBConnFake, FailedVersionDetectionKeepsThePoolAndTheOldVersion) {
  auto conn = NewFake();
  ASSERT_FALSE(conn->Connect(1));
  conn->Close();
  EXPECT_EQ(conn->Version.VersionString, "6.1.0 build 1");  // Close keeps it

  // A plain PostgreSQL report: the parentheses hold packaging text instead of a Marzel Database
  // version, so detection fails although the query succeeds.
  world_.versionReport = "PostgreSQL 15.18 (Debian 15.18-0+deb12u1) on x86_64-pc-linux-gnu";
  auto err = conn->Connect(1);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Text().starts_with("Failed to determine database version: ")) << err->Text();
  EXPECT_EQ(conn->Version.VersionString, "6.1.0 build 1");
  ASSERT_TRUE(conn->ConnPool && conn->Tx);
  EXPECT_EQ(conn->NumConns, 1);

  // This time the query itself fails, and the server's error text follows the same prefix.
  world_.failing.emplace(std::string(kVersionQuery), ::orvel::Error("ERROR: permission denied (SQLSTATE 42501)"));
  conn->Close();
  err = conn->Connect(1);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "Failed to determine database version: ERROR: permission denied (SQLSTATE 42501)");
}

// Each case pairs a client error with the text the user sees. Missing roles, missing databases and
// refused connections get their own wording; another "does not exist" error passes unchanged; the
// remaining cases get the host and port appended.
TEST_F(DBConnFake, HandleConnectionErrorTranslatesByCause) {
  auto conn = NewFake("dbhost", 5432);
  conn->User = "admin";
  conn->DBName = "sales";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"FATAL: role \"admin\" does not exist (SQLSTATE 28000)",
       "Role \"admin\" does not exist on dbhost:5432, exiting"},
      {"FATAL: database \"sales\" does not exist (SQLSTATE 3D000)",
       "Database \"sales\" does not exist on dbhost:5432, exiting"},
      // Some other object that does not exist: the client's text unchanged.
      {"ERROR: relation \"t\" does not exist (SQLSTATE 42P01)",
       "ERROR: relation \"t\" does not exist (SQLSTATE 42P01)"},
      {"dial tcp 10.1.1.1:5432: connect: connection refused",
       "could not connect to server: Connection refused\n\tIs the server running on host \"dbhost\" and accepting\n"
       "\tTCP/IP connections on port 5432?"},
      // The substring tests are case-sensitive.
      {"Connection Refused by policy", "Connection Refused by policy (dbhost:5432)"},
      {"FATAL: password authentication failed for user \"admin\" (SQLSTATE 28P01)",
       "FATAL: password authentication failed for user \"admin\" (SQLSTATE 28P01) (dbhost:5432)"},
      {"could not translate host name \"dbhost\" to address: Name or service not known",
       "could not translate host name \"dbhost\" to address: Name or service not known (dbhost:5432)"},
      {"100% %d", "100% %d (dbhost:5432)"},
  };
  // No error in gives no error out, so the result of a successful call can be passed through
  // without a check.
  EXPECT_FALSE(conn->handleConnectionError(std::nullopt));
  for (const auto& c : cases) {
    auto out = conn->handleConnectionError(::orvel::Error(c.in));
    ASSERT_TRUE(out) << c.in;
    EXPECT_EQ(out->Text(), c.out) << c.in;
  }
}

// An omitted number means connection 0. A pool of one accepts just that number; 1 and -1 are
// outside it, and passing two numbers is refused even when both would be valid.
TEST_F(DBConnFake, ConnNumbersAreCheckedBeforeAnythingIsSent) {
  auto conn = Connected(1);
  ASSERT_TRUE(conn->Exec("q"));
  ASSERT_TRUE(conn->Exec("q", 0));
  EXPECT_EQ(world_.log, (std::vector<std::string>{"h0 exec q", "h0 exec q"}));
  world_.log.clear();

  struct Case {
    std::function<void()> call;
    std::string text;
  } cases[] = {
      {[&] { (void)conn->Exec("q", 1); }, "Invalid connection number: 1"},
      {[&] { (void)conn->Exec("q", -1); }, "Invalid connection number: -1"},
      {[&] { (void)conn->Exec("q", 0, 0); }, std::string(kTooManyConnNums)},
      {[&] {
         std::string s;
         (void)conn->Get(s, "q", 5);
       },
       "Invalid connection number: 5"},
      {[&] { (void)conn->Begin(1); }, "Invalid connection number: 1"},
      {[&] { (void)conn->Commit(0, 1); }, std::string(kTooManyConnNums)},
  };
  for (const auto& c : cases) EXPECT_EQ(FatalText(c.call), c.text);
  // The stops happen before the runner is chosen, so none of the calls above reached a handle.
  EXPECT_TRUE(world_.log.empty());
  EXPECT_EQ(conn->ValidateConnNum(), 0);
  EXPECT_EQ(conn->ValidateConnNum(0), 0);
}

// Runs in a child process because the exit ends it. If no stop is thrown, the child exits with 0
// and the test fails on the status. The literal 2 also pins the value of kFatalExitStatus.
TEST_F(DBConnFake, FatalConnNumberEndsTheProcessWithStatusTwo) {
  EXPECT_EXIT(
      {
        // std::exit runs no destructors of the scopes it leaves: the log
        // capture (and its temporary directory) goes before the child exits.
        std::string stopText;
        {
          testing::LogCapture childLog;
          auto conn = Connected(1);
          try {
            (void)conn->Exec("q", 3);
          } catch (const mzlog::FatalStop& stop) {
            stopText = stop.Text;
          }
        }
        if (stopText.empty()) std::exit(0);
        // What the entry point does with the stop.
        std::fprintf(stderr, "%s\n", stopText.c_str());
        std::exit(mzlog::kFatalExitStatus);
      },
      ::testing::ExitedWithCode(2), "Invalid connection number: 3");
}

// The checks run in the order database, user, host, and the first empty one decides the message:
// with all three empty, only the database is reported.
TEST_F(DBConnFake, NewDBConnStopsOnAMissingParameterInOrder) {
  struct Case {
    std::string db, user, host, text;
  } cases[] = {
      {"", "", "", "No database provided"},
      {"", "u", "h", "No database provided"},
      {"db", "", "", "No username provided"},
      {"db", "u", "", "No host provided"},
  };
  for (const auto& c : cases) EXPECT_EQ(FatalText([&] { NewDBConn(c.db, c.user, c.host, 1); }), c.text);
  // The port is not range-checked here; -7 is stored as given.
  auto conn = NewDBConn("db", "u", "h", -7);
  EXPECT_EQ(conn->Port, -7);
  EXPECT_TRUE(std::dynamic_pointer_cast<MZDBDriver>(conn->Driver));
  EXPECT_FALSE(conn->ConnPool);
  // Before any Connect the version is 0.0.0, not a guess about the server.
  EXPECT_EQ(conn->Version.SemVer.String(), "0.0.0");
}

// Replaces the environment, user and host name lookups with ones driven by the members below, and
// counts or records the calls. Tests can then check both the values chosen and which sources were
// consulted.
class FromEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    sys_->Getenv = [this](const std::string& name) {
      reads_.push_back(name);
      auto it = env_.find(name);
      // An unset variable reads as an empty string, so code under test cannot tell the two apart.
      return it == env_.end() ? std::string() : it->second;
    };
    sys_->CurrentUser = [this]() -> Expected<operating::User> {
      ++userLookups_;
      if (!user_) return Unexpected(::orvel::Error("user: unknown userid 4242"));
      operating::User u;
      u.Username = *user_;
      return u;
    };
    sys_->Hostname = [this]() -> Expected<std::string> {
      ++hostLookups_;
      if (!host_) return Unexpected(::orvel::Error("hostname: failed"));
      return *host_;
    };
  }

  testing::LogCapture log_;
  testing::SystemOverride sys_;
  std::map<std::string, std::string> env_;
  std::vector<std::string> reads_;
  // Emptying this, or host_, makes the matching lookup return an error.
  std::optional<std::string> user_ = "osuser";
  std::optional<std::string> host_ = "machine";
  int userLookups_ = 0;
  int hostLookups_ = 0;
};

// The entire value has to parse. Surrounding spaces, trailing letters, a lone sign or a double
// sign fall back to 5432, as does a number too large for 64 bits. One leading sign and leading
// zeros are accepted, so "05433" is decimal 5433, and "-1" is kept as -1.
TEST_F(FromEnvironment, PortIsAWholeSignedDecimalOr5432) {
  struct Case {
    std::optional<std::string> value;
    std::int64_t port;
  } cases[] = {
      {std::nullopt, 5432},
      {"", 5432},
      {"abc", 5432},
      {" 5433", 5432},
      {"5433x", 5432},
      {"5433 ", 5432},
      {"+5433", 5433},
      {"05433", 5433},
      {"-1", -1},
      {"+-1", 5432},
      {"-", 5432},
      {"+", 5432},
      {"99999999999999999999", 5432},
      {"9223372036854775807", 9223372036854775807},
  };
  for (const auto& c : cases) {
    // Cleared each round so a port from the previous case cannot leak into the one that leaves it
    // unset. User and host then come from the fallback lookups.
    env_.clear();
    if (c.value) env_["PGPORT"] = *c.value;
    auto conn = NewDBConnFromEnvironment("postgres");
    EXPECT_EQ(conn->Port, c.port) << (c.value ? *c.value : "<unset>");
  }
}

TEST_F(FromEnvironment, EnvironmentFirstThenUserDatabaseAndHostName) {
  env_ = {{"PGUSER", "pguser"}, {"PGHOST", "pghost"}};
  auto conn = NewDBConnFromEnvironment("sales");
  EXPECT_EQ(conn->User, "pguser");
  EXPECT_EQ(conn->Host, "pghost");
  EXPECT_EQ(conn->DBName, "sales");
  // The system lookups are fallbacks: when the variables supply the values, neither lookup is
  // made.
  EXPECT_EQ(userLookups_, 0);
  EXPECT_EQ(hostLookups_, 0);

  env_.clear();
  conn = NewDBConnFromEnvironment("sales");
  EXPECT_EQ(conn->User, "osuser");
  EXPECT_EQ(conn->Host, "machine");

  // A failed lookup is not reported with its own error. The value stays empty and the
  // missing-parameter stop is what the caller sees.
  user_.reset();
  EXPECT_EQ(FatalText([&] { NewDBConnFromEnvironment("sales"); }), "No username provided");
  user_ = "osuser";
  host_.reset();
  EXPECT_EQ(FatalText([&] { NewDBConnFromEnvironment("sales"); }), "No host provided");
}

TEST_F(FromEnvironment, EmptyDatabaseStopsBeforeReadingAnything) {
  EXPECT_EQ(FatalText([&] { NewDBConnFromEnvironment(""); }), "No database provided");
  EXPECT_TRUE(reads_.empty());
  // Neither counter can be negative, so a sum of 0 proves that both lookups were skipped.
  EXPECT_EQ(userLookups_ + hostLookups_, 0);
}

// The isolation statement has to be the first one inside the transaction, because PostgreSQL
// refuses to change the isolation level once a query has run in it.
TEST_F(DBConnFake, BeginMakesTheTransactionSerializableFirst) {
  auto conn = Connected(1);
  ASSERT_FALSE(conn->Begin());
  std::string runner;
  ASSERT_FALSE(conn->Get(runner, "q"));
  EXPECT_EQ(runner, "h0 tx");
  EXPECT_EQ(world_.log,
            (std::vector<std::string>{"h0 begin", "h0 tx exec " + std::string(kIsolationStatement), "h0 tx query q"}));

  // A second Begin is refused without a word to the server.
  world_.log.clear();
  auto err = conn->Begin();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), kBeginInProgress);
  EXPECT_TRUE(world_.log.empty());
  ASSERT_FALSE(conn->Commit());
  EXPECT_EQ(world_.log, std::vector<std::string>{"h0 commit"});
}

// Two connections, so the empty slot is tested both for the default number and for an explicit 1.
TEST_F(DBConnFake, CommitAndRollbackWithoutATransactionSendNothing) {
  auto conn = Connected(2);
  auto err = conn->Commit();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), kCommitNone);
  err = conn->Rollback(1);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), kRollbackNone);
  EXPECT_TRUE(world_.log.empty());
}

// Walks one slot through its failures in turn. The injected errors persist, so each is removed
// before the next step; otherwise a later Begin would fail for the wrong reason.
TEST_F(DBConnFake, TransactionSlotStates) {
  auto conn = Connected(1);

  // Beginning fails: the slot stays empty.
  world_.beginError = ::orvel::Error("ERROR: begin refused (SQLSTATE XX000)");
  auto err = conn->Begin();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "ERROR: begin refused (SQLSTATE XX000)");
  EXPECT_FALSE((*conn->Tx)[0]);
  world_.beginError.reset();

  // The SET fails: the transaction stays for Rollback.
  world_.failing.emplace(std::string(kIsolationStatement), ::orvel::Error("ERROR: no (SQLSTATE 25001)"));
  err = conn->Begin();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "ERROR: no (SQLSTATE 25001)");
  // The server has already begun the transaction when the SET fails, so the slot stays filled and
  // the caller has to roll back before beginning again.
  EXPECT_TRUE((*conn->Tx)[0]);
  ASSERT_FALSE(conn->Rollback());
  EXPECT_FALSE((*conn->Tx)[0]);
  world_.failing.clear();

  // A rejected commit still empties the slot; a second commit finds none;
  // a new Begin works.
  ASSERT_FALSE(conn->Begin());
  world_.commitError = ::orvel::Error("ERROR: could not serialize access (SQLSTATE 40001)");
  err = conn->Commit();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "ERROR: could not serialize access (SQLSTATE 40001)");
  // The slot was emptied although the commit was rejected, so this call is answered by DBConn
  // itself and commitError, still set, does not come into play.
  err = conn->Commit();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), kCommitNone);
  world_.commitError.reset();
  EXPECT_FALSE(conn->Begin());
}

// Only connection 1 has a transaction at first. Calls numbered 1 run as "h1 tx", while calls
// without a number go to the plain handle "h0".
TEST_F(DBConnFake, StatementsGoToTheOpenTransactionOfTheirNumberOnly) {
  auto conn = Connected(2);
  ASSERT_FALSE(conn->Begin(1));
  world_.log.clear();

  std::string runner;
  ASSERT_FALSE(conn->Get(runner, "q", 1));
  EXPECT_EQ(runner, "h1 tx");
  ASSERT_FALSE(conn->Get(runner, "q"));
  EXPECT_EQ(runner, "h0");
  std::vector<std::string> runners;
  // The 7 is a statement argument, not a connection number. The WithArgs operations take no number
  // and run on connection 0.
  ASSERT_FALSE(conn->SelectWithArgs(runners, "q $1", 7));
  EXPECT_EQ(runners, std::vector<std::string>{"h0"});
  ASSERT_TRUE(conn->Exec("e", 1));
  ASSERT_TRUE(conn->Exec("e"));
  EXPECT_EQ(world_.log,
            (std::vector<std::string>{"h1 tx query q", "h0 query q", "h0 query q $1 7", "h1 tx exec e", "h0 exec e"}));

  // With a transaction on 0, the WithArgs operations run inside it.
  ASSERT_FALSE(conn->Begin());
  world_.log.clear();
  // The empty optional becomes a null argument, logged as NULL, rather than being dropped, so $2
  // still has a value bound to it.
  ASSERT_FALSE(conn->GetWithArgs(runner, "g $1 $2", "x", std::optional<int>()));
  EXPECT_EQ(runner, "h0 tx");
  runners.clear();
  // A ready-made vector of arguments is spread over the placeholders just as separate arguments
  // are; its one bool is sent as "true".
  ASSERT_FALSE(conn->SelectWithArgs(runners, "s $1", std::vector<Arg>{true}));
  auto rows = conn->QueryWithArgs("c $1", 2.5);
  ASSERT_TRUE(rows);
  EXPECT_EQ(world_.log,
            (std::vector<std::string>{"h0 tx query g $1 $2 x NULL", "h0 tx query s $1 true", "h0 tx query c $1 2.5"}));
}

// Each Must variant turns the error of its plain counterpart into a fatal stop with the same text.
// The calls that succeed come first and must return normally.
TEST_F(DBConnFake, MustVariantsStopOnErrorAndOnlyThen) {
  auto conn = Connected(1);
  conn->MustExec("fine");
  conn->MustBegin();
  conn->MustCommit();
  world_.failing.emplace("bad", ::orvel::Error("ERROR: syntax error at or near \"bad\" (SQLSTATE 42601)"));
  EXPECT_EQ(FatalText([&] { conn->MustExec("bad"); }), "ERROR: syntax error at or near \"bad\" (SQLSTATE 42601)");
  QueryContext ctx;
  EXPECT_EQ(FatalText([&] { conn->MustExecContext(ctx, "bad", 0); }),
            "ERROR: syntax error at or near \"bad\" (SQLSTATE 42601)");
  // The slot is empty because MustCommit above already ended the transaction; the failed
  // statements in between did not open one.
  EXPECT_EQ(FatalText([&] { conn->MustCommit(); }), kCommitNone);
  EXPECT_EQ(FatalText([&] { conn->MustRollback(); }), kRollbackNone);
  conn->MustBegin();
  EXPECT_EQ(FatalText([&] { conn->MustBegin(); }), kBeginInProgress);

  // Keyed by the current counter, so the very next attempt is refused, however many were made
  // before. The stop text shows that the error had passed through the host and port translation.
  world_.connectErrors.emplace(world_.connects, ::orvel::Error("boom"));
  auto other = NewFake();
  EXPECT_EQ(FatalText([&] { other->MustConnect(1); }), "boom (dbhost:5432)");
}

// A missing pool gives an ordinary error rather than a fatal stop, even though the omitted
// connection number, 0, is also outside an empty pool.
TEST_F(DBConnFake, StatementsOnAnUnconnectedDBConnAreErrors) {
  auto conn = NewFake();
  auto r = conn->Exec("q");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), kNotConnected);
  std::string s;
  auto err = conn->GetWithArgs(s, "q $1", 1);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), kNotConnected);
  err = conn->Begin();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), kNotConnected);
  EXPECT_TRUE(world_.log.empty());
}

}  // namespace
}  // namespace orvel::dbconn
