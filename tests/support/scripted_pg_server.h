// A stand-in PostgreSQL server for the replies that a real one cannot be
// made to send: it listens on 127.0.0.1 on a free port, reads each client's
// start-up packet (declining TLS and GSS encryption when asked) and answers
// with the bytes the test chose, typically an ErrorResponse with chosen
// fields, with or without an AuthenticationOk before it. Given a
// conversation, it answers each statement the client sends next with the
// next reply in turn (a reply that no real server would send included).
// After the last reply it closes the connection. One thread serves the
// connections one after the other; the destructor stops it and joins it,
// also when the test fails.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "operating/owning_lock.h"
#include "operating/unique_fd.h"

namespace orvel::testing {

// One field of an ErrorResponse: its type byte ('S' severity, 'V' severity
// not localised, 'C' SQLSTATE, 'M' message, 'D' detail, 'H' hint, ...) and
// its value.
struct PgErrorField {
  char Type;
  std::string Value;
};

// The ErrorResponse message with `fields` in this order.
std::string PgErrorResponse(const std::vector<PgErrorField>& fields);
// AuthenticationOk: a real server sends it before refusing a missing role
// or database, when the role needs no password.
std::string PgAuthenticationOk();

// The other server messages a conversation is made of.
std::string PgReadyForQuery();  // idle
std::string PgEmptyQueryResponse();
std::string PgCommandComplete(const std::string& tag);
// A RowDescription of text columns with these names.
std::string PgRowDescription(const std::vector<std::string>& columns);
// A DataRow with these values (none for SQL NULL).
std::string PgDataRow(const std::vector<std::optional<std::string>>& values);
// What a server sends once the client is in: AuthenticationOk, the usual
// ParameterStatus messages, BackendKeyData and ReadyForQuery.
std::string PgLoggedIn();

class ScriptedPgServer {
 public:
  // Throws std::runtime_error when it cannot listen.
  explicit ScriptedPgServer(std::string reply);
  // replies[0] after the start-up packet, then replies[i] after the i-th
  // statement of the client (a simple Query, or the Sync that ends an
  // extended-protocol statement).
  explicit ScriptedPgServer(std::vector<std::string> replies);
  ~ScriptedPgServer();
  ScriptedPgServer(const ScriptedPgServer&) = delete;
  ScriptedPgServer& operator=(const ScriptedPgServer&) = delete;

  const std::string& Host() const { return host_; }
  int Port() const { return port_; }

  // The parameters of every start-up packet read so far ("user",
  // "database", ...), in the order the connections came.
  std::vector<std::map<std::string, std::string>> StartUps() const;

 private:
  void Serve();
  void Answer(int fd);

  std::string host_ = "127.0.0.1";
  int port_ = 0;
  std::vector<std::string> replies_;
  operating::UniqueFd listen_;
  operating::UniqueFd wakeRead_, wakeWrite_;
  // Written by the server's thread, read by the test's.
  mutable operating::OwningLock<std::vector<std::map<std::string, std::string>>> startUps_;
  std::thread thread_;
};

}  // namespace orvel::testing
