// The day's log file is never reached through a symbolic link planted in its
// place (the tool is often run as root, and the log directory may be one
// that another user can write), while a log directory that is itself a link
// keeps working. The built binary runs with a private home
// (support/private_home.h), so the real user's log is never touched.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "support/pg_server.h"
#include "support/private_home.h"
#include "support/run.h"

namespace orvel::testing {
namespace {

constexpr std::time_t kDay = 24 * 60 * 60;

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(LogFileLink, LinkInPlaceOfTheDaysFileStopsTheStartUpAndLeavesItsTargetAlone) {
  ORVEL_SKIP_UNLESS_PRIVATE_HOME();
  PrivateHome home;
  TempDir elsewhere;
  const std::string logDir = home.Home() + "/mzAdminLogs";
  ASSERT_EQ(::mkdir(logDir.c_str(), 0755), 0);
  const std::string victim = elsewhere.Path() + "/victim";
  const std::string missing = elsewhere.Path() + "/missing";

  struct Case {
    const char* label;
    std::string target;
    bool targetExists;
  };
  const Case cases[] = {
      {"a link to another file", victim, true},
      {"a link to a file that does not exist", missing, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.targetExists) WriteFileOrDie(victim, "someone else's file\n", 0600);
    // The run takes its date when it starts: the link stands in the place
    // of today's file and of tomorrow's, should midnight come in between.
    const std::time_t now = std::time(nullptr);
    const std::vector<std::string> days = {home.LogFile(now), home.LogFile(now + kDay)};
    for (const std::string& day : days) {
      ::unlink(day.c_str());
      ASSERT_EQ(::symlink(c.target.c_str(), day.c_str()), 0) << day;
    }

    RunResult r = home.Run({ORVEL_BINARY, "--version"});
    ASSERT_FALSE(r.TimedOut);
    EXPECT_EQ(r.ExitStatus, 2);
    EXPECT_EQ(r.Stdout, "");
    const std::string today = "open " + days[0] + ": too many levels of symbolic links\n";
    const std::string tomorrow = "open " + days[1] + ": too many levels of symbolic links\n";
    EXPECT_TRUE(r.Stderr == today || r.Stderr == tomorrow) << r.Stderr;

    if (c.targetExists) {
      EXPECT_EQ(ReadFileOrEmpty(victim), "someone else's file\n");
      struct stat st {};
      ASSERT_EQ(::stat(victim.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    } else {
      EXPECT_FALSE(Exists(missing)) << "the link's target was created";
    }
  }
}

TEST(LogFileLink, LogDirectoryThatIsALinkKeepsWorking) {
  ORVEL_SKIP_UNLESS_PRIVATE_HOME();
  PrivateHome home;
  TempDir elsewhere;
  // The directory the link names has the usual name, so that DayLogFile
  // finds the day's file in it.
  const std::string realDir = elsewhere.Path() + "/mzAdminLogs";
  ASSERT_EQ(::mkdir(realDir.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(realDir.c_str(), (home.Home() + "/mzAdminLogs").c_str()), 0);

  // A run that logs: nothing listens on the port, so the connection fails
  // and the error reaches the log file as well as standard error.
  RefusingPort refusing;
  RunOptions options;
  options.Env["PGHOST"] = "127.0.0.1";
  options.Env["PGPORT"] = std::to_string(refusing.Port());
  options.Env["PGUSER"] = "orvel_link_test";
  options.Env["PGPASSFILE"] = "/nonexistent/orvel-link-test-pgpass";
  const std::time_t before = std::time(nullptr);
  RunResult r = home.Run({ORVEL_BINARY, "cluster", "status"}, options);
  ASSERT_FALSE(r.TimedOut);
  EXPECT_EQ(r.ExitStatus, 1) << r.Stderr;
  ASSERT_FALSE(r.Stderr.empty());

  std::string log;
  for (std::time_t t : {before, std::time(nullptr)}) {
    if (Exists(DayLogFile(elsewhere.Path(), t))) log = ReadFileOrEmpty(DayLogFile(elsewhere.Path(), t));
  }
  EXPECT_EQ(log, r.Stderr);
}

}  // namespace
}  // namespace orvel::testing
