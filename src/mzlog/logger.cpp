#include "mzlog/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "mzlog/fatal_stop.h"
#include "mzlog/log_file.h"
#include "mzlog/terminal_text.h"
#include "operating/system.h"

namespace orvel::mzlog {
namespace {

// Never destroyed: records may be written until the very end of the process.
std::unique_ptr<MzLogger>& LoggerSlot() {
  static auto* slot = new std::unique_ptr<MzLogger>();
  return *slot;
}

// The civil date of `t` in its own zone, as in "20240315".
std::string DateText(const operating::Time& t) {
  auto c = t.Local();
  return Sprintf("%04d%02d%02d", c.Year, c.Month, c.Day);
}

// The header with the level text in its placeholder. The placeholder is put
// in by position rather than by using the header as a format: the program,
// login and host names in front of it are outside text, and a percent sign
// in one of them must show as itself, not start a directive.
std::string FillHeader(const std::string& header, const std::string& level) {
  constexpr std::string_view kPlaceholder = "[%s]";
  auto at = header.rfind(kPlaceholder);
  if (at == std::string::npos) return header;
  std::string out = header.substr(0, at + 1);
  out += level;
  out.append(header, at + kPlaceholder.size() - 1);
  return out;
}

std::string defaultLogPrefixFunc(const std::string& level) {
  auto c = operating::System().Now().Local();
  std::string stamp = Sprintf("%04d%02d%02d:%02d:%02d:%02d", c.Year, c.Month, c.Day, c.Hour, c.Minute, c.Second);
  return Sprintf("%s %s", stamp, FillHeader(LoggerSlot()->header, level));
}

// Where records go while no logger exists (a caller that logs too early):
// the terminal only, as the start-up settings would send them, unprefixed.
void LogWithoutLogger(detail::Level level, const std::string& message, const TerminalForm* terminalForm) {
  static auto* const out =
      new LineWriter(LineWriter::ForTerminal(std::make_shared<operating::FdStream>(STDOUT_FILENO, false, "/dev/stdout")));
  static auto* const err =
      new LineWriter(LineWriter::ForTerminal(std::make_shared<operating::FdStream>(STDERR_FILENO, false, "/dev/stderr")));
  if (level == detail::Level::Info) out->WriteLine(message, terminalForm);
  if (level == detail::Level::Error) err->WriteLine(message, terminalForm);
}

}  // namespace

LineWriter LineWriter::ForTerminal(std::shared_ptr<operating::WriteStream> stream) {
  LineWriter writer(std::move(stream));
  writer.terminal_ = writer.stream_ && writer.stream_->IsTerminal();
  return writer;
}

void LineWriter::WriteLine(std::string_view record, const TerminalForm* terminalForm) const {
  if (!stream_) return;
  if (terminal_) {
    // The line feed is added as for the exact record, by the text's own last
    // byte; a CR before it ends the line (the rule drops it at the text's
    // end), as a CR before a line feed of the text's own does.
    const std::string form = terminalForm ? (*terminalForm)() : std::string();
    const std::string_view text = terminalForm ? std::string_view(form) : record;
    std::string line = ShownOnTerminal(text, TerminalLayout::kLines);
    if (text.empty() || text.back() != '\n') line += '\n';
    (void)stream_->Write(line);
    return;
  }
  if (!record.empty() && record.back() == '\n') {
    (void)stream_->Write(record);
    return;
  }
  std::string line;
  line.reserve(record.size() + 1);
  line.append(record);
  line += '\n';
  (void)stream_->Write(line);
}

operating::Mutex& LogMutex() {
  static auto* mutex = new operating::Mutex();
  return *mutex;
}

MzLogger* GetLogger() { return LoggerSlot().get(); }

void SetLogger(std::unique_ptr<MzLogger> logger) { LoggerSlot() = std::move(logger); }

void createLogDirectory(const std::string& dirname) {
  auto& sys = operating::System();
  auto info = sys.Stat(dirname);
  if (!info) {
    if (sys.IsNotExist(info.error())) {
      if (auto err = sys.MkdirAll(dirname, 0755)) abort(Sprintf("Cannot create log directory %s: %v", dirname, *err));
      return;
    }
    abort(Sprintf("Cannot stat log directory %s: %v", dirname, info.error()));
  }
  if (!info->IsDir) abort(Sprintf("%s is a file, not a directory", dirname));
}

std::shared_ptr<operating::WriteStream> openLogFile(const std::string& filename) {
  // Not through a symbolic link: in a log directory that someone else can
  // write, a link planted as the day's file would make the tool (often run
  // as a privileged user) append to, or create, any file the link names. A
  // linked directory above the file is still followed.
  //
  // And nothing but a regular file: opened for writing, a FIFO waits for a
  // reader that may never come (every run, --version included, would hang
  // in open), and a device is not a log. So the open does not wait
  // (O_NONBLOCK: a FIFO without a reader fails at once) and takes no
  // terminal as the controlling one (O_NOCTTY); what it opened is checked.
  //
  // Open for reading too: before each record the file's last byte is read,
  // so that a record left without its newline gets one before the next
  // (log_file.h). A file that its owner may not read is still written.
  const std::string notRegular = Sprintf("%s is not a regular file", filename);
  auto& sys = operating::System();
  constexpr int kFlags = O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  auto file = sys.OpenFileWrite(filename, O_RDWR | kFlags, 0644);
  if (!file && file.error().Errno() == EACCES) file = sys.OpenFileWrite(filename, O_WRONLY | kFlags, 0644);
  if (!file) {
    // A FIFO without a reader, a socket or a device on a nodev mount fail
    // to open; say what is in the way rather than the open's reason. A
    // directory keeps the open's own "is a directory", a link its "too many
    // levels of symbolic links".
    const int why = file.error().Errno();
    if (why != ELOOP && why != EISDIR) {
      auto info = sys.Stat(filename);
      if (info && !info->IsDir && (info->Mode & S_IFMT) != S_IFREG) abort(notRegular);
    }
    abort(file.error());
  }
  auto fdStream = std::dynamic_pointer_cast<operating::FdStream>(*file);
  if (!fdStream) return *file;  // a stream that a test put in the file's place
  struct stat st {};
  if (::fstat(fdStream->Fd(), &st) != 0) abort(PathError("stat", filename, errno));
  if (!S_ISREG(st.st_mode)) abort(notRegular);
  // Writes to the regular file block as usual from here on.
  const int flags = ::fcntl(fdStream->Fd(), F_GETFL);
  if (flags < 0 || ::fcntl(fdStream->Fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    abort(PathError("fcntl", filename, errno));
  }
  return std::make_shared<LogFile>(std::move(fdStream),
                                   std::make_shared<operating::FdStream>(STDERR_FILENO, false, "/dev/stderr"));
}

std::string GenerateLogFileName(const std::string& program, const std::string& logdir) {
  // The date is taken once, here: a run that goes past midnight keeps the
  // file named at its start.
  auto t = operating::System().Now();
  return Sprintf("%s/%s_%s.log", logdir, program, DateText(t));
}

std::string GetHeader(const std::string& program) {
  auto& sys = operating::System();
  auto user = sys.CurrentUser();
  auto host = sys.Hostname();
  return Sprintf("%s:%s:%s:%06d-[%s]:-", program, user ? user->Username : std::string(), host ? *host : std::string(),
                 sys.Getpid(), "%s");
}

std::unique_ptr<MzLogger> NewLoggerWith(std::shared_ptr<operating::WriteStream> stdoutStream,
                                        std::shared_ptr<operating::WriteStream> stderrStream,
                                        std::shared_ptr<operating::WriteStream> logFile, std::string logFileName,
                                        int shellVerbosity, const std::string& program,
                                        std::span<const int> logFileVerbosity) {
  auto logger = std::make_unique<MzLogger>();
  logger->fileVerbosity = LOGDEBUG;
  if (logFileVerbosity.size() == 1 && logFileVerbosity[0] >= LOGERROR && logFileVerbosity[0] <= LOGDEBUG)
    logger->fileVerbosity = logFileVerbosity[0];
  logger->logStdout = LineWriter::ForTerminal(std::move(stdoutStream));
  logger->logStderr = LineWriter::ForTerminal(std::move(stderrStream));
  logger->logFile = LineWriter(std::move(logFile));
  logger->header = GetHeader(program);
  logger->logFileName = std::move(logFileName);
  logger->shellVerbosity = shellVerbosity;
  return logger;
}

void InitializeLogging(const std::string& program, const std::string& logdir) {
  if (LoggerSlot()) return;
  auto user = operating::System().CurrentUser();
  std::string dir = logdir;
  if (dir.empty()) {
    // Without a user record there is no home directory and no login name for
    // the header: stop in order rather than guess.
    if (!user) abort(Sprintf("Cannot determine the current user: %v", user.error()));
    dir = Sprintf("%s/mzAdminLogs", user->HomeDir);
  }
  createLogDirectory(dir);
  std::string path = GenerateLogFileName(program, dir);
  auto file = openLogFile(path);
  SetLogger(NewLogger(std::make_shared<operating::FdStream>(STDOUT_FILENO, false, "/dev/stdout"),
                      std::make_shared<operating::FdStream>(STDERR_FILENO, false, "/dev/stderr"), std::move(file), path,
                      LOGINFO, program));
}

std::string GetLogPrefix(const std::string& level) {
  MzLogger* logger = LoggerSlot().get();
  if (!logger) return std::string();
  if (logger->logPrefixFunc) return logger->logPrefixFunc(level);
  return defaultLogPrefixFunc(level);
}

void SetLogPrefixFunc(LogPrefixFunc logPrefixFunc) {
  if (MzLogger* logger = LoggerSlot().get()) logger->logPrefixFunc = std::move(logPrefixFunc);
}

std::string GetLogFilePath() {
  MzLogger* logger = LoggerSlot().get();
  return logger ? logger->logFileName : std::string();
}

namespace detail {

void Log(Level level, std::string_view format, std::span<const FormatArg> args, const TerminalForm* terminalForm) {
  operating::MutexLock lock(LogMutex());
  if (!LoggerSlot()) {
    LogWithoutLogger(level, Format(format, args), terminalForm);
    return;
  }
  MzLogger& logger = *LoggerSlot();
  const char* levelText = level == Level::Info ? "INFO" : level == Level::Verbose ? "DEBUG" : "ERROR";
  std::string record = GetLogPrefix(levelText);
  const std::size_t prefixSize = record.size();
  record += Format(format, args);
  // On a terminal the prefix stays in front of the message's terminal form.
  TerminalForm prefixed;
  if (terminalForm) prefixed = [&] { return record.substr(0, prefixSize) + (*terminalForm)(); };
  const TerminalForm* shown = terminalForm ? &prefixed : nullptr;
  switch (level) {
    case Level::Info:
      if (logger.fileVerbosity >= LOGINFO) logger.logFile.WriteLine(record);
      if (logger.shellVerbosity >= LOGINFO) logger.logStdout.WriteLine(record, shown);
      break;
    case Level::Verbose:
      if (logger.fileVerbosity >= LOGVERBOSE) logger.logFile.WriteLine(record);
      if (logger.shellVerbosity >= LOGVERBOSE) logger.logStdout.WriteLine(record, shown);
      break;
    case Level::Error:
      logger.logFile.WriteLine(record);
      logger.logStderr.WriteLine(record, shown);
      break;
  }
}

}  // namespace detail

void ErrorWithTerminalForm(std::string_view message, const TerminalForm& terminalForm) {
  const FormatArg args[] = {FormatArg(message)};
  detail::Log(detail::Level::Error, "%s", args, &terminalForm);
}

}  // namespace orvel::mzlog
