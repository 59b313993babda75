/*
 * Drives the logger with a substituted clock, user, host and process id and compares the exact
 * texts, bytes and file modes that come out. Start-up tests call InitializeLogging through a
 * helper that turns the fatal stop into a string; record tests install a logger over streams that
 * can be read back, such as a LogCapture, a pipe or a pseudo-terminal. The installed logger is
 * process-wide state, and InitializeLogging returns at once while one exists, so the fixture
 * empties that slot around a test. System overrides that shape the header must come before the
 * logger is made, and a prefix function after it, since SetLogPrefixFunc drops its argument when
 * there is no logger.
 */
#include "mzlog/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <regex>
#include <set>
#include <thread>

#include "mzlog/fatal_stop.h"
#include "operating/system.h"
#include "support/log_capture.h"
#include "support/run.h"
#include "support/system_override.h"

namespace orvel::mzlog {
namespace {

using orvel::testing::LogCapture;
using orvel::testing::ReadFileOrEmpty;
using orvel::testing::SystemOverride;
using orvel::testing::TempDir;
using orvel::testing::WriteFileOrDie;
using namespace std::chrono_literals;

// 2024-03-15 13:02:07 UTC, shown one hour east of UTC.
operating::Time FixedTime() {
  using std::chrono::March;
  using std::chrono::year;
  // The prefix prints whole seconds, so the 250 ms do not show: 13:02:07.250 UTC with the one-hour
  // offset reads "20240315:14:02:07".
  return operating::Time{std::chrono::sys_days{year{2024} / March / 15} + 13h + 2min + 7s + 250ms, 1h};
}

// Keeps the permission bits together with set-user-id, set-group-id and sticky, and drops the file
// type. When stat fails, the zeroed struct gives 0, so the caller's comparison fails as well.
std::uint32_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A fixed clock, user, host and process id; the logger removed before and
// after, so that each test can run InitializeLogging afresh.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The mode tests depend on this mask: 0755 and 0644 pass through 022 unchanged, while a mask
    // of 077 in the calling shell would turn them into 0700 and 0600. The mask belongs to the
    // whole process, so the old one is kept for TearDown.
    oldMask_ = ::umask(022);
    SetLogger(nullptr);
    home_ = tmp_.Path() + "/home/alice";
    sys_->Now = [] { return FixedTime(); };
    // Reads home_ when it is called, not when it is set, through the captured fixture.
    sys_->CurrentUser = [this]() -> Expected<operating::User> {
      return operating::User{"4242", "4242", "alice", "Alice A", home_};
    };
    sys_->Hostname = []() -> Expected<std::string> { return std::string("mzhost"); };
    sys_->Getpid = [] { return std::int64_t{42}; };
  }
  void TearDown() override {
    // Runs before the fixture's members are destroyed, so the logger lets go of its streams while
    // the temporary directory still exists.
    SetLogger(nullptr);
    ::umask(oldMask_);
  }

  // The stop text of InitializeLogging, or "" when it returns.
  static std::string InitStop(const std::string& program, const std::string& logdir) {
    // In the tests a fatal stop arrives as an exception. Because "" stands for a normal return, a
    // test that expects a stop must compare with its full text.
    try {
      InitializeLogging(program, logdir);
    } catch (const FatalStop& stop) {
      return stop.Text;
    }
    return "";
  }

  SystemOverride sys_;
  TempDir tmp_;
  std::string home_;

 private:
  mode_t oldMask_ = 0;
};

