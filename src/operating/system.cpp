/*
 * Fills a table of operating system functions and hands it out. InitializeSystemFunctions sets the
 * entries to the functions defined here, and System builds the table on first use and returns that
 * same one from then on. A failed system call on a path comes back as an error that carries its
 * errno, which is what the IsNotExist entry looks at. Opened files are wrapped in an FdStream that
 * owns the descriptor; standard input and output are wrapped unowned.
 */
#include "operating/system.h"

#include <fcntl.h>
#include <glob.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <random>

namespace orvel::operating {

Time::Civil Time::Local() const {
  // floor, not truncation: an instant before the epoch belongs to the
  // earlier second.
  auto secs = std::chrono::floor<std::chrono::seconds>(Instant.time_since_epoch()) + UtcOffset;
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  // The offset is already added, so a UTC conversion yields the local fields: instant 0 with an
  // offset of 3600 seconds gives 01:00:00 on 1970-01-01.
  gmtime_r(&t, &tm);
  return Civil{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

namespace real {

Expected<User> LookupCurrentUser() {
  uid_t uid = ::getuid();
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  struct passwd pw {};
  struct passwd* result = nullptr;
  for (;;) {
    int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &result);
    // ERANGE means the buffer is too small for the entry. It doubles from, say, 16384 until it has
    // reached 1 MiB; a further ERANGE is then returned as an error.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return Unexpected(Error("user: lookup userid " + std::to_string(uid) + ": " + ErrnoText(rc), rc));
    break;
  }
  // A return code of 0 with no result means that no such user exists, so this error has no errno.
  if (result == nullptr) return Unexpected(Error("user: unknown userid " + std::to_string(uid)));
  User u;
  u.Uid = std::to_string(pw.pw_uid);
  u.Gid = std::to_string(pw.pw_gid);
  u.Username = pw.pw_name ? pw.pw_name : "";
  // The GECOS field's first comma-separated entry is the full name.
  std::string gecos = pw.pw_gecos ? pw.pw_gecos : "";
  u.Name = gecos.substr(0, gecos.find(','));
  u.HomeDir = pw.pw_dir ? pw.pw_dir : "";
  return u;
}

Expected<User> CurrentUser() {
  // Asked once per process; every caller gets its own copy of the answer.
  static const Expected<User>* cached = new Expected<User>(LookupCurrentUser());
  // A failed first lookup is kept as well: later calls return the same error and do not ask again.
  return *cached;
}

std::string Getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

Time Now() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  std::time_t t = ts.tv_sec;
  std::tm tm{};
  // Converted only to learn the zone's offset at this very instant, which changes with daylight
  // saving time.
  localtime_r(&t, &tm);
  Time now;
  now.Instant = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
  now.UtcOffset = std::chrono::seconds(tm.tm_gmtoff);
  return now;
}

static FileInfo ToFileInfo(const std::string& path, const struct stat& st) {
  FileInfo fi;
  auto slash = path.find_last_of('/');
  fi.Name = slash == std::string::npos ? path : path.substr(slash + 1);
  fi.Size = st.st_size;
  fi.Mode = st.st_mode;
  fi.ModTime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  fi.IsDir = S_ISDIR(st.st_mode);
  return fi;
}

Expected<FileInfo> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Unexpected(PathError("stat", path, errno));
  return ToFileInfo(path, st);
}

MaybeError MkdirAll(const std::string& path, std::uint32_t perm) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return PathError("mkdir", path, ENOTDIR);
  }
  // Create the parent first, then this directory.
  std::string::size_type end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  // Searches from the last character that is no trailing slash: for "/a/b//", end is 4 and slash
  // is 2, so the parent is "/a". A name without a slash, or directly under the root, has no parent
  // to create, which ends the recursion, as does a directory that exists.
  std::string::size_type slash = path.find_last_of('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    std::string parent = path.substr(0, slash);
    if (auto err = MkdirAll(parent, perm)) return err;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(perm)) != 0) {
    // Kept because the lstat below may overwrite errno.
    int saved = errno;
    // Someone else may have made it in between; that is success.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
    return PathError("mkdir", path, saved);
  }
  return std::nullopt;
}

static Expected<int> OpenFd(const std::string& name, int flag, std::uint32_t perm) {
  for (;;) {
    // O_CLOEXEC keeps the descriptor from leaking into programs this process executes.
    int fd = ::open(name.c_str(), flag | O_CLOEXEC, static_cast<mode_t>(perm));
    if (fd >= 0) return fd;
    if (errno != EINTR) return Unexpected(PathError("open", name, errno));
  }
}

Expected<std::shared_ptr<WriteStream>> OpenFileWrite(const std::string& name, int flag, std::uint32_t perm) {
  auto fd = OpenFd(name, flag, perm);
  if (!fd) return Unexpected(fd.error());
  return std::make_shared<FdStream>(*fd, true, name);
}

