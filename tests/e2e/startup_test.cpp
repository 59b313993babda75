// Start-up of the built binary as an ordinary user: the log directory and
// the day's log file under the home directory that the user database gives,
// and the fatal stop when they cannot be set up. Each test makes a
// throwaway OS user, so it needs root and is skipped otherwise.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <memory>

#include "support/run.h"
#include "support/throwaway_user.h"

namespace orvel::testing {
namespace {

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: runs the binary as a throwaway OS user";
    // The binary inherits it: the modes it creates are then the ones asked for.
    oldMask_ = ::umask(022);
    home_ = dir_.Path() + "/home";
    otherHome_ = dir_.Path() + "/env-home";
    logDir_ = home_ + "/mzAdminLogs";
    ASSERT_EQ(::mkdir(home_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(otherHome_.c_str(), 0755), 0);
    user_ = std::make_unique<ThrowawayUser>(home_);
    ASSERT_EQ(::chown(otherHome_.c_str(), user_->Uid(), user_->Gid()), 0);
  }
  void TearDown() override {
    user_.reset();
    if (::geteuid() == 0) ::umask(oldMask_);
  }

  void GiveHomeToUser() { ASSERT_EQ(::chown(home_.c_str(), user_->Uid(), user_->Gid()), 0); }

  // Runs the binary as the user, with $HOME pointing elsewhere: the log must
  // follow the user database, not the environment.
  RunResult RunOrvel(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {ORVEL_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    options.Env["HOME"] = otherHome_;
    options.WorkDir = "/";
    RunResult r = orvel::testing::Run(user_->Command(argv), options);
    EXPECT_FALSE(r.TimedOut);
    return r;
  }

  // The day's log file, either side of a midnight during the run.
  std::string LogFileOfTheRun(std::time_t before) {
    for (std::time_t t : {before, std::time(nullptr)}) {
      std::string path = DayLogFile(home_, t);
      if (::access(path.c_str(), F_OK) == 0) return path;
    }
    return "";
  }

  struct stat StatOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
  }

  TempDir dir_;
  std::string home_, otherHome_, logDir_;
  std::unique_ptr<ThrowawayUser> user_;

 private:
  mode_t oldMask_ = 022;
};

TEST_F(StartupTest, CreatesTheLogDirectoryAndTheDaysFileUnderTheUserDatabaseHome) {
  GiveHomeToUser();
  std::time_t before = std::time(nullptr);
  RunResult r = RunOrvel({"-v"});
  EXPECT_EQ(r.ExitStatus, 0) << r.Stderr;
  EXPECT_EQ(r.Stderr, "");

  struct stat dir = StatOf(logDir_);
  EXPECT_TRUE(S_ISDIR(dir.st_mode));
  EXPECT_EQ(dir.st_mode & 07777, 0755u);
  EXPECT_EQ(dir.st_uid, user_->Uid());
  std::string file = LogFileOfTheRun(before);
  ASSERT_NE(file, "") << "no log file of the day in " << logDir_;
  struct stat st = StatOf(file);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, user_->Uid());
  EXPECT_NE(::access((otherHome_ + "/mzAdminLogs").c_str(), F_OK), 0) << "logged under $HOME";
}

TEST_F(StartupTest, RunsOfOneDayAppendToOneFile) {
  GiveHomeToUser();
  std::time_t before = std::time(nullptr);
  RunResult first = RunOrvel({"-v"});
  ASSERT_EQ(first.ExitStatus, 0) << first.Stderr;
  std::string file = LogFileOfTheRun(before);
  ASSERT_NE(file, "");
  // Something between the runs that a truncating open would lose.
  std::string content = ReadFileOrEmpty(file) + "between the runs\n";
  WriteFileOrDie(file, content);
  ino_t inode = StatOf(file).st_ino;

  RunResult second = RunOrvel({"-v"});
  ASSERT_EQ(second.ExitStatus, 0) << second.Stderr;
  if (LogFileOfTheRun(std::time(nullptr)) != file) GTEST_SKIP() << "the day turned between the runs";
  EXPECT_TRUE(ReadFileOrEmpty(file).starts_with(content));
  EXPECT_EQ(StatOf(file).st_ino, inode);
}

// Started with standard error closed, the tool must not let the log file
// take its place: the error record reaches the file once.
TEST_F(StartupTest, ClosedStandardDescriptorsLeaveTheLogFileItsOwn) {
  GiveHomeToUser();
  std::time_t before = std::time(nullptr);
  RunOptions options;
  options.Env["HOME"] = otherHome_;
  // Nothing listens on port 1 of loopback: the connect fails at once and is
  // logged at error level.
  options.Env["PGHOST"] = "127.0.0.1";
  options.Env["PGPORT"] = "1";
  options.Env["PGUSER"] = "nobody";
  options.WorkDir = "/";
  // bash, not the binary, is what the user's wrapper starts here, and bash
  // then needs to reach the binary as the user: a copy in the test's own
  // directory, whatever the permissions of the build tree's directories.
  const std::string binary = dir_.Path() + "/orvel";
  ASSERT_EQ(orvel::testing::Run({"cp", ORVEL_BINARY, binary}).ExitStatus, 0);
  RunResult r =
      orvel::testing::Run(user_->Command({"bash", "-c", "exec 2>&-; exec \"$0\" cluster start", binary}), options);
  ASSERT_FALSE(r.TimedOut);
  EXPECT_EQ(r.ExitStatus, 1);
  std::string file = LogFileOfTheRun(before);
  ASSERT_NE(file, "");
  std::string log = ReadFileOrEmpty(file);
  const std::string first = "ERROR: Could not connect to MZDB.\n";
  const std::string last = "Please make sure that your Marzel database is running and you are on the master node.\n";
  EXPECT_TRUE(log.starts_with(first)) << log;
  EXPECT_TRUE(log.ends_with(last)) << log;
  EXPECT_EQ(log.find(first, 1), std::string::npos) << log;
}

TEST_F(StartupTest, ARegularFileAtTheLogDirectoryStopsTheStartUp) {
  GiveHomeToUser();
  WriteFileOrDie(logDir_, "not a directory\n");
  RunResult r = RunOrvel({"-v"});
  EXPECT_EQ(r.ExitStatus, 2);
  EXPECT_EQ(r.Stderr, logDir_ + " is a file, not a directory\n");
  EXPECT_EQ(r.Stdout, "");
  EXPECT_EQ(ReadFileOrEmpty(logDir_), "not a directory\n");
}

TEST_F(StartupTest, AHomeTheUserCannotWriteStopsTheStartUp) {
  // The home stays root's, 0755: the user may look but not create.
  RunResult r = RunOrvel({"-v"});
  EXPECT_EQ(r.ExitStatus, 2);
  EXPECT_EQ(r.Stderr, "Cannot create log directory " + logDir_ + ": mkdir " + logDir_ + ": permission denied\n");
  EXPECT_EQ(r.Stdout, "");
  EXPECT_NE(::access(logDir_.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace orvel::testing
