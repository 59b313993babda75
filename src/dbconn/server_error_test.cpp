// The text of the server's refusal of a connection, through DBConn and the
// real driver (libpq): against a scripted server for the replies that a
// real server cannot be made to send (messages of several lines, fields
// that look like others, fields left out), each sent both before and after
// authentication, since libpq gives up the server's fields differently in
// the two; and the reading of libpq's text where it keeps nothing else.
#include "dbconn/server_error.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include "dbconn/dbconn.h"
#include "support/env_guard.h"
#include "support/log_capture.h"
#include "support/run.h"
#include "support/scripted_pg_server.h"
#include "support/scripted_server_test.h"
#include "support/system_override.h"

namespace orvel::dbconn {
namespace {

using testing::PgAuthenticationOk;
using testing::PgErrorField;
using testing::PgErrorResponse;
using testing::ScriptedPgServer;

using ScriptedServer = testing::ScriptedServerTest;

// When the server's reply comes: straight after the start-up packet (as
// for a wrong password), or after AuthenticationOk (as for a missing role
// or database).
enum class When { BeforeAuthentication, AfterAuthentication };

std::string Name(When when) { return when == When::BeforeAuthentication ? "before authentication" : "after it"; }

TEST_F(ScriptedServer, TheTextIsTheServersSeverityMessageAndCode) {
  struct Case {
    std::string name;
    std::vector<PgErrorField> fields;
    std::string want;  // "@", if any, stands for "host:port"
    // Where libpq's text shows less than the fields: what is left before
    // authentication.
    std::optional<std::string> wantBefore;
    std::string user = "admin";
    std::string db = "postgres";
  } cases[] = {
      {"a message of two lines",
       {{'S', "FATAL"}, {'V', "FATAL"}, {'C', "XX000"}, {'M', "first line\nsecond line"}},
       "FATAL: first line\nsecond line (SQLSTATE XX000) (@)"},
      {"a detail that looks like a code",
       {{'S', "FATAL"}, {'V', "FATAL"}, {'C', "XX000"}, {'M', "main message"}, {'D', "XX001: looks like a code"}},
       "FATAL: main message (SQLSTATE XX000) (@)"},
      {"a detail and a hint of several lines after a message of several lines",
       {{'S', "FATAL"},
        {'C', "XX000"},
        {'M', "main message\nsecond line"},
        {'D', "detail\nFATAL:  XX002: more"},
        {'H', "HINT:  a hint\nmore"}},
       "FATAL: main message\nsecond line (SQLSTATE XX000) (@)"},
      {"a localised severity beside the plain one",
       {{'S', "FATALE"}, {'V', "FATAL"}, {'C', "XX000"}, {'M', "main message"}},
       "FATALE: main message (SQLSTATE XX000) (@)"},
      {"no SQLSTATE", {{'S', "FATAL"}, {'V', "FATAL"}, {'M', "main message"}}, "FATAL: main message (@)"},
      {"no severity", {{'C', "XX000"}, {'M', "main message"}}, "main message (SQLSTATE XX000) (@)"},
      {"only the severity that is not localised",
       {{'V', "FATAL"}, {'C', "XX000"}, {'M', "main message"}},
       "FATAL: main message (SQLSTATE XX000) (@)",
       "main message (SQLSTATE XX000) (@)"},
      // libpq's text cannot tell this message from a message and a detail.
      {"a line of the message that reads as a field label",
       {{'S', "FATAL"}, {'C', "XX000"}, {'M', "first\nDETAIL:  not a field"}},
       "FATAL: first\nDETAIL:  not a field (SQLSTATE XX000) (@)",
       "FATAL: first (SQLSTATE XX000) (@)"},
      {"a missing role with a line feed",
       {{'S', "FATAL"}, {'V', "FATAL"}, {'C', "28000"}, {'M', "role \"bad\nrole\" does not exist"}},
       "Role \"bad\nrole\" does not exist on @, exiting",
       std::nullopt,
       "bad\nrole"},
      {"a missing role without a severity",
       {{'C', "28000"}, {'M', "role \"x: y\" does not exist"}},
       "Role \"x: y\" does not exist on @, exiting",
       std::nullopt,
       "x: y"},
      {"a missing database with a quote, and a detail",
       {{'S', "FATAL"},
        {'C', "3D000"},
        {'M', "database \"no\"db\" does not exist"},
        {'D', "It seems to have just been dropped or renamed."}},
       "Database \"no\"db\" does not exist on @, exiting",
       std::nullopt,
       "admin",
       "no\"db"},
      // Recognised by the code and the message together.
      {"a missing role under another code",
       {{'S', "FATAL"}, {'C', "XX000"}, {'M', "role \"admin\" does not exist"}},
       "FATAL: role \"admin\" does not exist (SQLSTATE XX000)"},
      {"a role refused for another reason, named like the message",
       {{'S', "FATAL"}, {'C', "28000"}, {'M', "role \"a\" does not exist\" is not permitted to log in"}},
       "FATAL: role \"a\" does not exist\" is not permitted to log in (SQLSTATE 28000)"},
  };
  for (const Case& c : cases) {
    for (When when : {When::BeforeAuthentication, When::AfterAuthentication}) {
      SCOPED_TRACE(c.name + ", " + Name(when));
      ScriptedPgServer server((when == When::AfterAuthentication ? PgAuthenticationOk() : "") +
                              PgErrorResponse(c.fields));
      auto conn = NewDBConn(c.db, c.user, server.Host(), server.Port());
      auto err = conn->Connect(1);
      ASSERT_TRUE(err);
      std::string want = when == When::BeforeAuthentication && c.wantBefore ? *c.wantBefore : c.want;
      if (auto at = want.find('@'); at != std::string::npos) {
        want.replace(at, 1, server.Host() + ":" + std::to_string(server.Port()));
      }
      EXPECT_EQ(err->Text(), want);
      // The names reached the server as they are.
      auto startUps = server.StartUps();
      ASSERT_EQ(startUps.size(), 1u);
      EXPECT_EQ(startUps[0]["user"], c.user);
      EXPECT_EQ(startUps[0]["database"], c.db);
    }
  }
}

TEST_F(ScriptedServer, LibpqsOwnFailuresKeepLibpqsText) {
  // Not a PostgreSQL server at all.
  ScriptedPgServer server("HTTP/1.1 400 Bad Request\r\n\r\n");
  auto conn = NewDBConn("postgres", "admin", server.Host(), server.Port());
  auto err = conn->Connect(1);
  ASSERT_TRUE(err);
  const std::string hostPort = server.Host() + ":" + std::to_string(server.Port());
  EXPECT_TRUE(err->Text().ends_with("expected authentication request from server, but received H (" + hostPort + ")"))
      << err->Text();
  EXPECT_EQ(err->Text().find('\n'), std::string::npos) << err->Text();
}

// "localhost" names two addresses where the machine has IPv6 loopback:
// libpq tries ::1 first, which nobody answers, and then 127.0.0.1. The
// refused attempt comes before the server's refusal in libpq's text, and
// must neither hide the server's error nor pass for a refused connection.
TEST_F(ScriptedServer, AnEarlierAttemptToAnotherAddressDoesNotCount) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo("localhost", nullptr, &hints, &found) != 0) GTEST_SKIP() << "localhost does not resolve";
  bool loopback4 = false;
  for (addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family == AF_INET &&
        reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
      loopback4 = true;
    }
  }
  ::freeaddrinfo(found);
  if (!loopback4) GTEST_SKIP() << "localhost is not 127.0.0.1 here";

  for (When when : {When::BeforeAuthentication, When::AfterAuthentication}) {
    SCOPED_TRACE(Name(when));
    ScriptedPgServer server(
        (when == When::AfterAuthentication ? PgAuthenticationOk() : "") +
        PgErrorResponse({{'S', "FATAL"}, {'C', "53300"}, {'M', "sorry, too many clients already"}}));
    auto conn = NewDBConn("postgres", "admin", "localhost", server.Port());
    auto err = conn->Connect(1);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Text(), "FATAL: sorry, too many clients already (SQLSTATE 53300) (localhost:" +
                               std::to_string(server.Port()) + ")");
  }
}

