// The text of an error that the server reports: "SEVERITY: message
// (SQLSTATE xxxxx)", built from the fields of the server's ErrorResponse.
//
// libpq keeps those fields in a result for every statement and for a
// refusal that comes after authentication (a missing role or database);
// the driver takes them from there. For a refusal before authentication
// (a wrong password, the access rules, too many clients) libpq keeps only
// its text, and ParseServerReport reads the fields back from it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvel::dbconn {

// The fields of one server error that the text shows. An empty field is
// one the server did not send.
struct ServerErrorFields {
  std::string Severity;  // S, or V when the server sent no S
  std::string SqlState;  // C
  std::string Message;   // M, whole: it may hold line feeds

  bool Empty() const { return Severity.empty() && SqlState.empty() && Message.empty(); }
};

// "SEVERITY: message (SQLSTATE xxxxx)" from the fields that exist: without
// a severity "message (SQLSTATE xxxxx)", without a code "SEVERITY: message".
std::string ServerErrorText(const ServerErrorFields& fields);

// The server's report in libpq's text of a failed connection, written with
// the verbose error style ("SEVERITY:  SQLSTATE: message", then one line
// per further field, each led by its label: "DETAIL:  ", "HINT:  ", ...).
// The report is the one of the last attempt (libpq writes one paragraph per
// address it tried, each beginning "connection to server "); its message
// runs from the first line of the report up to the first field label, so a
// message of several lines stays whole. Nothing when the last attempt shows
// no severity or SQLSTATE: then the text is libpq's own (a refused
// connection, an unknown host, a lost connection).
std::optional<ServerErrorFields> ParseServerReport(std::string_view libpqMessage);

}  // namespace orvel::dbconn
