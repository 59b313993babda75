#include "mzlog/log_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "mzlog/fatal_stop.h"
#include "mzlog/logger.h"
#include "support/run.h"

namespace orvel::mzlog {
namespace {

using orvel::testing::ReadFileOrEmpty;
using orvel::testing::TempDir;
using orvel::testing::WriteFileOrDie;

std::shared_ptr<operating::FdStream> OpenAppend(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0) << path;
  return std::make_shared<operating::FdStream>(fd, true, path);
}

class LogFileTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir_.Path() + "/orvel_cli_20240315.log"; }
  std::string NoticePath() const { return dir_.Path() + "/stderr"; }
  std::unique_ptr<LogFile> Open() { return std::make_unique<LogFile>(OpenAppend(Path()), OpenAppend(NoticePath())); }

  TempDir dir_;
};

// A record left without its newline (by a run that was killed or had no
// room, or by an older tool) never has the next record glued onto it,
// whether it was there when the file was opened or came in between.
TEST_F(LogFileTest, ARecordAlwaysStartsOnALineOfItsOwn) {
  struct Case {
    const char* name;
    std::string before;
    std::string want;
  } cases[] = {
      {"an empty file", "", "record\n"},
      {"a file whose last record is whole", "earlier\n", "earlier\nrecord\n"},
      {"a file that ends in a cut record", "earlier\ncut off", "earlier\ncut off\nrecord\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileOrDie(Path(), c.before);
    auto file = Open();
    EXPECT_FALSE(file->Write("record\n"));
    EXPECT_EQ(ReadFileOrEmpty(Path()), c.want);
  }

  auto file = Open();
  ASSERT_EQ(::truncate(Path().c_str(), 0), 0);
  EXPECT_FALSE(file->Write("first\n"));
  auto other = OpenAppend(Path());
  ASSERT_FALSE(other->Write("another run's fragment"));
  EXPECT_FALSE(file->Write("second\n"));
  EXPECT_EQ(ReadFileOrEmpty(Path()), "first\nanother run's fragment\nsecond\n");
  EXPECT_EQ(ReadFileOrEmpty(NoticePath()), "");
}

// In the child of the test below: the file size limit, and two records.
[[noreturn]] void WriteUnderTheLimit(const std::string& path, const std::string& notices, const std::string& big) {
  ::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{4096, 4096};
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(10);
  LogFile file(OpenAppend(path), OpenAppend(notices));
  MaybeError err = file.Write(big);
  if (!err) std::_Exit(11);
  if (err->Text() != "write " + path + ": file too large") std::_Exit(12);
  // The next record, small enough, lands on a line of its own.
  if (file.Write("after\n")) std::_Exit(13);
  std::_Exit(0);
}

// A write that fails part-way, for real: the file size limit lets the
// kernel write up to the limit and fail the rest (EFBIG, with SIGXFSZ
// ignored), as a disk that fills does with ENOSPC. It runs in a child
// process, so that the limit binds nothing else.
TEST_F(LogFileTest, ARecordThatFailsPartWayIsCutBackAndItsLossSaid) {
  WriteFileOrDie(Path(), "earlier\n");
  const std::string big = std::string(6000, 'x') + "\n";
  EXPECT_EXIT(WriteUnderTheLimit(Path(), NoticePath(), big), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(ReadFileOrEmpty(Path()), "earlier\nafter\n");
  EXPECT_EQ(ReadFileOrEmpty(NoticePath()),
            "Cannot write a record to the log file: write " + Path() + ": file too large\n");
}

// Records through the logger go through the log file's whole-record write:
// InitializeLogging opens the day's file as a LogFile.
TEST_F(LogFileTest, TheLoggerWritesTheDaysFileThisWay) {
  SetLogger(nullptr);
  const std::string day = GenerateLogFileName("prog", dir_.Path());
  WriteFileOrDie(day, "cut off");
  InitializeLogging("prog", dir_.Path());
  SetLogPrefixFunc([](const std::string&) { return std::string(); });
  Verbose("next");
  EXPECT_EQ(ReadFileOrEmpty(day), "cut off\nnext\n");
  SetLogger(nullptr);
}

TEST_F(LogFileTest, AnythingButARegularFileAtTheDaysPathStopsTheOpen) {
  const std::string fifo = dir_.Path() + "/fifo.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  for (bool reader : {false, true}) {
    SCOPED_TRACE(reader ? "a FIFO with a reader" : "a FIFO without one");
    int r = reader ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    std::string stop;
    try {
      (void)openLogFile(fifo);
    } catch (const FatalStop& s) {
      stop = s.Text;
    }
    if (r >= 0) ::close(r);
    EXPECT_EQ(stop, fifo + " is not a regular file");
  }
}

}  // namespace
}  // namespace orvel::mzlog
