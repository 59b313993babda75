// The tool's handle on the master database: the connection parameters, a
// fixed number of server connections addressed by connection number
// (0, 1, ...), one transaction slot per connection number, the driver that
// opens the connections, and the server version found when connecting.
//
// Calling order: construct (NewDBConnFromEnvironment or NewDBConn), Connect,
// statements and transactions, Close. After Close the same DBConn can be
// connected again. A DBConn is used by one thread at a time.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dbconn/driver.h"
#include "dbconn/fields.h"
#include "dbconn/query_context.h"
#include "dbconn/rows.h"
#include "dbconn/version.h"
#include "operating/error.h"

namespace orvel::dbconn {

// The texts of the errors that DBConn makes itself.
inline constexpr std::string_view kPoolSizeError = "Must specify a connection pool size that is a positive integer";
inline constexpr std::string_view kReuseError = "The database connection must be closed before reusing the connection";
inline constexpr std::string_view kConnectionRefusedFormat =
    "could not connect to server: Connection refused\n\tIs the server running on host \"%s\" and accepting\n"
    "\tTCP/IP connections on port %d?";
inline constexpr std::string_view kRoleMissingFormat = "Role \"%s\" does not exist on %s:%d, exiting";
inline constexpr std::string_view kDatabaseMissingFormat = "Database \"%s\" does not exist on %s:%d, exiting";
inline constexpr std::string_view kVersionError = "Failed to determine database version";
inline constexpr std::string_view kTooManyConnNums =
    "At most one connection number may be specified for a given connection";
inline constexpr std::string_view kInvalidConnNumFormat = "Invalid connection number: %d";
inline constexpr std::string_view kBeginInProgress =
    "Cannot begin transaction; there is already a transaction in progress";
inline constexpr std::string_view kCommitNone = "Cannot commit transaction; there is no transaction in progress";
inline constexpr std::string_view kRollbackNone = "Cannot rollback transaction; there is no transaction in progress";
inline constexpr std::string_view kIsolationStatement = "SET TRANSACTION ISOLATION LEVEL SERIALIZABLE";
inline constexpr std::string_view kNotConnected = "the database connection is not open; call Connect first";

// "postgres://user@host:port/dbname?sslmode=disable". User, host and
// database name are percent-encoded where they hold characters other than
// letters, digits and "-._~" (so a role name with "@" still connects);
// ordinary values stand unchanged.
std::string BuildConnectionURL(const std::string& user, const std::string& host, std::int64_t port,
                               const std::string& dbname);

template <class T>
concept ConnNum = std::integral<T> && !std::same_as<T, bool>;

class DBConn {
 public:
  // One handle per connection number while connected (or failed part-way);
  // none before Connect and after Close.
  std::optional<std::vector<std::unique_ptr<DBHandle>>> ConnPool;
  std::int64_t NumConns = 0;
  std::shared_ptr<DBDriver> Driver;
  std::string User;
  std::string DBName;
  std::string Host;
  std::int64_t Port = 0;
  // One slot per connection number: empty, or the open transaction.
  std::optional<std::vector<std::unique_ptr<Transaction>>> Tx;
  MZDBVersion Version;

  DBConn() = default;
  DBConn(const DBConn&) = delete;
  DBConn& operator=(const DBConn&) = delete;
  ~DBConn() { Close(); }

  // Opens `numConns` verified handles one after the other, then reads the
  // server version. Errors: the pool-size and reuse errors, the translated
  // connection error (handleConnectionError), or "Failed to determine
  // database version: <cause>". After a failure past the checks the handles
  // opened so far stay in ConnPool until Close.
  [[nodiscard]] MaybeError Connect(std::int64_t numConns);
  // Connect, ending the run through FatalOnError when it fails.
  void MustConnect(std::int64_t numConns);
  // Closes every handle; an open transaction is not committed. Version keeps
  // its value. Does nothing when not connected.
  void Close();

  // Turns the error of one Driver->Connect call into the error Connect
  // returns: the role or database missing, the refused connection, or the
  // client's text followed by " (host:port)".
  [[nodiscard]] MaybeError handleConnectionError(const MaybeError& err) const;