TEST_F(LoggerTest, InitializeLoggingMakesTheDirectoryAndTheDaysFileUnderTheUsersHome) {
  int seenFlag = -1;
  std::uint32_t seenPerm = 0;
  // Notes the arguments and passes them on, so a real file is still created for the checks below.
  // An EACCES would make openLogFile call this a second time with O_WRONLY and overwrite seenFlag;
  // finding O_RDWR there also shows that the first open succeeded.
  sys_->OpenFileWrite = [&](const std::string& name, int flag, std::uint32_t perm) {
    seenFlag = flag;
    seenPerm = perm;
    return operating::real::OpenFileWrite(name, flag, perm);
  };
  // The home directory itself does not exist yet: every parent is made.
  ASSERT_EQ(InitStop("orvel_cli", ""), "");

  const std::string dir = home_ + "/mzAdminLogs";
  const std::string file = dir + "/orvel_cli_20240315.log";
  EXPECT_EQ(ModeOf(dir), 0755u);
  EXPECT_EQ(ModeOf(file), 0644u);
  // Create and append, never through a symbolic link, without waiting on
  // (or taking as the terminal) what is not a file; read as well as write,
  // so that the last byte can be seen before a record.
  EXPECT_EQ(seenFlag, O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  EXPECT_EQ(seenPerm, 0644u);
  EXPECT_EQ(GetLogFilePath(), file);
  MzLogger* logger = GetLogger();
  ASSERT_NE(logger, nullptr);
  EXPECT_EQ(logger->shellVerbosity, LOGINFO);
  EXPECT_EQ(logger->fileVerbosity, LOGDEBUG);
  EXPECT_EQ(logger->header, "orvel_cli:alice:mzhost:000042-[%s]:-");

  // Records reach the opened file with the default prefix.
  Verbose("checking %s", "hosts");
  // The record is in the file although the terminal setting would drop it: file verbosity LOGDEBUG
  // (3) is at least LOGVERBOSE (2), terminal verbosity LOGINFO (1) is not.
  EXPECT_EQ(ReadFileOrEmpty(file), "20240315:14:02:07 orvel_cli:alice:mzhost:000042-[DEBUG]:-checking hosts\n");
}

TEST_F(LoggerTest, ExistingFileIsAppendedToAndAGivenDirectoryUsedAsIs) {
  const std::string dir = tmp_.Path() + "/logs";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // A symbolic link to a directory counts as the directory.
  ASSERT_EQ(::symlink(dir.c_str(), (tmp_.Path() + "/link").c_str()), 0);
  // The name has to be exactly what GenerateLogFileName makes of "prog" and the fixed date, or
  // start-up would create a second file and the append would go unproved.
  WriteFileOrDie(dir + "/prog_20240315.log", "earlier run\n");
  ASSERT_EQ(InitStop("prog", tmp_.Path() + "/link"), "");
  SetLogPrefixFunc([](const std::string&) { return std::string(); });
  Error("now");
  EXPECT_EQ(ReadFileOrEmpty(dir + "/prog_20240315.log"), "earlier run\nnow\n");
  // createLogDirectory returns as soon as Stat reports a directory, without touching its mode.
  // 0700 differs from the 0755 it asks for when it makes one, so a change would show.
  EXPECT_EQ(ModeOf(dir), 0700u);
}

// A link planted as the day's file, to a file or to nowhere, is a failure
// to open the log: the file it names is neither written nor created.
TEST_F(LoggerTest, DaysFileThatIsASymbolicLinkStopsTheStartUp) {
  const std::string dir = tmp_.Path() + "/logs";
  const std::string file = dir + "/orvel_cli_20240315.log";
  const std::string victim = tmp_.Path() + "/victim";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  // Both names are removed at the top of each pass: symlink fails when its own name exists, and a
  // target left by the first pass would keep the second link from dangling.
  for (bool targetExists : {true, false}) {
    SCOPED_TRACE(targetExists ? "link to a file" : "dangling link");
    ::unlink(victim.c_str());
    ::unlink(file.c_str());
    // Mode 0600 is neither the 0644 that the log is opened with nor what the mask would give it,
    // so the mode check below can tell whether the file was replaced.
    if (targetExists) WriteFileOrDie(victim, "not the tool's\n", 0600);
    ASSERT_EQ(::symlink(victim.c_str(), file.c_str()), 0);
    // O_NOFOLLOW fails with ELOOP whether or not the target exists, hence one text for both
    // passes. openLogFile skips its Stat for that error and stops with the open's own reason.
    EXPECT_EQ(InitStop("orvel_cli", dir), "open " + file + ": too many levels of symbolic links");
    EXPECT_EQ(GetLogger(), nullptr);
    if (targetExists) {
      EXPECT_EQ(ReadFileOrEmpty(victim), "not the tool's\n");
      EXPECT_EQ(ModeOf(victim), 0600u);
    } else {
      EXPECT_NE(::access(victim.c_str(), F_OK), 0) << "the link's target was created";
    }
  }
}

TEST_F(LoggerTest, SecondInitializeLoggingChangesNothing) {
  ASSERT_EQ(InitStop("orvel_cli", ""), "");
  MzLogger* first = GetLogger();
  std::string header = first->header;
  // A header built again would now hold 000007 in place of 000042, so the unchanged header below
  // shows that the second call built nothing.
  sys_->Getpid = [] { return std::int64_t{7}; };
  const std::string other = tmp_.Path() + "/other";
  ASSERT_EQ(InitStop("another", other), "");
  EXPECT_EQ(GetLogger(), first);
  EXPECT_EQ(GetLogger()->header, header);
  EXPECT_EQ(GetLogFilePath(), home_ + "/mzAdminLogs/orvel_cli_20240315.log");
  EXPECT_NE(::access(other.c_str(), F_OK), 0);
}

// The zone can move the date either way: 23:30 UTC on 15 March, two hours east, is 01:30 on the
// 16th; 03:00 UTC on 1 January 2024, five hours west, is 22:00 on 31 December 2023, which changes
// month and year too.
TEST_F(LoggerTest, LogFileNameIsTheLocalDateOfTheClock) {
  struct Case {
    std::chrono::sys_seconds utc;
    std::chrono::seconds offset;
    const char* want;
  } cases[] = {
      {std::chrono::sys_days{std::chrono::year{2024} / 3 / 15} + 23h + 30min, 2h, "/d/orvel_cli_20240316.log"},
      {std::chrono::sys_days{std::chrono::year{2024} / 1 / 1} + 3h, -5h, "/d/orvel_cli_20231231.log"},
      {std::chrono::sys_days{std::chrono::year{2001} / 2 / 3}, 0s, "/d/orvel_cli_20010203.log"},
  };
  for (const auto& c : cases) {
    sys_->Now = [&] { return operating::Time{c.utc, c.offset}; };
    EXPECT_EQ(GenerateLogFileName("orvel_cli", "/d"), c.want);
  }
}

TEST_F(LoggerTest, StartUpStopsWhenTheLogCannotBeSetUp) {
  const std::string dir = tmp_.Path() + "/logs";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string want;
  } cases[] = {
      {"stat fails",
       [&] {
         // The error must be something other than "does not exist": that one would send
         // createLogDirectory on to MkdirAll instead of stopping it.
         sys_->Stat = [](const std::string& p) -> Expected<operating::FileInfo> {
           return Unexpected(PathError("stat", p, EACCES));
         };
       },
       "Cannot stat log directory " + dir + ": stat " + dir + ": permission denied"},
      {"mkdir fails",
       [&] {
         sys_->MkdirAll = [](const std::string& p, std::uint32_t) -> MaybeError {
           return PathError("mkdir", p, EACCES);
         };
       },
       "Cannot create log directory " + dir + ": mkdir " + dir + ": permission denied"},
      {"a regular file in the way", [&] { WriteFileOrDie(dir, "not a directory"); },
       dir + " is a file, not a directory"},
      {"open fails",
       [&] {
         // Refuses both attempts, the O_RDWR one and the O_WRONLY one that EACCES leads to.
         // openLogFile then looks for something in the way with Stat, finds no file at the path,
         // and so reports the open's error.
         sys_->OpenFileWrite = [](const std::string& p, int,
                                  std::uint32_t) -> Expected<std::shared_ptr<operating::WriteStream>> {
           return Unexpected(PathError("open", p, EACCES));
         };
       },
       "open " + dir + "/orvel_cli_20240315.log: permission denied"},
  };
  for (const auto& c : cases) {
    // Undoes the case's override at the end of the pass: the mkdir case needs a Stat that works
    // again after the first case broke it. The fixture's clock stays in force, as the date in the
    // last expected text shows. The unlink that follows clears the regular file of the third case,
    // which would otherwise stop the open case too early.
    SystemOverride restore;
    ::unlink(dir.c_str());
    c.arrange();
    EXPECT_EQ(InitStop("orvel_cli", dir), c.want) << c.name;
    // Nothing was installed: the next start-up could try again.
    EXPECT_EQ(GetLogger(), nullptr) << c.name;
  }
}

