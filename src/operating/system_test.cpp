/*
 * Runs the real operations behind System() against the live kernel, the user database and a
 * scratch directory, and compares their results with values taken from direct system calls or
 * written out by hand. Tests on files use a fixture that pins the umask and supplies the
 * directory, while those on time, user and process are free-standing. Failures are compared by
 * their whole text, operation, path and reason, and some also by what IsNotExist makes of them.
 * The umask, the environment and the System() record belong to the whole process, so a test that
 * changes one of the first two puts it back.
 */
#include "operating/system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "support/run.h"

namespace orvel::operating {
namespace {

using orvel::testing::ReadFileOrEmpty;
using orvel::testing::TempDir;
using orvel::testing::WriteFileOrDie;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::sys_days;

// The real operations honour the process's umask; fix it so that the modes
// the tests expect do not depend on the caller's shell.
class SystemTest : public ::testing::Test {
 protected:
  // umask returns the mask it replaces, which is kept for TearDown. Under 022 the modes 0644 and
  // 0755 pass unchanged, while 0666 would come out as 0644.
  void SetUp() override { oldMask_ = ::umask(022); }
  void TearDown() override { ::umask(oldMask_); }

  // The mask 07777 drops the file type and keeps the permission and special bits: a regular file's
  // 0100644 gives 0644. If stat fails, the expectation is recorded and the zeroed struct makes the
  // result 0.
  static std::uint32_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  // Googletest builds a new fixture object for each test, so no test sees files left by another.
  TempDir dir_;

