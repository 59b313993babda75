// The process-wide table of replaceable operating-system operations. The
// common library (logging, database connection, cluster) reaches the user
// database, host name, process id, clock, environment and file system only
// through System(), so a test can put a fixed clock, a fixed user or a
// failing file operation in any single entry.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "operating/error.h"
#include "operating/streams.h"

namespace orvel::operating {

struct User {
  std::string Uid;
  std::string Gid;
  std::string Username;
  std::string Name;
  std::string HomeDir;
};

// A wall-clock instant together with the offset of its time zone.
struct Time {
  std::chrono::system_clock::time_point Instant;
  std::chrono::seconds UtcOffset{0};

  // The civil date and time in the instant's own zone.
  struct Civil {
    int Year, Month, Day, Hour, Minute, Second;
  };
  Civil Local() const;
};

struct TimeZone {
  std::string Name;  // "Local" for the process's zone
};

struct FileInfo {
  std::string Name;
  std::int64_t Size = 0;
  std::uint32_t Mode = 0;  // st_mode
  std::chrono::system_clock::time_point ModTime;
  bool IsDir = false;
};

// A file made by TempFile: its path and an owned stream on it.
struct TempFileHandle {
  std::string Path;
  std::shared_ptr<FdStream> File;
};

struct SystemFunctions {
  std::function<MaybeError(const std::string& path, std::uint32_t perm)> Chmod;
  std::function<Expected<User>()> CurrentUser;
  std::function<std::string(const std::string& name)> Getenv;
  std::function<std::int64_t()> Getpid;
  std::function<Expected<std::vector<std::string>>(const std::string& pattern)> Glob;
  std::function<Expected<std::string>()> Hostname;
  std::function<bool(const Error& err)> IsNotExist;
  std::function<MaybeError(const std::string& path, std::uint32_t perm)> MkdirAll;
  std::function<Time()> Now;
  std::function<Expected<std::shared_ptr<ReadCloserAt>>(const std::string& name, int flag, std::uint32_t perm)>
      OpenFileRead;
  std::function<Expected<std::shared_ptr<WriteStream>>(const std::string& name, int flag, std::uint32_t perm)>
      OpenFileWrite;
  std::function<Expected<std::string>(const std::string& path)> ReadFile;
  std::function<MaybeError(const std::string& path)> Remove;
  std::function<Expected<FileInfo>(const std::string& path)> Stat;
  std::shared_ptr<ReadCloserAt> Stdin;
  std::shared_ptr<WriteStream> Stdout;
  std::function<Expected<TempFileHandle>(const std::string& dir, const std::string& pattern)> TempFile;
  TimeZone Local;
};

// A new record bound to the real operations.
SystemFunctions InitializeSystemFunctions();

// The process-wide record: built on first use (the entry point touches it
// before anything else runs) and never destroyed. Entries are replaced only
// while no other thread uses the record.
SystemFunctions& System();

// The real operations, for tests that replace an entry and want to fall
// back to the original.
namespace real {
Expected<User> CurrentUser();        // asks the user database once per process
Expected<User> LookupCurrentUser();  // asks every time
Time Now();
std::string Getenv(const std::string& name);
Expected<FileInfo> Stat(const std::string& path);
MaybeError MkdirAll(const std::string& path, std::uint32_t perm);
Expected<std::shared_ptr<WriteStream>> OpenFileWrite(const std::string& name, int flag, std::uint32_t perm);
Expected<std::string> Hostname();
}  // namespace real

}  // namespace orvel::operating