TEST_F(LoggerTest, StartUpStopsWhenTheUserIsUnknown) {
  sys_->CurrentUser = []() -> Expected<operating::User> {
    return Unexpected(orvel::Error("user: unknown userid 4242"));
  };
  // The empty directory argument matters here. Only then is the home directory needed and an
  // unknown user fatal; with a directory given, start-up goes on and the header's login field is
  // left empty.
  EXPECT_EQ(InitStop("orvel_cli", ""), "Cannot determine the current user: user: unknown userid 4242");
  EXPECT_EQ(GetLogger(), nullptr);
}

TEST_F(LoggerTest, HeaderAndDefaultPrefix) {
  struct Case {
    std::int64_t pid;
    bool hostFails;
    std::string login;
    std::string want;
  } cases[] = {
      {42, false, "alice", "orvel_cli:alice:mzhost:000042-[%s]:-"},
      {1234567, false, "alice", "orvel_cli:alice:mzhost:1234567-[%s]:-"},
      {42, true, "alice", "orvel_cli:alice::000042-[%s]:-"},
  };
  for (const auto& c : cases) {
    sys_->Getpid = [&] { return c.pid; };
    // This override lasts beyond its pass, so the case with the failing host has to be the last in
    // the table; the host is set again after the loop.
    if (c.hostFails) sys_->Hostname = []() -> Expected<std::string> { return Unexpected(orvel::Error("hostname")); };
    EXPECT_EQ(GetHeader("orvel_cli"), c.want);
  }

  sys_->Getpid = [] { return std::int64_t{1234567}; };
  sys_->Hostname = []() -> Expected<std::string> { return std::string("mzhost"); };
  // NewLoggerWith builds the header once, when the logger is made, so the process id and host name
  // must already be in place here.
  LogCapture log(LOGINFO, LOGDEBUG, /*defaultPrefix=*/true);
  EXPECT_EQ(GetLogPrefix("INFO"), "20240315:14:02:07 orvel_cli:alice:mzhost:1234567-[INFO]:-");
  Info("hello %s", "world");
  EXPECT_EQ(log.Stdout(), "20240315:14:02:07 orvel_cli:alice:mzhost:1234567-[INFO]:-hello world\n");
  EXPECT_EQ(log.File(), log.Stdout());
}

