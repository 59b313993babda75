// The one process-wide logger: records go to a daily log file and, by level
// and verbosity, to standard output or standard error. Every record is
// written under one non-re-entrant lock, with one write per destination,
// the file first.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "mzlog/format.h"
#include "operating/mutex.h"
#include "operating/streams.h"

namespace orvel::mzlog {

inline constexpr int LOGERROR = 0;
inline constexpr int LOGINFO = 1;
inline constexpr int LOGVERBOSE = 2;
inline constexpr int LOGDEBUG = 3;

using LogPrefixFunc = std::function<std::string(const std::string& level)>;

// Makes a record's terminal form, a text other than the record itself (see
// ErrorWithTerminalForm); called only when the record goes to a terminal.
using TerminalForm = std::function<std::string()>;

// Writes one record as one line: the record and a newline, unless the
// record already ends with one. A failed write is ignored.
class LineWriter {
 public:
  LineWriter() = default;
  explicit LineWriter(std::shared_ptr<operating::WriteStream> stream) : stream_(std::move(stream)) {}
  // A writer for standard output or standard error. When its stream is a
  // terminal (asked once, here), each line is shown there through
  // ShownOnTerminal (lines layout), so that bytes a host wrote cannot steer
  // the terminal; on anything else (a pipe, a file) the bytes stay exact and
  // cost nothing more.
  static LineWriter ForTerminal(std::shared_ptr<operating::WriteStream> stream);

  // `terminalForm`, when given, stands for the record on a terminal.
  void WriteLine(std::string_view record, const TerminalForm* terminalForm = nullptr) const;
  const std::shared_ptr<operating::WriteStream>& Stream() const { return stream_; }
  bool ShowsTerminal() const { return terminal_; }

 private:
  std::shared_ptr<operating::WriteStream> stream_;
  bool terminal_ = false;
};

struct MzLogger {
  LineWriter logStdout;
  LineWriter logStderr;
  LineWriter logFile;
  std::string logFileName;
  int shellVerbosity = LOGINFO;
  int fileVerbosity = LOGDEBUG;
  std::string header;
  LogPrefixFunc logPrefixFunc;  // empty: the default prefix
};

// The lock around every record (and the fatal record).
operating::Mutex& LogMutex();

// Creates the process-wide logger unless it exists. An empty `logdir`
// selects "<home>/mzAdminLogs". A directory or file that cannot be set up
// ends the process through the fatal stop; so does a symbolic link in the
// place of the day's file (the directory itself may be a link), and
// anything there but a regular file ("<path> is not a regular file"),
// without waiting on it. Records then go to the file whole or not at all
// (see log_file.h).
void InitializeLogging(const std::string& program, const std::string& logdir);

std::unique_ptr<MzLogger> NewLoggerWith(std::shared_ptr<operating::WriteStream> stdoutStream,
                                        std::shared_ptr<operating::WriteStream> stderrStream,
                                        std::shared_ptr<operating::WriteStream> logFile, std::string logFileName,
                                        int shellVerbosity, const std::string& program,
                                        std::span<const int> logFileVerbosity);

// Zero or more file verbosities: only exactly one value between LOGERROR and
// LOGDEBUG counts; anything else means LOGDEBUG.
template <class... V>
requires(std::convertible_to<V, int>&&...) std::unique_ptr<MzLogger> NewLogger(
    std::shared_ptr<operating::WriteStream> stdoutStream, std::shared_ptr<operating::WriteStream> stderrStream,
    std::shared_ptr<operating::WriteStream> logFile, std::string logFileName, int shellVerbosity,
    const std::string& program, V... logFileVerbosity) {
  const int values[sizeof...(V) + 1] = {static_cast<int>(logFileVerbosity)..., 0};
  return NewLoggerWith(std::move(stdoutStream), std::move(stderrStream), std::move(logFile), std::move(logFileName),
                       shellVerbosity, program, std::span<const int>(values, sizeof...(V)));
}

// "<logdir>/<program>_YYYYMMDD.log", the date from System().Now() in the
// zone that instant carries.
std::string GenerateLogFileName(const std::string& program, const std::string& logdir);
// "<program>:<login>:<host>:<pid, at least six digits>-[%s]:-", the last
// "%s" kept as the place of the level text. A failed host-name lookup leaves
// the host field empty.
std::string GetHeader(const std::string& program);
// The installed prefix function's text for `level`, else the default prefix
// "YYYYMMDD:HH:MM:SS <header with the level>" (time from System().Now()).
// Before InitializeLogging (a caller's mistake) these do nothing harmful:
// the empty prefix, no installation, the empty path.
std::string GetLogPrefix(const std::string& level);
void SetLogPrefixFunc(LogPrefixFunc logPrefixFunc);
std::string GetLogFilePath();

// The installed logger, or null before InitializeLogging.
MzLogger* GetLogger();
// Installs `logger` as the process-wide logger (tests; start-up uses
// InitializeLogging). SetLogger(nullptr) removes it, so that a test can run
// InitializeLogging afresh. Only while no other thread logs.
void SetLogger(std::unique_ptr<MzLogger> logger);

namespace detail {
enum class Level { Info, Verbose, Error };
// `terminalForm`, when given, makes the message's form for a terminal.
void Log(Level level, std::string_view format, std::span<const FormatArg> args,
         const TerminalForm* terminalForm = nullptr);
template <class... A>
void LogArgs(Level level, std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    Log(level, format, {});
  } else {
    const FormatArg list[] = {FormatArg(args)...};
    Log(level, format, list);
  }
}
}  // namespace detail

// The records: the prefix and the formatted message, one line per
// destination (see MzLogger). Info goes to the file from file verbosity
// LOGINFO and to standard output from terminal verbosity LOGINFO; Verbose
// (level text "DEBUG") likewise from LOGVERBOSE; Error to both the file and
// standard error always. The installed prefix function and the arguments'
// text conversion run under LogMutex() and must not log.
//
// These are meant for after InitializeLogging. Should no logger exist, Info
// and Error records still reach standard output and standard error (without
// a prefix) and Verbose records are dropped, rather than the process
// failing on a missing logger.
template <class... A>
void Info(std::string_view s, const A&... v) {
  detail::LogArgs(detail::Level::Info, s, v...);
}
template <class... A>
void Verbose(std::string_view s, const A&... v) {
  detail::LogArgs(detail::Level::Verbose, s, v...);
}
template <class... A>
void Error(std::string_view s, const A&... v) {
  detail::LogArgs(detail::Level::Error, s, v...);
}

// An Error record of `message` as it stands (not a format), whose form on a
// terminal is the text that `terminalForm` makes rather than the message
// (both then shown through the same rule): for a report whose layout on a
// terminal differs from its exact bytes. The log file, and standard error
// when it is no terminal, get `message`; `terminalForm` is not called then.
void ErrorWithTerminalForm(std::string_view message, const TerminalForm& terminalForm);

// Internal steps of InitializeLogging, exposed for tests.
void createLogDirectory(const std::string& dirname);
std::shared_ptr<operating::WriteStream> openLogFile(const std::string& filename);

}  // namespace orvel::mzlog
