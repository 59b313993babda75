// The built binary on a log file system that fills during a run: a record
// that does not fit is left out of the log whole (standard error says so),
// never cut; the next run's first record starts on a line of its own. The
// file system is a small tmpfs mounted over the log directory inside a
// private mount namespace of the test's own, so the disk that fills is real
// and nothing outside the namespace sees it; the binary runs with a private
// home. Needs root for the mount; skipped otherwise.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "support/private_home.h"
#include "support/run.h"
#include "support/scripted_pg_server.h"

namespace orvel::testing {
namespace {

constexpr std::time_t kDay = 24 * 60 * 60;

// `text` with each long run of one byte shortened, so that a failure shows
// the lines around the long message rather than the message.
std::string Shown(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t j = i;
    while (j < text.size() && text[j] == text[i]) ++j;
    if (j - i > 16) {
      out += text.substr(i, 3) + "...(" + std::to_string(j - i) + " in all)";
    } else {
      out.append(text, i, j - i);
    }
    i = j;
  }
  return out;
}

#define EXPECT_SAME_TEXT(got, want) \
  EXPECT_TRUE((got) == (want)) << "got:\n" << Shown(got) << "\nwant:\n" << Shown(want)

TEST(LogFullDisk, ARecordThatDoesNotFitIsLeftOutWholeAndSaidOnStandardError) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: mounts a small file system in a mount namespace of its own";
  ORVEL_SKIP_UNLESS_PRIVATE_HOME();
  PrivateHome home;
  TempDir out;
  const std::string logDir = home.Home() + "/mzAdminLogs";
  ASSERT_EQ(::mkdir(logDir.c_str(), 0755), 0);

  // The first run's record is some 6 KB (the server's long message); the
  // second one's is short.
  const std::string longMessage(6000, 'x');
  ScriptedPgServer bigServer(PgErrorResponse({{'S', "FATAL"}, {'C', "XX000"}, {'M', longMessage}}));
  ScriptedPgServer smallServer(PgErrorResponse({{'S', "FATAL"}, {'C', "XX000"}, {'M', "second run"}}));

  // Four pages: today's and tomorrow's file (the run takes its date when it
  // starts) with an earlier record each, one page apiece, and a filler of
  // two pages. Each file can grow to one page only, less than the first
  // record needs. The filler goes before the second run.
  const std::time_t now = std::time(nullptr);
  const std::vector<std::string> days = {home.LogFile(now), home.LogFile(now + kDay)};
  const std::string script = R"(set -eu
dir=$1 out=$2 today=$3 tomorrow=$4 big=$5 small=$6
shift 6
mount -t tmpfs -o size=16k,mode=0755 orvel-full-log "$dir"
grep -q " $dir tmpfs " /proc/self/mounts
head -c 8192 /dev/zero > "$dir/filler"
printf 'earlier run\n' > "$today"
printf 'earlier run\n' > "$tomorrow"
rc=0; PGPORT=$big "$@" > "$out/stdout1" 2> "$out/stderr1" || rc=$?
echo "$rc" > "$out/rc1"
rm "$dir/filler"
rc=0; PGPORT=$small "$@" > "$out/stdout2" 2> "$out/stderr2" || rc=$?
echo "$rc" > "$out/rc2"
cat "$today" > "$out/today"
cat "$tomorrow" > "$out/tomorrow"
)";
  std::vector<std::string> argv = {"unshare", "--mount", "--propagation", "private", "--", "sh", "-c", script, "sh",
                                   logDir,    out.Path(), days[0],       days[1],  std::to_string(bigServer.Port()),
                                   std::to_string(smallServer.Port())};
  for (const std::string& word : home.Command({ORVEL_BINARY, "cluster", "status"})) argv.push_back(word);
  RunOptions options;
  options.Env["PGHOST"] = "127.0.0.1";
  options.Env["PGUSER"] = "admin";
  options.Env["PGPASSFILE"] = "/dev/null/none";
  RunResult r = orvel::testing::Run(argv, options);
  ASSERT_FALSE(r.TimedOut);
  ASSERT_EQ(r.ExitStatus, 0) << r.Stderr;
  // Nothing of the small file system is left outside the namespace.
  EXPECT_EQ(ReadFileOrEmpty("/proc/self/mounts").find(" " + logDir + " "), std::string::npos);

  const std::string first = "ERROR: Could not connect to MZDB.\nFATAL: " + longMessage +
                            " (SQLSTATE XX000) (127.0.0.1:" + std::to_string(bigServer.Port()) +
                            ")\nPlease make sure that your Marzel database is running and you are on the master "
                            "node.\n";
  const std::string second = "ERROR: Could not connect to MZDB.\nFATAL: second run (SQLSTATE XX000) (127.0.0.1:" +
                             std::to_string(smallServer.Port()) +
                             ")\nPlease make sure that your Marzel database is running and you are on the master "
                             "node.\n";
  ASSERT_GT(first.size(), 4096u);
  EXPECT_EQ(ReadFileOrEmpty(out.Path() + "/rc1"), "1\n");
  EXPECT_EQ(ReadFileOrEmpty(out.Path() + "/rc2"), "1\n");

  // The run used one of the two days; the other file is as it was.
  const std::string today = ReadFileOrEmpty(out.Path() + "/today");
  const std::string tomorrow = ReadFileOrEmpty(out.Path() + "/tomorrow");
  const bool usedToday = today != "earlier run\n";
  const std::string& used = usedToday ? days[0] : days[1];
  EXPECT_SAME_TEXT(usedToday ? tomorrow : today, "earlier run\n");
  EXPECT_SAME_TEXT(usedToday ? today : tomorrow, "earlier run\n" + second);

  EXPECT_SAME_TEXT(ReadFileOrEmpty(out.Path() + "/stderr1"),
                   "Cannot write a record to the log file: write " + used + ": no space left on device\n" + first);
  EXPECT_SAME_TEXT(ReadFileOrEmpty(out.Path() + "/stderr2"), second);
}