TEST_F(LoggerTest, PercentSignsInTheHeaderShowAsThemselves) {
  sys_->CurrentUser = []() -> Expected<operating::User> { return operating::User{"1", "1", "a%db", "", "/home/x"}; };
  LogCapture log(LOGINFO, LOGDEBUG, /*defaultPrefix=*/true, "prog%s");
  // The stored header is "prog%s:a%db:mzhost:000042-[%s]:-". FillHeader replaces only the last
  // bracketed placeholder, and the result is then an argument to Sprintf rather than its format,
  // so the other percent signs survive.
  EXPECT_EQ(GetLogPrefix("ERROR"), "20240315:14:02:07 prog%s:a%db:mzhost:000042-[ERROR]:-");
}

TEST_F(LoggerTest, NewLoggerCountsExactlyOneFileVerbosityInRange) {
  // Null streams are allowed: ForTerminal checks for one before it asks about a terminal, and
  // WriteLine returns at once without a stream.
  auto file = [](auto... v) { return NewLogger(nullptr, nullptr, nullptr, "f", LOGINFO, "p", v...)->fileVerbosity; };
  // NewLogger's array always ends in an extra 0, but the span passed on has length 0 here, so that
  // 0 is not taken for LOGERROR.
  EXPECT_EQ(file(), LOGDEBUG);
  EXPECT_EQ(file(0), LOGERROR);
  EXPECT_EQ(file(2), LOGVERBOSE);
  EXPECT_EQ(file(3), LOGDEBUG);
  EXPECT_EQ(file(5), LOGDEBUG);
  EXPECT_EQ(file(-1), LOGDEBUG);
  // 1 alone would select LOGINFO; with two values neither counts.
  EXPECT_EQ(file(1, 2), LOGDEBUG);
  auto logger = NewLogger(nullptr, nullptr, nullptr, "/x/y.log", LOGVERBOSE, "p", 1);
  EXPECT_EQ(logger->shellVerbosity, LOGVERBOSE);
  EXPECT_EQ(logger->logFileName, "/x/y.log");
  EXPECT_FALSE(logger->logPrefixFunc);
  // Made, not installed.
  EXPECT_EQ(GetLogger(), nullptr);
}

