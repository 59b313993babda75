// A stand-in PostgreSQL server for the replies that a real one cannot be
// made to send: it listens on 127.0.0.1 on a free port, reads each client's
// start-up packet (declining TLS and GSS encryption when asked) and answers
// with the bytes the test chose, typically an ErrorResponse with chosen
// fields, with or without an AuthenticationOk before it. Then it closes the
// connection. One thread serves the connections one after the other; the
// destructor stops it and joins it, also when the test fails.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

class ScriptedPgServer {
 public:
  // Throws std::runtime_error when it cannot listen.
  explicit ScriptedPgServer(std::string reply);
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
  std::string reply_;
  operating::UniqueFd listen_;
  operating::UniqueFd wakeRead_, wakeWrite_;
  mutable std::mutex mu_;
  std::vector<std::map<std::string, std::string>> startUps_;
  std::thread thread_;
};

}  // namespace orvel::testing