// A file-size limit (ulimit -f) that the day's file has already reached: the
// write fails, and the tool goes on as for a full disk instead of being
// killed by SIGXFSZ in the middle of a record.
TEST(LogFullDisk, AFileSizeLimitIsAFullDiskNotTheToolsEnd) {
  ORVEL_SKIP_UNLESS_PRIVATE_HOME();
  PrivateHome home;
  const std::string logDir = home.Home() + "/mzAdminLogs";
  ASSERT_EQ(::mkdir(logDir.c_str(), 0755), 0);
  const std::string day = home.LogFile(std::time(nullptr));
  const std::string tomorrow = home.LogFile(std::time(nullptr) + kDay);
  const std::string earlier = std::string(4095, 'e') + "\n";
  for (const std::string& file : {day, tomorrow}) WriteFileOrDie(file, earlier);
  ScriptedPgServer server(PgErrorResponse({{'S', "FATAL"}, {'C', "XX000"}, {'M', "limited run"}}));
  std::vector<std::string> argv = {"prlimit", "--fsize=4096:", "--"};
  for (const std::string& word : home.Command({ORVEL_BINARY, "cluster", "status"})) argv.push_back(word);
  RunOptions options;
  options.Env["PGHOST"] = "127.0.0.1";
  options.Env["PGPORT"] = std::to_string(server.Port());
  options.Env["PGUSER"] = "admin";
  options.Env["PGPASSFILE"] = "/dev/null/none";
  RunResult r = orvel::testing::Run(argv, options);
  ASSERT_FALSE(r.TimedOut);
  EXPECT_EQ(r.ExitStatus, 1) << r.Stderr;
  EXPECT_NE(r.Stderr.find("Cannot write a record to the log file: write "), std::string::npos) << r.Stderr;
  EXPECT_NE(r.Stderr.find("FATAL: limited run (SQLSTATE XX000)"), std::string::npos) << r.Stderr;
  // Both files are as they were: nothing cut, nothing glued on.
  EXPECT_EQ(ReadFileOrEmpty(day), earlier);
  EXPECT_EQ(ReadFileOrEmpty(tomorrow), earlier);
}

}  // namespace
}  // namespace orvel::testing
