#include "dbconn/server_error.h"

namespace orvel::dbconn {

namespace {

// How libpq begins the paragraph of one connection attempt, and what comes
// right before the server's report in it.
constexpr std::string_view kAttempt = "connection to server ";
constexpr std::string_view kFailed = "failed: ";

// The labels of the fields that libpq writes after the message, each at the
// start of a line of its own.
constexpr std::string_view kFieldLabels[] = {
    "DETAIL:  ",     "HINT:  ",        "QUERY:  ",         "CONTEXT:  ",         "SCHEMA NAME:  ",
    "TABLE NAME:  ", "COLUMN NAME:  ", "DATATYPE NAME:  ", "CONSTRAINT NAME:  ", "LOCATION:  ",
};

bool IsSqlState(std::string_view s) {
  if (s.size() != 5) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

// Where the report of the last attempt begins: after "failed: " on the
// last line that opens an attempt, or at the start of a text that has no
// such line.
std::size_t LastReportStart(std::string_view text) {
  std::size_t start = 0;
  std::size_t line = 0;
  while (line < text.size()) {
    std::size_t end = text.find('\n', line);
    if (end == std::string_view::npos) end = text.size();
    std::string_view l = text.substr(line, end - line);
    if (l.starts_with(kAttempt)) {
      if (auto failed = l.find(kFailed); failed != std::string_view::npos) start = line + failed + kFailed.size();
    }
    line = end + 1;
  }
  return start;
}

// The end of the message: the line feed before the first field label, or
// the end of the report without its closing line feed.
std::size_t MessageEnd(std::string_view report) {
  std::size_t end = report.size();
  for (std::string_view label : kFieldLabels) {
    for (std::size_t at = report.find(label); at != std::string_view::npos && at < end;
         at = report.find(label, at + 1)) {
      if (at > 0 && report[at - 1] == '\n') {
        end = at - 1;
        break;
      }
    }
  }
  if (end == report.size() && report.ends_with('\n')) --end;
  return end;
}

}  // namespace

std::string ServerErrorText(const ServerErrorFields& fields) {
  std::string text = fields.Severity;
  if (!fields.Message.empty()) {
    if (!text.empty()) text += ": ";
    text += fields.Message;
  }
  if (!fields.SqlState.empty()) {
    if (!text.empty()) text += ' ';
    text += "(SQLSTATE " + fields.SqlState + ")";
  }
  return text;
}

std::optional<ServerErrorFields> ParseServerReport(std::string_view libpqMessage) {
  std::string_view report = libpqMessage.substr(LastReportStart(libpqMessage));
  ServerErrorFields fields;
  // "SEVERITY:  ": one word, then a colon and two blanks.
  if (auto sep = report.find(":  "); sep != std::string_view::npos && sep > 0 &&
                                     report.substr(0, sep).find_first_of(" \t\n:") == std::string_view::npos) {
    fields.Severity = report.substr(0, sep);
    report.remove_prefix(sep + 3);
  }
  // "SQLSTATE: ".
  if (report.size() >= 7 && IsSqlState(report.substr(0, 5)) && report.substr(5, 2) == ": ") {
    fields.SqlState = report.substr(0, 5);
    report.remove_prefix(7);
  }
  if (fields.Severity.empty() && fields.SqlState.empty()) return std::nullopt;
  fields.Message = report.substr(0, MessageEnd(report));
  return fields;
}

}  // namespace orvel::dbconn
