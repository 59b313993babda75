#include "mzlog/fatal.h"

#include <boost/stacktrace.hpp>

#include "mzlog/logger.h"
#include "mzlog/stacktrace.h"

namespace orvel::mzlog {

void abort(std::string_view text) { throw FatalStop{std::string(text)}; }

void abort(const ::orvel::Error& err) { throw FatalStop{err.Text()}; }

namespace {

// One call site more than the trace shows: the first is FatalRecord's own.
constexpr std::size_t kCapturedCallSites = 32;
constexpr std::size_t kShownCallSites = kCapturedCallSites - 1;

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

}  // namespace

std::string formatStackTrace(const Stacktrace& stack) { return FormatFrames(stack, 1, kShownCallSites); }

std::string formatStackTrace(const ::orvel::Error& err) { return formatStackTrace(err.Stack()); }

namespace detail {

void FatalRecord(const std::optional<::orvel::Error>& err, std::string_view format, std::span<const FormatArg> args) {
  // Held until the stop unwinds this frame: no record can come between the
  // fatal record and the end of the run.
  operating::MutexLock lock(LogMutex());
  MzLogger* logger = GetLogger();
  std::string message = logger ? GetLogPrefix("CRITICAL") : std::string();
  std::string trace;
  if (err) {
    message += err->Text();
    // The trace shows where the stop was decided, not where the error was
    // made. Skip 0: the first captured frame is this function, which
    // formatStackTrace drops.
    trace = formatStackTrace(Stacktrace(0, kCapturedCallSites));
    if (!format.empty()) message += ": ";
  }
  message += Trim(Format(format, args));
  if (!logger) abort(message);
  logger->logFile.WriteLine(message + trace);
  abort(logger->shellVerbosity < LOGVERBOSE ? message : message + trace);
}

}  // namespace detail

void FatalOnError(const std::optional<::orvel::Error>& err, std::span<const std::string_view> output) {
  if (!err) return;
  detail::FatalRecord(err, output.empty() ? std::string_view() : output.front(), {});
}

}  // namespace orvel::mzlog