Expected<std::string> Hostname() {
  char buf[256];
  if (::gethostname(buf, sizeof buf) != 0) return Unexpected(Error("hostname: " + ErrnoText(errno), errno));
  // gethostname need not terminate a name it had to cut short.
  buf[sizeof buf - 1] = '\0';
  return std::string(buf);
}

}  // namespace real

namespace {

Expected<std::shared_ptr<ReadCloserAt>> OpenFileRead(const std::string& name, int flag, std::uint32_t perm) {
  auto fd = real::OpenFd(name, flag, perm);
  if (!fd) return Unexpected(fd.error());
  return std::make_shared<FdStream>(*fd, true, name);
}

Expected<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Unexpected(PathError("open", path, errno));
  // Owns the descriptor from here on, so each return below closes it.
  FdStream in(fd, true, path);
  std::string data;
  char buf[65536];
  for (;;) {
    auto n = in.Read(buf, sizeof buf);
    if (!n) return Unexpected(n.error());
    if (*n == 0) break;
    data.append(buf, *n);
  }
  return data;
}

// Tries the path as a file, then as an empty directory. For a file that may not be unlinked, rmdir
// gives ENOTDIR and the unlink error is reported; for a directory with entries, the rmdir error
// is.
MaybeError Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return std::nullopt;
  int unlinkErr = errno;
  if (::rmdir(path.c_str()) == 0) return std::nullopt;
  int rmdirErr = errno;
  // Report the error that fits what the path is.
  return PathError("remove", path, rmdirErr == ENOTDIR ? unlinkErr : rmdirErr);
}

Expected<std::vector<std::string>> Glob(const std::string& pattern) {
  glob_t g{};
  int rc = ::glob(pattern.c_str(), 0, nullptr, &g);
  std::vector<std::string> out;
  if (rc == 0) {
    for (std::size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  // A pattern that matches nothing is no error: the list is empty.
  if (rc == 0 || rc == GLOB_NOMATCH) return out;
  return Unexpected(Error("syntax error in pattern"));
}

Expected<TempFileHandle> TempFile(const std::string& dir, const std::string& pattern) {
  std::string base = dir.empty() ? (real::Getenv("TMPDIR").empty() ? "/tmp" : real::Getenv("TMPDIR")) : dir;
  if (pattern.find('/') != std::string::npos)
    return Unexpected(Error("createtemp " + pattern + ": pattern contains path separator"));
  // The random number replaces the last star, so "log-*.txt" gives "log-", the number and ".txt";
  // without a star it goes at the end.
  std::string prefix = pattern, suffix;
  if (auto star = pattern.rfind('*'); star != std::string::npos) {
    prefix = pattern.substr(0, star);
    suffix = pattern.substr(star + 1);
  }
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string path = base + "/" + prefix + std::to_string(rng() % 1000000000ULL) + suffix;
    // O_EXCL makes the check and the creation one step, so an existing file is never opened. Only
    // EEXIST leads to another attempt with a new number.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFileHandle{path, std::make_shared<FdStream>(fd, true, path)};
    if (errno != EEXIST) return Unexpected(PathError("open", path, errno));
  }
  return Unexpected(Error("createtemp: " + base + "/" + pattern + ": too many attempts"));
}

}  // namespace

SystemFunctions InitializeSystemFunctions() {
  SystemFunctions s;
  s.Chmod = [](const std::string& path, std::uint32_t perm) -> MaybeError {
    if (::chmod(path.c_str(), static_cast<mode_t>(perm)) != 0) return PathError("chmod", path, errno);
    return std::nullopt;
  };
  s.CurrentUser = real::CurrentUser;
  s.Getenv = real::Getenv;
  s.Getpid = [] { return static_cast<std::int64_t>(::getpid()); };
  s.Glob = Glob;
  s.Hostname = real::Hostname;
  s.IsNotExist = [](const Error& err) { return err.Errno() == ENOENT; };
  s.MkdirAll = real::MkdirAll;
  s.Now = real::Now;
  s.OpenFileRead = OpenFileRead;
  s.OpenFileWrite = real::OpenFileWrite;
  s.ReadFile = ReadFile;
  s.Remove = Remove;
  s.Stat = real::Stat;
  // Not owned: dropping the stream must leave the process's standard descriptors open.
  s.Stdin = std::make_shared<FdStream>(STDIN_FILENO, false, "/dev/stdin");
  s.Stdout = std::make_shared<FdStream>(STDOUT_FILENO, false, "/dev/stdout");
  s.TempFile = TempFile;
  s.Local = TimeZone{"Local"};
  return s;
}

// Initialisation of the static runs once even when threads race to it, and the table is never
// destroyed, so code that runs at exit can still use it. Callers share one mutable table without a
// lock, so a changed entry affects them all.
SystemFunctions& System() {
  static SystemFunctions* const system = new SystemFunctions(InitializeSystemFunctions());
  return *system;
}

}  // namespace orvel::operating