  // The connection number: 0 when none is given. More than one, or one
  // outside 0 to NumConns - 1, ends the run through Fatal.
  template <ConnNum... C>
  std::int64_t ValidateConnNum(C... whichConn) {
    const std::int64_t list[sizeof...(C) + 1] = {static_cast<std::int64_t>(whichConn)..., 0};
    return validateConnNum(std::span<const std::int64_t>(list, sizeof...(C)));
  }

  // Statements on connection number `whichConn` (default 0): inside its open
  // transaction when there is one, else on its plain connection. Errors of
  // the client come back unchanged.
  template <ConnNum... C>
  [[nodiscard]] Expected<ExecResult> Exec(const std::string& query, C... whichConn) {
    return execOn(ValidateConnNum(whichConn...), query, {}, nullptr);
  }
  // Exec that ends when `queryContext` is cancelled or its deadline passes;
  // the error is then the context's ("context canceled", "context deadline
  // exceeded").
  template <ConnNum... C>
  [[nodiscard]] Expected<ExecResult> ExecContext(QueryContext& queryContext, const std::string& query, C... whichConn) {
    return execOn(ValidateConnNum(whichConn...), query, {}, &queryContext);
  }
  // The first row into `destination`; the error "sql: no rows in result set"
  // when there is none.
  template <RowDestination T, ConnNum... C>
  [[nodiscard]] MaybeError Get(T& destination, const std::string& query, C... whichConn) {
    return getOn(ValidateConnNum(whichConn...), destination, query, {});
  }
  // Every row, appended to `destination` in order (nothing is appended when
  // a row fails).
  template <RowDestination T, ConnNum... C>
  [[nodiscard]] MaybeError Select(std::vector<T>& destination, const std::string& query, C... whichConn) {
    return selectOn(ValidateConnNum(whichConn...), destination, query, {});
  }
  // The open cursor; the caller reads it to the end or closes it before the
  // next statement on the same connection number.
  template <ConnNum... C>
  [[nodiscard]] Expected<Rows> Query(const std::string& query, C... whichConn) {
    return queryOn(ValidateConnNum(whichConn...), query, {}, nullptr);
  }

  // The same on connection 0, with `args` bound to $1, $2, ...
  template <RowDestination T, class... A>
  [[nodiscard]] MaybeError GetWithArgs(T& destination, const std::string& query, const A&... args) {
    const Arg list[sizeof...(A) + 1] = {Arg(args)..., Arg(std::nullopt)};
    return getOn(0, destination, query, std::span<const Arg>(list, sizeof...(A)));
  }
  template <RowDestination T>
  [[nodiscard]] MaybeError GetWithArgs(T& destination, const std::string& query, const std::vector<Arg>& args) {
    return getOn(0, destination, query, args);
  }
  template <RowDestination T, class... A>
  [[nodiscard]] MaybeError SelectWithArgs(std::vector<T>& destination, const std::string& query, const A&... args) {
    const Arg list[sizeof...(A) + 1] = {Arg(args)..., Arg(std::nullopt)};
    return selectOn(0, destination, query, std::span<const Arg>(list, sizeof...(A)));
  }
  template <RowDestination T>
  [[nodiscard]] MaybeError SelectWithArgs(std::vector<T>& destination, const std::string& query,
                                          const std::vector<Arg>& args) {
    return selectOn(0, destination, query, args);
  }
  template <class... A>
  [[nodiscard]] Expected<Rows> QueryWithArgs(const std::string& query, const A&... args) {
    const Arg list[sizeof...(A) + 1] = {Arg(args)..., Arg(std::nullopt)};
    return queryOn(0, query, std::span<const Arg>(list, sizeof...(A)), nullptr);
  }
  [[nodiscard]] Expected<Rows> QueryWithArgs(const std::string& query, const std::vector<Arg>& args) {
    return queryOn(0, query, args, nullptr);
  }

