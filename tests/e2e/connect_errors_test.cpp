// The built binary when the master database refuses the connection: the
// server's whole error between the tool's two lines on standard error,
// against a real PostgreSQL server and a scripted one. The binary runs as a
// throwaway OS user with a home of the test's own, so that its log file is
// not the real user's: root only, skipped otherwise.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <memory>

#include "support/pg_server.h"
#include "support/run.h"
#include "support/scripted_pg_server.h"
#include "support/throwaway_user.h"

namespace orvel::testing {
namespace {

const std::string kFirst = "ERROR: Could not connect to MZDB.\n";
const std::string kLast = "Please make sure that your Marzel database is running and you are on the master node.\n";

class ConnectErrorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: runs the binary as a throwaway OS user";
    home_ = dir_.Path() + "/home";
    ASSERT_EQ(::mkdir(home_.c_str(), 0755), 0);
    user_ = std::make_unique<ThrowawayUser>(home_);
    ASSERT_EQ(::chown(home_.c_str(), user_->Uid(), user_->Gid()), 0);
  }

  // `orvel cluster status` against host:port as the role `user`.
  RunResult Status(const std::string& host, int port, const std::string& user) {
    RunOptions options;
    options.Env["HOME"] = home_;
    options.Env["PGHOST"] = host;
    options.Env["PGPORT"] = std::to_string(port);
    options.Env["PGUSER"] = user;
    options.Env["PGPASSFILE"] = "/dev/null/none";
    options.WorkDir = "/";
    before_ = std::time(nullptr);
    RunResult r = orvel::testing::Run(user_->Command({ORVEL_BINARY, "cluster", "status"}), options);
    EXPECT_FALSE(r.TimedOut);
    return r;
  }

  // What the run wrote to its log file of the day.
  std::string Log() {
    for (std::time_t t : {before_, std::time(nullptr)}) {
      std::string text = ReadFileOrEmpty(DayLogFile(home_, t));
      if (!text.empty()) return text;
    }
    return "";
  }

  TempDir dir_;
  std::string home_;
  std::unique_ptr<ThrowawayUser> user_;
  std::time_t before_ = 0;
};

TEST_F(ConnectErrorsTest, AMissingRoleWithALineFeedIsNamedWhole) {
  PgServer server;
  RunResult r = Status(server.Host(), server.Port(), "bad\nrole");
  const std::string err = kFirst + "Role \"bad\nrole\" does not exist on " + server.Host() + ":" +
                          std::to_string(server.Port()) + ", exiting\n" + kLast;
  EXPECT_EQ(r.ExitStatus, 1);
  EXPECT_EQ(r.Stdout, "");
  EXPECT_EQ(r.Stderr, err);
  EXPECT_EQ(Log(), err);
}

TEST_F(ConnectErrorsTest, TheServersMessageOfTwoLinesWithADetailThatLooksLikeACode) {
  ScriptedPgServer server(PgErrorResponse({{'S', "FATAL"},
                                           {'V', "FATAL"},
                                           {'C', "XX000"},
                                           {'M', "first line\nsecond line"},
                                           {'D', "XX001: looks like a code"},
                                           {'H', "a hint"}}));
  RunResult r = Status(server.Host(), server.Port(), "admin");
  const std::string err = kFirst + "FATAL: first line\nsecond line (SQLSTATE XX000) (" + server.Host() + ":" +
                          std::to_string(server.Port()) + ")\n" + kLast;
  EXPECT_EQ(r.ExitStatus, 1);
  EXPECT_EQ(r.Stdout, "");
  EXPECT_EQ(r.Stderr, err);
  EXPECT_EQ(Log(), err);
  auto startUps = server.StartUps();
  ASSERT_EQ(startUps.size(), 1u);
  EXPECT_EQ(startUps[0]["user"], "admin");
  EXPECT_EQ(startUps[0]["database"], "postgres");
}

}  // namespace
}  // namespace orvel::testing
