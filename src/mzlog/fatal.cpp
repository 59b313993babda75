#include "mzlog/fatal.h"

#include <boost/stacktrace.hpp>

#include "mzlog/logger.h"
#include "mzlog/stacktrace.h"

namespace orvel::mzlog {

void abort(std::string_view text) { throw FatalStop{std::string(text)}; }

void abort(const ::orvel::Error& err) { throw FatalStop{err.Text()}; }

std::string formatStackTrace(const Stacktrace& stack) { return FormatFrames(stack, 1, 31); }

namespace {

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

}  // namespace

namespace detail {

void FatalRecord(const std::optional<::orvel::Error>& err, std::string_view format, std::span<const FormatArg> args) {
  std::string stopText;
  {
    std::lock_guard<std::mutex> lock(LogMutex());
    MzLogger& logger = *GetLogger();
    std::string message = GetLogPrefix("CRITICAL");
    std::string trace;
    if (err) {
      message += err->Text();
      // The trace of the fatal record is where the stop was decided, not
      // where the error was made.
      trace = formatStackTrace(Stacktrace(0, 32));
      if (!format.empty()) message += ": ";
    }
    message += Trim(Format(format, args));
    logger.logFile.WriteLine(message + trace);
    stopText = logger.shellVerbosity < LOGVERBOSE ? message : message + trace;
  }
  abort(stopText);
}

}  // namespace detail

void FatalOnError(const std::optional<::orvel::Error>& err, std::span<const std::string_view> output) {
  if (!err) return;
  detail::FatalRecord(err, output.empty() ? std::string_view() : output.front(), {});
}

}  // namespace orvel::mzlog