TEST_F(LoggerTest, EachRecordReachesItsDestinationsByVerbosity) {
  enum Op { kInfo, kVerbose, kError };
  struct Case {
    Op op;
    int shell, file;
    bool inStdout, inStderr, inFile;
  } cases[] = {
      // The start-up settings: terminal LOGINFO, file LOGDEBUG.
      {kInfo, LOGINFO, LOGDEBUG, true, false, true},
      {kVerbose, LOGINFO, LOGDEBUG, false, false, true},
      {kError, LOGINFO, LOGDEBUG, false, true, true},
      // Errors always reach both.
      {kError, LOGERROR, LOGERROR, false, true, true},
      {kInfo, LOGERROR, LOGERROR, false, false, false},
      {kInfo, LOGERROR, LOGINFO, false, false, true},
      {kVerbose, LOGVERBOSE, LOGINFO, true, false, false},
      {kVerbose, LOGDEBUG, LOGVERBOSE, true, false, true},
      {kInfo, LOGVERBOSE, LOGERROR, true, false, false},
  };
  for (const auto& c : cases) {
    // A new capture for each row keeps the earlier rows' output out of the comparison. For
    // example, Verbose with terminal 2 and file 1 reaches standard output (2 >= 2) but not the
    // file (1 < 2).
    LogCapture log(c.shell, c.file);
    if (c.op == kInfo) Info("rec %d", 1);
    if (c.op == kVerbose) Verbose("rec %d", 1);
    if (c.op == kError) Error("rec %d", 1);
    std::string where = Sprintf("op %d shell %d file %d", static_cast<int>(c.op), c.shell, c.file);
    EXPECT_EQ(log.Stdout(), c.inStdout ? "rec 1\n" : "") << where;
    EXPECT_EQ(log.Stderr(), c.inStderr ? "rec 1\n" : "") << where;
    EXPECT_EQ(log.File(), c.inFile ? "rec 1\n" : "") << where;
  }
}

TEST_F(LoggerTest, LevelTextsAndLineEnds) {
  LogCapture log(LOGVERBOSE, LOGDEBUG);
  SetLogPrefixFunc([](const std::string& level) { return "<" + level + ">"; });
  Info("a");
  Verbose("b");
  Error("c");
  EXPECT_EQ(log.File(), "<INFO>a\n<DEBUG>b\n<ERROR>c\n");

  SetLogPrefixFunc([](const std::string&) { return std::string(); });
  Info("ends in a newline\n");
  Info("");
  Info("two newlines\n\n");
  Info("  not trimmed  ");
  // A newline is added only where the text has none at its end: "" becomes a lone newline, and
  // "two newlines\n\n" keeps its two and gains no third. The ERROR record is absent because it
  // went to standard error.
  EXPECT_EQ(log.Stdout(), "<INFO>a\n<DEBUG>b\nends in a newline\n\ntwo newlines\n\n  not trimmed  \n");
}

// A stream that refuses every write.
struct BrokenStream : operating::WriteStream {
  MaybeError Write(std::string_view) override { return orvel::Error("write broken: no space left on device"); }
  MaybeError Close() override { return std::nullopt; }
};

