// The day's log file is never reached through a symbolic link planted in its
// place (the tool is often run as root, and the log directory may be one
// that another user can write), while a log directory that is itself a link
// keeps working. Nor is it anything but a regular file: a FIFO, a socket
// or a device there stops the start-up at once, without waiting for it. The built binary runs with a private home
// (support/private_home.h), so the real user's log is never touched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>

#include <ctime>
#include <string>
#include <vector>

#include "support/pg_server.h"
#include "support/private_home.h"
#include "support/run.h"
#include "operating/unique_fd.h"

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

TEST(LogFileType, AnythingButARegularFileStopsTheStartUpWithoutWaiting) {
  ORVEL_SKIP_UNLESS_PRIVATE_HOME();
  PrivateHome home;
  const std::string logDir = home.Home() + "/mzAdminLogs";
  ASSERT_EQ(::mkdir(logDir.c_str(), 0755), 0);

  // Whatever each case holds open (a FIFO's reader, a bound socket) until
  // the case is over.
  std::vector<operating::UniqueFd> held;
  struct Case {
    const char* label;
    std::function<void(const std::string&)> plant;
    bool rootOnly;
  };
  const Case cases[] = {
      {"a FIFO that nobody reads", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0) << p; }, false},
      {"a FIFO that somebody reads",
       [&](const std::string& p) {
         ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0) << p;
         held.emplace_back(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
         ASSERT_TRUE(held.back().Valid()) << p;
       },
       false},
      {"a socket",
       [&](const std::string& p) {
         sockaddr_un sa{};
         sa.sun_family = AF_UNIX;
         ASSERT_LT(p.size(), sizeof sa.sun_path) << p;
         std::memcpy(sa.sun_path, p.c_str(), p.size() + 1);
         held.emplace_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
         ASSERT_EQ(::bind(held.back().Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << p;
         ASSERT_EQ(::listen(held.back().Get(), 1), 0);
       },
       false},
      {"a character device (the null device)",
       [](const std::string& p) { ASSERT_EQ(::mknod(p.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0) << p; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.rootOnly && ::geteuid() != 0) continue;
    const std::time_t now = std::time(nullptr);
    const std::vector<std::string> days = {home.LogFile(now), home.LogFile(now + kDay)};
    for (const std::string& day : days) {
      ::unlink(day.c_str());
      c.plant(day);
    }

    // --version as well: the log is opened before anything else runs.
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{ORVEL_BINARY, "--version"}, {ORVEL_BINARY, "cluster", "status"}}) {
      SCOPED_TRACE(argv.back());
      RunOptions options;
      // Far longer than a start-up takes; a run still open then waits in
      // open() for a reader that never comes.
      options.Timeout = std::chrono::seconds(30);
      RunResult r = home.Run(argv, options);
      ASSERT_FALSE(r.TimedOut) << "the start-up waited on the day's log file";
      EXPECT_EQ(r.ExitStatus, 2);
      EXPECT_EQ(r.Stdout, "");
      EXPECT_TRUE(r.Stderr == days[0] + " is not a regular file\n" ||
                  r.Stderr == days[1] + " is not a regular file\n")
          << r.Stderr;
    }
    held.clear();
    for (const std::string& day : days) ::unlink(day.c_str());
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
