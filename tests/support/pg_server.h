// A throwaway PostgreSQL server for one test: started by the constructor
// through tests/fixtures/pgserver (which shell harnesses use directly),
// stopped by the destructor, also when the test fails. Should the test
// process die without unwinding, the fixture's watcher stops the server.
//
// Roles: Superuser() and TrustUser() log in without a password,
// ScramUser() with ScramPassword() over scram-sha-256, Md5User() with
// Md5Password() over md5. version() reports a Marzel Database 7.1.0 server
// unless SetVersionReport says otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "support/run.h"

namespace orvel::testing {

struct PgServerOptions {
  std::string Listen = "127.0.0.1";  // "": the Unix-domain socket only
  int Port = 0;  // 0: a free port
  std::optional<std::string> VersionReport;
};

class PgServer {
 public:
  // Throws std::runtime_error with the fixture's output when the server
  // does not start (GoogleTest reports it as the test's failure).
  explicit PgServer(const PgServerOptions& options = {});
  ~PgServer();
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  const std::string& Host() const { return host_; }
  int Port() const { return port_; }
  const std::string& Dir() const { return dir_; }
  const std::string& SocketDir() const { return socketDir_; }
  std::int64_t Pid() const { return pid_; }

  static const char* Superuser() { return "orvel_super"; }
  static const char* ScramUser() { return "orvel_scram"; }
  static const char* ScramPassword() { return "scram-secret"; }
  static const char* Md5User() { return "orvel_md5"; }
  static const char* Md5Password() { return "md5-secret"; }
  static const char* TrustUser() { return "orvel_trust"; }

  // Runs `sql` with psql as the superuser on `db` (unaligned, tuples only).
  RunResult Psql(const std::string& sql, const std::string& db = "postgres") const;
  // Psql that must succeed: records a test failure otherwise. Returns
  // standard output without its last newline.
  std::string Exec(const std::string& sql, const std::string& db = "postgres") const;

  // Makes pg_catalog.version() return `report` in every database.
  void SetVersionReport(const std::string& report) const;
  // Puts the server's own version() back (a plain PostgreSQL report).
  void RestoreBuiltinVersion() const;

  // The server's log so far (for failure messages).
  std::string Log() const;

 private:
  std::string root_;  // owned temporary directory; the server lives in root_/pg
  std::string dir_;
  std::string host_;
  int port_ = 0;
  std::string socketDir_;
  std::int64_t pid_ = 0;
};

// A loopback TCP port on which nothing listens, for as long as the object
// lives: the port is bound (so no one else gets it) but not listening, so a
// connection to it is refused.
class RefusingPort {
 public:
  explicit RefusingPort(const std::string& address = "127.0.0.1");
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The path of the fixture script.
std::string PgServerScript();

}  // namespace orvel::testing
