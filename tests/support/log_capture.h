// A test logger: installs a process-wide logger whose standard output,
// standard error and log file are three temporary files, and removes it
// (and the files) again when the object goes. Read what reached each
// destination with Stdout(), Stderr() and File().
//
// Header-only, so that the support library need not depend on the logger;
// every test binary that uses it links orvel_mzlog anyway.
#pragma once

#include <fcntl.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "mzlog/logger.h"
#include "operating/streams.h"
#include "support/run.h"

namespace orvel::testing {

class LogCapture {
 public:
  // The empty prefix by default, as the front end installs it, so that each
  // record is exactly its message; with `defaultPrefix` the logger keeps the
  // time stamp and header prefix.
  explicit LogCapture(int shellVerbosity = mzlog::LOGINFO, int fileVerbosity = mzlog::LOGDEBUG,
                      bool defaultPrefix = false, const std::string& program = "orvel_cli") {
    mzlog::SetLogger(mzlog::NewLogger(Open("stdout"), Open("stderr"), Open("file"), FilePath(), shellVerbosity, program,
                                      fileVerbosity));
    if (!defaultPrefix) mzlog::SetLogPrefixFunc([](const std::string&) { return std::string(); });
  }
  ~LogCapture() { mzlog::SetLogger(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Stdout() const { return ReadFileOrEmpty(dir_.Path() + "/stdout"); }
  std::string Stderr() const { return ReadFileOrEmpty(dir_.Path() + "/stderr"); }
  std::string File() const { return ReadFileOrEmpty(FilePath()); }
  std::string FilePath() const { return dir_.Path() + "/file"; }

 private:
  std::shared_ptr<operating::FdStream> Open(const std::string& name) {
    std::string path = dir_.Path() + "/" + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    return std::make_shared<operating::FdStream>(fd, true, path);
  }

  TempDir dir_;
};

}  // namespace orvel::testing