// libpq's texts that no libpq here writes: older ones without the attempt
// line, and several attempts of which the last failed in libpq itself.
TEST(ParseServerReport, ReadsTheReportOfTheLastAttempt) {
  struct Case {
    std::string name, text;
    std::optional<ServerErrorFields> want;
  } cases[] = {
      {"without the attempt line", "FATAL:  53300: sorry, too many clients already\n",
       ServerErrorFields{"FATAL", "53300", "sorry, too many clients already"}},
      {"the last of two attempts",
       "connection to server at \"db\" (::1), port 5432 failed: FATAL:  57P03: the database system is starting up\n"
       "connection to server at \"db\" (10.0.0.1), port 5432 failed: FATAL:  28P01: password authentication failed "
       "for user \"a\nb\"\nLOCATION:  auth_failed, auth.c:334\n",
       ServerErrorFields{"FATAL", "28P01", "password authentication failed for user \"a\nb\""}},
      {"a last attempt that failed in libpq",
       "connection to server at \"db\" (::1), port 5432 failed: FATAL:  57P03: the database system is starting up\n"
       "connection to server at \"db\" (10.0.0.1), port 5432 failed: Connection refused\n"
       "\tIs the server running on that host and accepting TCP/IP connections?\n",
       std::nullopt},
      {"libpq's text with a colon in it",
       "connection to server at \"db\" (10.0.0.1), port 5432 failed: could not receive data from server: Connection "
       "reset by peer\n",
       std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseServerReport(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->Severity, c.want->Severity);
    EXPECT_EQ(got->SqlState, c.want->SqlState);
    EXPECT_EQ(got->Message, c.want->Message);
  }
}

}  // namespace
}  // namespace orvel::dbconn