TEST_F(LoggerTest, AFailedWriteLosesTheRecordForThatDestinationOnly) {
  TempDir dir;
  int fd = ::open((dir.Path() + "/out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // The file is written first and refuses every record, yet Info still reaches standard output
  // because WriteLine discards the result. Both destinations of Error are broken, so that record
  // vanishes without stopping the caller.
  SetLogger(NewLogger(std::make_shared<operating::FdStream>(fd, true, "out"), std::make_shared<BrokenStream>(),
                      std::make_shared<BrokenStream>(), "f", LOGINFO, "p"));
  SetLogPrefixFunc([](const std::string&) { return std::string(); });
  Info("still shown");
  Error("lost");
  EXPECT_EQ(ReadFileOrEmpty(dir.Path() + "/out"), "still shown\n");
}

TEST_F(LoggerTest, RecordsFromManyThreadsNeverInterleave) {
  LogCapture log(LOGINFO, LOGDEBUG);
  bool prefixUnderLock = true;
  SetLogPrefixFunc([&](const std::string&) {
    // The lock is held from before the prefix is made.
    if (LogMutex().TryLock()) {
      // Getting the lock means that nobody held it. It is given back at once, so that the run ends
      // in a failed expectation rather than a deadlock.
      LogMutex().Unlock();
      prefixUnderLock = false;
    }
    return std::string("p:");
  });
  constexpr int kThreads = 16, kRecords = 200;
  const std::string filler(300, '.');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRecords; ++i) Info("t%02d r%03d %s end", t, i, filler);
    });
  // All threads must have ended before the flag and the captured text are read.
  for (auto& th : threads) th.join();
  EXPECT_TRUE(prefixUnderLock);

  for (const std::string& text : {log.File(), log.Stdout()}) {
    std::set<std::string> seen;
    std::size_t lines = 0;
    std::size_t start = 0;
    const std::regex whole("p:t\\d\\d r\\d\\d\\d \\.{300} end");
    // Matches a complete record, so two records mixed in one line fail. The checks after the loop
    // cover the rest: no tail without a newline, 16 * 200 = 3200 lines, and as many distinct ones,
    // so none was lost or written twice.
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1, ++lines) {
      std::string line = text.substr(start, nl - start);
      EXPECT_TRUE(std::regex_match(line, whole)) << line;
      seen.insert(line);
    }
    EXPECT_EQ(start, text.size());
    EXPECT_EQ(lines, std::size_t{kThreads * kRecords});
    EXPECT_EQ(seen.size(), std::size_t{kThreads * kRecords});
  }
}

