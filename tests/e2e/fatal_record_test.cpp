// The fatal path of the built binary once its logger exists: a condition
// it cannot go on from writes one record with the stack of call sites to the
// log file, shows only the message on standard error and ends with status 2.
// The condition used is a machine without a host name and no PGHOST, made
// in a UTS namespace of the test's own, with the binary running as a
// throwaway OS user; so the test needs root and is skipped otherwise.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <memory>
#include <sstream>

#include "support/pg_server.h"
#include "support/private_home.h"
#include "support/run.h"
#include "support/throwaway_user.h"

namespace orvel::testing {
namespace {

TEST(FatalRecord, NoHostNameWritesTheRecordWithItsCallSitesAndStopsWithStatus2) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a UTS namespace and a throwaway OS user";
  TempDir dir;
  const std::string home = dir.Path() + "/home";
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  ThrowawayUser user(home);
  ASSERT_EQ(::chown(home.c_str(), user.Uid(), user.Gid()), 0);

  // A line feed alone written to the kernel's host name empties it.
  std::vector<std::string> argv = {
      "unshare", "--uts", "--", "sh", "-c", "printf '\\n' > /proc/sys/kernel/hostname && exec \"$@\"", "sh"};
  for (const std::string& word : user.Command({ORVEL_BINARY, "cluster", "status"})) argv.push_back(word);
  RunOptions options;
  options.Env["PGHOST"] = std::nullopt;
  options.Env["PGUSER"] = "admin";
  options.Env["PGPORT"] = std::nullopt;
  options.WorkDir = "/";
  const std::time_t before = std::time(nullptr);
  RunResult r = orvel::testing::Run(argv, options);
  ASSERT_FALSE(r.TimedOut);

  EXPECT_EQ(r.ExitStatus, 2) << r.Stderr;
  EXPECT_EQ(r.Stderr, "No host provided\n");
  EXPECT_EQ(r.Stdout, "");

  std::string log;
  for (std::time_t t : {before, std::time(nullptr)}) {
    log = ReadFileOrEmpty(DayLogFile(home, t));
    if (!log.empty()) break;
  }
  ASSERT_TRUE(log.ends_with("\n")) << log;
  const std::vector<std::string> lines = Lines(log);
  // The message, then two lines per call site: the function, and a tab, the
  // source path, a colon and the line number.
  ASSERT_GE(lines.size(), 3u) << log;
  EXPECT_EQ(lines[0], "No host provided");
  EXPECT_EQ((lines.size() - 1) % 2, 0u) << log;
  EXPECT_LE((lines.size() - 1) / 2, 31u) << log;
  for (std::size_t i = 1; i + 1 < lines.size(); i += 2) {
    EXPECT_FALSE(lines[i].empty() || lines[i][0] == '\t') << "function line " << i << ":\n" << log;
    const std::string& site = lines[i + 1];
    ASSERT_TRUE(site.starts_with("\t")) << "site line " << i + 1 << ":\n" << log;
    const auto colon = site.rfind(':');
    ASSERT_NE(colon, std::string::npos) << site;
    const std::string line = site.substr(colon + 1);
    EXPECT_TRUE(!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) << site;
  }
  // It begins where the stop was decided: the function that found no host.
  EXPECT_NE(lines[1].find("NewDBConn"), std::string::npos) << log;
  EXPECT_NE(lines[2].find("dbconn.cpp:"), std::string::npos) << log;
}

// A libpq that cannot be loaded (here a file that is no shared library, in
// front of the real one on the library path; a failed mmap of the real one
// ends the same way) is a fatal stop like any other: its record, with the
// call sites, is in the log file. Run with a private home.
TEST(FatalRecord, LibpqThatCannotBeLoadedWritesTheRecord) {
  ORVEL_SKIP_UNLESS_PRIVATE_HOME();
  PrivateHome home;
  TempDir libs;
  WriteFileOrDie(libs.Path() + "/libpq.so.5", "not a shared library\n");
  RefusingPort refusing;
  RunOptions options;
  options.Env["LD_LIBRARY_PATH"] = libs.Path();
  options.Env["PGHOST"] = "127.0.0.1";
  options.Env["PGPORT"] = std::to_string(refusing.Port());
  options.Env["PGUSER"] = "admin";
  const std::time_t before = std::time(nullptr);
  RunResult r = home.Run({ORVEL_BINARY, "cluster", "status"}, options);
  ASSERT_FALSE(r.TimedOut);

  EXPECT_EQ(r.ExitStatus, 2) << r.Stderr;
  EXPECT_EQ(r.Stdout, "");
  ASSERT_TRUE(r.Stderr.starts_with("cannot load libpq.so.5: ")) << r.Stderr;
  ASSERT_EQ(Lines(r.Stderr).size(), 1u) << r.Stderr;

  std::string log;
  for (std::time_t t : {before, std::time(nullptr)}) {
    log = ReadFileOrEmpty(home.LogFile(t));
    if (!log.empty()) break;
  }
  const std::vector<std::string> lines = Lines(log);
  ASSERT_GE(lines.size(), 3u) << "no fatal record in the log:\n" << log;
  EXPECT_EQ(lines[0] + "\n", r.Stderr);
  EXPECT_NE(lines[1].find("Load"), std::string::npos) << log;
  EXPECT_NE(lines[2].find("libpq_loader.cpp:"), std::string::npos) << log;
}

}  // namespace
}  // namespace orvel::testing
