// The database client behind DBConn: a driver that opens database handles,
// the handle of one server connection, its transactions and row sources.
// MZDBDriver is the real one (libpq); tests put a fake in its place to
// reach the failure paths that a real server cannot be made to show.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dbconn/fields.h"
#include "dbconn/query_context.h"
#include "operating/error.h"

namespace orvel::dbconn {

// The driver name that selects the PostgreSQL client.
inline constexpr std::string_view kPostgresDriverName = "postgres";

// One statement argument, bound to $1, $2, ... in the server's text form;
// std::nullopt is SQL NULL.
class Arg {
 public:
  Arg(std::nullopt_t) {}
  Arg(const char* s) : text_(std::string(s)) {}
  Arg(std::string s) : text_(std::move(s)) {}
  Arg(std::string_view s) : text_(std::string(s)) {}
  Arg(bool b) : text_(b ? "true" : "false") {}
  // A char would silently become a bool; write a string instead.
  Arg(char) = delete;
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Arg(T v) : text_(std::to_string(v)) {}
  Arg(double v);
  Arg(float v) : Arg(static_cast<double>(v)) {}
  template <class T>
  Arg(const std::optional<T>& v) {
    if (v) text_ = Arg(*v).text_;
  }

  const std::optional<std::string>& Text() const { return text_; }

 private:
  std::optional<std::string> text_;
};

// What a statement that returns no rows gives back.
struct ExecResult {
  std::int64_t RowsAffected = 0;  // from the command tag; 0 when it has none
  std::string CommandTag;         // "INSERT 0 1", "SET", ...
};

// The rows of one result, read one at a time. While a source is open its
// server connection is busy: close it, or read it to the end, before the
// next statement on the same connection.
class RowSource {
 public:
  virtual ~RowSource() = default;
  virtual const std::vector<std::string>& Columns() const = 0;
  // Fills `row` with the next row; false at the end of the rows or on error.
  virtual bool Next(std::vector<Cell>& row) = 0;
  // The error that ended the rows, if any.
  [[nodiscard]] virtual MaybeError Err() const = 0;
  // Ends the result early or after the last row. May be called repeatedly.
  virtual MaybeError Close() = 0;
};

// A statement runner: a plain handle or an open transaction. `ctx` may be
// null (no deadline, no cancellation).
class Runner {
 public:
  virtual ~Runner() = default;
  [[nodiscard]] virtual Expected<ExecResult> Exec(const std::string& query, std::span<const Arg> args,
                                                  QueryContext* ctx) = 0;
  [[nodiscard]] virtual Expected<std::unique_ptr<RowSource>> Query(const std::string& query, std::span<const Arg> args,
                                                                   QueryContext* ctx) = 0;
};

// An open transaction over the one server connection of its handle.
// Dropping it without Commit or Rollback does not commit it.
class Transaction : public Runner {
 public:
  [[nodiscard]] virtual MaybeError Commit() = 0;
  [[nodiscard]] virtual MaybeError Rollback() = 0;
};

// A database handle: at most one server connection, opened on demand and
// reused for every statement, one after the other.
class DBHandle : public Runner {
 public:
  // Begins a transaction with the client's default options.
  [[nodiscard]] virtual Expected<std::unique_ptr<Transaction>> Begin() = 0;
  // Limits of open and idle server connections; a handle never holds more
  // than one, so only values of 1 or more are meaningful.
  virtual void SetMaxOpenConns(int n) = 0;
  virtual void SetMaxIdleConns(int n) = 0;
  // Closes the server connection. Statements afterwards fail.
  virtual MaybeError Close() = 0;
};

class DBDriver {
 public:
  virtual ~DBDriver() = default;
  // Opens and verifies a handle for `dataSourceName`, a connection URL.
  [[nodiscard]] virtual Expected<std::unique_ptr<DBHandle>> Connect(const std::string& driverName,
                                                                    const std::string& dataSourceName) = 0;
};

// The default driver: libpq. It has no state. Connect opens one server
// connection and sends the empty statement ";" over it; when that fails it
// closes the handle and returns the client's error.
//
// Of the environment only PGPASSFILE changes how a connection is made: the
// password comes from the password file (see pgpass.h), and every other
// variable that libpq would read is kept from it while it connects. The
// environment is restored afterwards, so that is done only while no other
// thread reads it (the main thread connects before the workers start).
class MZDBDriver final : public DBDriver {
 public:
  [[nodiscard]] Expected<std::unique_ptr<DBHandle>> Connect(const std::string& driverName,
                                                            const std::string& dataSourceName) override;
};

}  // namespace orvel::dbconn