// A pseudo-terminal: its near end is a terminal (isatty) to write to, its
// far end is read here. Raw, so that what arrives is exactly what was
// written (no CR put before each line feed).
class Pty {
 public:
  Pty() {
    if (::openpty(&far_, &near_, nullptr, nullptr, nullptr) != 0) return;
    termios raw{};
    if (::tcgetattr(near_, &raw) == 0) {
      ::cfmakeraw(&raw);
      ::tcsetattr(near_, TCSANOW, &raw);
    }
  }
  ~Pty() {
    if (far_ >= 0) ::close(far_);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  bool Ok() const { return far_ >= 0 && near_ >= 0; }
  // The near end as a stream that owns it.
  std::shared_ptr<operating::FdStream> Stream() {
    // Ownership moves to the stream, which alone closes the descriptor from here on. Ok() is false
    // afterwards, so it has to be asked before this call.
    const int fd = near_;
    near_ = -1;
    return std::make_shared<operating::FdStream>(fd, true, "pty");
  }
  // What arrived, up to and including `end` (bounded: at most a minute).
  std::string ReadThrough(std::string_view end) const {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // The whole text is searched each time because `end` may be split over two reads. Polling in
    // steps of 100 ms lets the deadline be noticed when nothing arrives; the caller then gets what
    // there is, and its comparison fails instead of hanging.
    while (got.find(end) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{far_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(far_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int far_ = -1;
  int near_ = -1;
};

// The read end of a pipe, its write end as a stream.
struct Pipe {
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    // Stays -1 when pipe2 fails, which is what the test checks before using the pipe.
    read = fds[0];
    write = std::make_shared<operating::FdStream>(fds[1], true, "pipe");
  }
  ~Pipe() {
    if (read >= 0) ::close(read);
  }
  // Everything written, once every writer has gone.
  std::string Drain() const {
    std::string got;
    char buf[4096];
    // read returns 0 only when no write descriptor is left, so a stream still held somewhere would
    // block this loop for good. Nothing empties the pipe before this, so what is written must fit
    // into its buffer.
    for (ssize_t n; (n = ::read(read, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    return got;
  }
  int read = -1;
  std::shared_ptr<operating::FdStream> write;
};

TEST_F(LoggerTest, ATerminalIsShownControlBytesSafelyWhileAPipeAndTheFileGetTheExactBytes) {
  // The literal is broken after \x9b because a hex escape takes in every hex digit that follows:
  // "\x9b31m" would be read as one oversized escape.
  const std::string evil = "evil\x1b]0;pwned\x07\x1b[2J \x9b"
                           "31m \xc2\x9b"
                           "H h\xc3\xa9te\ttab";
  const std::string sshLine = "ssh: connect to host sdw1 port 22: Connection timed out\r\n";
  // Each control character becomes one question mark: ESC, BEL, the lone byte 0x9b, and also the
  // two-byte UTF-8 form of U+009B. The two bytes of the accented letter and the tab pass
  // unchanged.
  const std::string shownEvil = "evil?]0;pwned??[2J ?31m ?H h\xc3\xa9te\ttab";
  const std::string shownSsh = "ssh: connect to host sdw1 port 22: Connection timed out\n";
  for (const bool stderrOnTerminal : {true, false}) {
    SCOPED_TRACE(stderrOnTerminal ? "standard error a terminal" : "standard output a terminal");
    Pty pty;
    ASSERT_TRUE(pty.Ok()) << "openpty: " << std::strerror(errno);
    Pipe pipe;
    ASSERT_GE(pipe.read, 0);
    TempDir dir;
    const std::string file = dir.Path() + "/log";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    std::shared_ptr<operating::FdStream> terminal = pty.Stream();
    // Each pass puts the terminal on one output and the pipe on the other, so both the shown and
    // the exact form are checked for Info and for Error.
    SetLogger(NewLogger(stderrOnTerminal ? pipe.write : terminal, stderrOnTerminal ? terminal : pipe.write,
                        std::make_shared<operating::FdStream>(fd, true, file), file, LOGINFO, "p"));
    // Drops the test's own references so that the logger holds the last ones. Otherwise removing
    // the logger would leave the pipe's write end open and Drain would never return.
    pipe.write.reset();
    terminal.reset();
    EXPECT_EQ(GetLogger()->logStdout.ShowsTerminal(), !stderrOnTerminal);
    EXPECT_EQ(GetLogger()->logStderr.ShowsTerminal(), stderrOnTerminal);
    // The file's writer is made by the plain constructor, which does not ask its stream about a
    // terminal.
    EXPECT_FALSE(GetLogger()->logFile.ShowsTerminal());
    SetLogPrefixFunc([](const std::string& level) { return "<" + level + ">"; });

    Info("%s", evil);
    Error("%s", evil);
    Error("%s", sshLine);
    Error("cut at a CR\r");
    bool formMade = false;
    ErrorWithTerminalForm("exact\x1b[2J\r", [&] {
      formMade = true;
      return std::string("form\x1b[2J\r");
    });
    // The marker takes the level that leads to the terminal in this pass, so ReadThrough knows
    // where to stop. It reaches the file as well but not the pipe, which is why only the pipe's
    // expected text lacks it.
    const std::string end = stderrOnTerminal ? "<ERROR>end\n" : "<INFO>end\n";
    if (stderrOnTerminal) Error("end");
    if (!stderrOnTerminal) Info("end");

    const std::string exactInfo = "<INFO>" + evil + "\n";
    const std::string exactError = "<ERROR>" + evil + "\n<ERROR>" + sshLine + "<ERROR>cut at a CR\r\n<ERROR>exact\x1b[2J\r\n";
    const std::string shownInfo = "<INFO>" + shownEvil + "\n";
    // A CR at the end of the text is dropped and the line feed still added, so "cut at a CR\r"
    // shows as "cut at a CR\n". The last record shows the callback's text behind the usual prefix,
    // its ESC replaced too.
    const std::string shownError =
        "<ERROR>" + shownEvil + "\n<ERROR>" + shownSsh + "<ERROR>cut at a CR\n<ERROR>form?[2J\n";
    EXPECT_EQ(pty.ReadThrough(end), (stderrOnTerminal ? shownError : shownInfo) + end);
    SetLogger(nullptr);  // closes the pipe's write end
    EXPECT_EQ(pipe.Drain(), stderrOnTerminal ? exactInfo : exactError);
    EXPECT_EQ(formMade, stderrOnTerminal);
    // Info records stand before Error records because they were logged in that order; the file
    // takes both levels and the exact message, never the terminal form.
    EXPECT_EQ(ReadFileOrEmpty(file), exactInfo + exactError + end);
  }
}

TEST_F(LoggerTest, LoggingWithoutALoggerDoesNotFail) {
  ASSERT_EQ(GetLogger(), nullptr);
  // Verbose is the level that LogWithoutLogger formats and then writes nowhere; Info or Error
  // would print on the test program's own output.
  Verbose("dropped %s", "quietly");
  EXPECT_EQ(GetLogFilePath(), "");
  EXPECT_EQ(GetLogPrefix("INFO"), "");
}

}  // namespace
}  // namespace orvel::mzlog