  // Begins a transaction on connection `whichConn` and makes it serializable
  // ("SET TRANSACTION ISOLATION LEVEL SERIALIZABLE" as its first statement).
  // When the SET fails the transaction stays open for Rollback.
  template <ConnNum... C>
  [[nodiscard]] MaybeError Begin(C... whichConn) {
    return beginOn(ValidateConnNum(whichConn...));
  }
  // Ends the transaction; the slot is empty afterwards whether or not the
  // server accepted it. A commit that the server turns into a rollback (the
  // transaction had failed) is an error.
  template <ConnNum... C>
  [[nodiscard]] MaybeError Commit(C... whichConn) {
    return commitOn(ValidateConnNum(whichConn...));
  }
  template <ConnNum... C>
  [[nodiscard]] MaybeError Rollback(C... whichConn) {
    return rollbackOn(ValidateConnNum(whichConn...));
  }

  // The operations above, ending the run through FatalOnError on an error.
  template <ConnNum... C>
  void MustBegin(C... whichConn) {
    mustSucceed(Begin(whichConn...));
  }
  template <ConnNum... C>
  void MustCommit(C... whichConn) {
    mustSucceed(Commit(whichConn...));
  }
  template <ConnNum... C>
  void MustRollback(C... whichConn) {
    mustSucceed(Rollback(whichConn...));
  }
  template <ConnNum... C>
  void MustExec(const std::string& query, C... whichConn) {
    auto result = Exec(query, whichConn...);
    mustSucceed(result ? MaybeError() : MaybeError(result.error()));
  }
  template <ConnNum... C>
  void MustExecContext(QueryContext& queryContext, const std::string& query, C... whichConn) {
    auto result = ExecContext(queryContext, query, whichConn...);
    mustSucceed(result ? MaybeError() : MaybeError(result.error()));
  }

 private:
  std::int64_t validateConnNum(std::span<const std::int64_t> whichConn);
  // The transaction of `n` when there is one, else its handle; an error when
  // the DBConn is not connected.
  Expected<Runner*> runnerFor(std::int64_t n);
  Expected<ExecResult> execOn(std::int64_t n, const std::string& query, std::span<const Arg> args, QueryContext* ctx);
  Expected<Rows> queryOn(std::int64_t n, const std::string& query, std::span<const Arg> args, QueryContext* ctx);
  MaybeError beginOn(std::int64_t n);
  MaybeError commitOn(std::int64_t n);
  MaybeError rollbackOn(std::int64_t n);
  static void mustSucceed(const MaybeError& err);

  template <class T>
  MaybeError getOn(std::int64_t n, T& destination, const std::string& query, std::span<const Arg> args) {
    auto rows = queryOn(n, query, args, nullptr);
    if (!rows) return rows.error();
    if (!rows->Next()) {
      if (auto err = rows->Err()) return err;
      (void)rows->Close();
      return ::orvel::Error("sql: no rows in result set");
    }
    auto scanErr = rows->Scan(destination);
    auto closeErr = rows->Close();
    if (scanErr) return scanErr;
    return closeErr;
  }

  template <class T>
  MaybeError selectOn(std::int64_t n, std::vector<T>& destination, const std::string& query,
                      std::span<const Arg> args) {
    auto rows = queryOn(n, query, args, nullptr);
    if (!rows) return rows.error();
    std::vector<T> read;
    while (rows->Next()) {
      T element{};
      if (auto err = rows->Scan(element)) return err;  // closing the cursor is left to its destructor
      read.push_back(std::move(element));
    }
    if (auto err = rows->Err()) return err;
    if (auto err = rows->Close()) return err;
    for (auto& element : read) destination.push_back(std::move(element));
    return std::nullopt;
  }
};

// A new, unconnected DBConn for `dbname`: the role from PGUSER, else the
// current user; the host from PGHOST, else the machine's host name; the
// port from PGPORT when it is a whole signed decimal number, else 5432.
// Reads only through operating::System(). An empty `dbname` ends the run
// through Fatal before anything is read.
std::unique_ptr<DBConn> NewDBConnFromEnvironment(const std::string& dbname);

// A new, unconnected DBConn with an MZDBDriver. An empty database, user
// name or host (checked in this order) ends the run through Fatal. The port
// may hold any value.
std::unique_ptr<DBConn> NewDBConn(const std::string& dbname, const std::string& username, const std::string& host,
                                  std::int64_t port);

}  // namespace orvel::dbconn