 private:
  mode_t oldMask_ = 0;
};

TEST(TimeTest, LocalIsTheCivilTimeInTheInstantsOwnZone) {
  using std::chrono::February;
  using std::chrono::March;
  using std::chrono::year;
  // The instant is in UTC and the wanted fields are the instant plus the offset: 13:02:07 with one
  // hour gives 14:02:07. Fractions must be floored, not cut toward zero: -500 ms belongs to second
  // -1, which is 23:59:59, where cutting would give second 0 and the year 1970.
  struct Case {
    std::chrono::system_clock::time_point instant;
    seconds offset;
    Time::Civil want;
  } cases[] = {
      {sys_days{year{2024} / March / 15} + hours(13) + std::chrono::minutes(2) + seconds(7),
       hours(1),
       {2024, 3, 15, 14, 2, 7}},
      // An offset that moves the date forward or back a day (into a leap day).
      {sys_days{year{2024} / March / 15} + hours(23) + std::chrono::minutes(30), hours(2), {2024, 3, 16, 1, 30, 0}},
      {sys_days{year{2024} / March / 1} + hours(1), -hours(5), {2024, 2, 29, 20, 0, 0}},
      // Half a second before the epoch still belongs to the last second of 1969.
      {std::chrono::system_clock::time_point(-milliseconds(500)), seconds(0), {1969, 12, 31, 23, 59, 59}},
      {sys_days{year{2024} / February / 29} + milliseconds(999), seconds(0), {2024, 2, 29, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    Time t{c.instant, c.offset};
    auto got = t.Local();
    // Civil has no equality operator; arrays bring one, and a failure then prints all six fields.
    EXPECT_EQ((std::array{got.Year, got.Month, got.Day, got.Hour, got.Minute, got.Second}),
              (std::array{c.want.Year, c.want.Month, c.want.Day, c.want.Hour, c.want.Minute, c.want.Second}));
  }
}

TEST(TimeTest, NowCarriesTheLocalZone) {
  std::string oldTz = real::Getenv("TZ");
  // Getenv gives an empty string for an unset variable too, so whether TZ existed is noted
  // separately for the restoring step.
  bool hadTz = std::getenv("TZ") != nullptr;
  // POSIX zone text: "three hours east of UTC".
  ::setenv("TZ", "XYZ-3", 1);
  ::tzset();
  Time now = System().Now();
  EXPECT_EQ(now.UtcOffset, hours(3));
  auto utc = std::chrono::floor<seconds>(now.Instant.time_since_epoch()).count();
  // Whole hours since the epoch plus three, wrapped at 24: at 22:15 UTC the local hour is (22 + 3)
  // % 24 = 1.
  EXPECT_EQ(now.Local().Hour, static_cast<int>((utc / 3600 + 3) % 24));
  // An unset TZ must be removed again, since an empty one is a different setting. The closing
  // tzset makes the C library take up the restored value.
  if (hadTz)
    ::setenv("TZ", oldTz.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

TEST(SystemUserTest, CurrentUserIsTheRealUserAndHandsOutCopies) {
  struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  auto user = System().CurrentUser();
  ASSERT_TRUE(user.has_value()) << user.error().Text();
  EXPECT_EQ(user->Uid, std::to_string(::getuid()));
  EXPECT_EQ(user->Gid, std::to_string(pw->pw_gid));
  EXPECT_EQ(user->Username, pw->pw_name);
  EXPECT_EQ(user->HomeDir, pw->pw_dir);
  // A caller that changes its copy changes nobody else's.
  user->HomeDir = "/elsewhere";
  // Had the first call handed out shared storage, this one would return "/elsewhere".
  auto again = System().CurrentUser();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->HomeDir, pw->pw_dir);
}

TEST(SystemProcessTest, HostPidAndEnvironmentAreTheProcesssOwn) {
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  auto host = System().Hostname();
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ(*host, u.nodename);
  EXPECT_EQ(System().Getpid(), static_cast<std::int64_t>(::getpid()));

  ::setenv("ORVEL_SYSTEM_TEST_VAR", "value", 1);
  EXPECT_EQ(System().Getenv("ORVEL_SYSTEM_TEST_VAR"), "value");
  // Empty and unset cannot be told apart.
  ::setenv("ORVEL_SYSTEM_TEST_VAR", "", 1);
  EXPECT_EQ(System().Getenv("ORVEL_SYSTEM_TEST_VAR"), "");
  ::unsetenv("ORVEL_SYSTEM_TEST_VAR");
  EXPECT_EQ(System().Getenv("ORVEL_SYSTEM_TEST_VAR"), "");
}

TEST_F(SystemTest, StatFollowsLinksAndReportsMissingPaths) {
  auto& sys = System();
  std::string file = dir_.Path() + "/f.txt";
  WriteFileOrDie(file, "12345", 0640);
  ASSERT_EQ(::symlink(dir_.Path().c_str(), (dir_.Path() + "/link").c_str()), 0);

  auto fi = sys.Stat(file);
  ASSERT_TRUE(fi.has_value());
  EXPECT_EQ(fi->Name, "f.txt");
  EXPECT_EQ(fi->Size, 5);
  // Mode holds the whole st_mode, type bits included, so only the permission bits are compared.
  EXPECT_EQ(fi->Mode & 0777, 0640u);
  EXPECT_FALSE(fi->IsDir);
  auto link = sys.Stat(dir_.Path() + "/link");
  ASSERT_TRUE(link.has_value());
  // Reporting the link itself, as lstat does, would make this false.
  EXPECT_TRUE(link->IsDir);

  std::string missing = dir_.Path() + "/missing";
  auto gone = sys.Stat(missing);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Text(), "stat " + missing + ": no such file or directory");
  EXPECT_TRUE(sys.IsNotExist(gone.error()));
  // A path through a regular file fails, but not as "does not exist".
  auto through = sys.Stat(file + "/child");
  ASSERT_FALSE(through.has_value());
  EXPECT_EQ(through.error().Text(), "stat " + file + "/child: not a directory");
  EXPECT_FALSE(sys.IsNotExist(through.error()));
}

TEST_F(SystemTest, MkdirAllCreatesEveryMissingParent) {
  auto& sys = System();
  // The trailing slash must not count as one more, nameless directory.
  std::string deep = dir_.Path() + "/a/b/c/";
  EXPECT_EQ(sys.MkdirAll(deep, 0755), std::nullopt);
  EXPECT_EQ(ModeOf(dir_.Path() + "/a"), 0755u);
  EXPECT_EQ(ModeOf(dir_.Path() + "/a/b/c"), 0755u);
  // Already there: success, no change.
  EXPECT_EQ(sys.MkdirAll(deep, 0700), std::nullopt);
  EXPECT_EQ(ModeOf(dir_.Path() + "/a/b/c"), 0755u);

  std::string file = dir_.Path() + "/plain";
  WriteFileOrDie(file, "");
  auto onFile = sys.MkdirAll(file, 0755);
  ASSERT_TRUE(onFile.has_value());
  EXPECT_EQ(onFile->Text(), "mkdir " + file + ": not a directory");
  // The error names the component that blocks the way, here the plain file, and not the full path
  // that was asked for.
  auto underFile = sys.MkdirAll(file + "/x/y", 0755);
  ASSERT_TRUE(underFile.has_value());
  EXPECT_EQ(underFile->Text(), "mkdir " + file + ": not a directory");
}

TEST_F(SystemTest, MkdirAllRacingItselfSucceedsEverywhere) {
  std::string deep = dir_.Path() + "/r/s/t/u/v/w";
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element without a lock and
  // nothing is reallocated. The elements are read after the joins.
  std::vector<MaybeError> results(8);
  // All eight threads want the same six levels. One may find a level missing and then lose the
  // mkdir to another; that "already exists" must count as success.
  for (std::size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] { results[i] = real::MkdirAll(deep, 0755); });
  for (auto& t : threads) t.join();
  // The text is streamed only when the comparison fails, and then r holds an error, so the
  // dereference is valid.
  for (const auto& r : results) EXPECT_EQ(r, std::nullopt) << r->Text();
}

TEST_F(SystemTest, OpenFileWriteAppendsAndCreatesWithTheGivenBits) {
  auto& sys = System();
  std::string path = dir_.Path() + "/log.txt";
  const int flags = O_WRONLY | O_CREAT | O_APPEND;
  // On Linux this is 1 for O_WRONLY, 64 for O_CREAT and 1024 for O_APPEND.
  ASSERT_EQ(flags, 1089);
  // The file is opened afresh for each text. Without O_APPEND the second open would write at
  // offset 0 and leave just "two\n".
  for (const char* text : {"one\n", "two\n"}) {
    auto out = sys.OpenFileWrite(path, flags, 0644);
    ASSERT_TRUE(out.has_value()) << out.error().Text();
    // Not inherited by the children the tool starts.
    int fd = std::dynamic_pointer_cast<FdStream>(*out)->Fd();
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ((*out)->Write(text), std::nullopt);
    EXPECT_EQ((*out)->Close(), std::nullopt);
  }
  EXPECT_EQ(ReadFileOrEmpty(path), "one\ntwo\n");
  EXPECT_EQ(ModeOf(path), 0644u);

  std::string missing = dir_.Path() + "/no/such/file";
  auto failed = sys.OpenFileWrite(missing, flags, 0644);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "open " + missing + ": no such file or directory");
  EXPECT_TRUE(sys.IsNotExist(failed.error()));
}

TEST_F(SystemTest, FdStreamWritesLargeDataWholeThroughAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd readEnd(fds[0]);
  FdStream out(fds[1], true, "pipe");
  // Far more than a pipe holds: the writer must carry on after short writes.
  std::string data(1 << 20, 'x');
  // A letter every 997 bytes, varying with its position (offset 0 gets 'a', 997 gets 'j'), makes a
  // lost, repeated or swapped piece visible in the final comparison.
  for (std::size_t i = 0; i < data.size(); i += 997) data[i] = static_cast<char>('a' + i % 26);
  std::string got;
  // The data exceeds the pipe's capacity, so without a reader running at the same time Write would
  // block for good.
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(readEnd.Get(), buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  });
  EXPECT_EQ(out.Write(data), std::nullopt);
  // The reader's loop ends when read returns 0, which needs the write end closed; joining before
  // this would hang.
  EXPECT_EQ(out.Close(), std::nullopt);
  reader.join();
  EXPECT_EQ(got, data);
  auto again = out.Close();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Text(), "close pipe: bad file descriptor");
}

TEST_F(SystemTest, TheOtherFileOperations) {
  auto& sys = System();
  std::string file = dir_.Path() + "/data.bin";
  WriteFileOrDie(file, "hello, world");

  auto in = sys.OpenFileRead(file, O_RDONLY, 0);
  ASSERT_TRUE(in.has_value());
  char buf[16] = {};
  // Five bytes from offset 7 of "hello, world" are "world". The Read that follows still starts at
  // offset 0, so ReadAt must not move the stream's position.
  auto n = (*in)->ReadAt(buf, 5, 7);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "world");
  n = (*in)->Read(buf, 5);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "hello");
  EXPECT_EQ((*in)->Close(), std::nullopt);
  EXPECT_EQ(sys.ReadFile(file).value_or("?"), "hello, world");
  EXPECT_EQ(sys.ReadFile(dir_.Path() + "/nope").error().Text(),
            "open " + dir_.Path() + "/nope: no such file or directory");

  EXPECT_EQ(sys.Chmod(file, 0600), std::nullopt);
  EXPECT_EQ(ModeOf(file), 0600u);

  WriteFileOrDie(dir_.Path() + "/b.log", "");
  WriteFileOrDie(dir_.Path() + "/a.log", "");
  auto matches = sys.Glob(dir_.Path() + "/*.log");
  ASSERT_TRUE(matches.has_value());
  // The files were made in the order b, a, so this also requires a sorted result.
  EXPECT_EQ(*matches, (std::vector<std::string>{dir_.Path() + "/a.log", dir_.Path() + "/b.log"}));
  auto none = sys.Glob(dir_.Path() + "/*.none");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  auto t1 = sys.TempFile(dir_.Path(), "orvel-*.tmp");
  auto t2 = sys.TempFile(dir_.Path(), "orvel-*.tmp");
  ASSERT_TRUE(t1.has_value() && t2.has_value());
  EXPECT_NE(t1->Path, t2->Path);
  EXPECT_EQ(t1->Path.rfind(dir_.Path() + "/orvel-", 0), 0u);
  EXPECT_TRUE(t1->Path.ends_with(".tmp"));
  EXPECT_EQ(ModeOf(t1->Path), 0600u);
  EXPECT_EQ(t1->File->Write("x"), std::nullopt);
  EXPECT_EQ(ReadFileOrEmpty(t1->Path), "x");
  // A pattern containing a path separator is refused.
  EXPECT_FALSE(sys.TempFile(dir_.Path(), "a/b*").has_value());

  std::string sub = dir_.Path() + "/sub";
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  WriteFileOrDie(sub + "/f", "");
  EXPECT_EQ(sys.Remove(sub).value_or(Error("none")).Text(), "remove " + sub + ": directory not empty");
  EXPECT_EQ(sys.Remove(sub + "/f"), std::nullopt);
  EXPECT_EQ(sys.Remove(sub), std::nullopt);
  EXPECT_EQ(sys.Remove(sub).value_or(Error("none")).Text(), "remove " + sub + ": no such file or directory");

  auto out = std::dynamic_pointer_cast<FdStream>(sys.Stdout);
  auto inStream = std::dynamic_pointer_cast<FdStream>(sys.Stdin);
  // The casts give null for any other stream type, so the test must stop here before using them.
  ASSERT_TRUE(out && inStream);
  EXPECT_EQ(out->Fd(), STDOUT_FILENO);
  EXPECT_EQ(inStream->Fd(), STDIN_FILENO);
  EXPECT_EQ(sys.Local.Name, "Local");
}

}  // namespace
}  // namespace orvel::operating
