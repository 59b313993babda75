// MZDBDriver on libpq: one PGconn per handle, statements through libpq's
// asynchronous interface (so that a QueryContext can cancel them), rows in
// single-row mode (so that a cursor reads one row at a time).
#include <fmt/format.h>
#include <libpq-events.h>
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "dbconn/driver.h"
#include "dbconn/pgpass.h"
#include "dbconn/server_error.h"
#include "mzlog/format.h"
#include "mzlog/logger.h"

extern char** environ;

namespace orvel::dbconn {

Arg::Arg(double v) : text_(fmt::format("{}", v)) {}

namespace {

// A path that can never exist (a directory entry under a character device):
// libpq, told to read its password file there, finds none and says nothing.
constexpr const char* kNoPasswordFile = "/dev/null/orvel-no-password-file";

constexpr std::string_view kClosedError = "sql: database is closed";
constexpr std::string_view kBusyError =
    "a row cursor is still open on this connection; read it to the end or close it first";
constexpr std::string_view kHeldByTransaction = "the connection is held by an open transaction";
constexpr std::string_view kTxDone = "sql: transaction has already been committed or rolled back";

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

struct ConninfoDeleter {
  void operator()(PQconninfoOption* o) const { PQconninfoFree(o); }
};

// Keeps every PG* variable from libpq while it opens a server connection
// and puts them back afterwards: libpq fills each connection keyword that
// is missing or blank from its environment variable (PGPASSWORD,
// PGHOSTADDR, PGSERVICE, PGOPTIONS, PGSSLMODE, ...) and sends PGTZ,
// PGDATESTYLE and PGGEQO as start-up parameters. The tool's children still
// inherit the environment unchanged. Not thread-safe: used only while no
// other thread reads the environment.
class HiddenEnvironment {
 public:
  HiddenEnvironment() {
    std::vector<std::string> names;
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      if (!entry.starts_with("PG")) continue;
      auto eq = entry.find('=');
      if (eq == std::string_view::npos) continue;
      names.emplace_back(entry.substr(0, eq));
      saved_.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    for (const auto& name : names) ::unsetenv(name.c_str());
  }
  ~HiddenEnvironment() {
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  HiddenEnvironment(const HiddenEnvironment&) = delete;
  HiddenEnvironment& operator=(const HiddenEnvironment&) = delete;

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

std::string TrimRight(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
  return s;
}

// libpq's message on one line: its lines, trimmed, joined by blanks.
std::string OneLine(std::string_view message) {
  std::string out;
  std::size_t pos = 0;
  while (pos <= message.size()) {
    std::size_t end = message.find('\n', pos);
    if (end == std::string_view::npos) end = message.size();
    std::string_view line = message.substr(pos, end - pos);
    pos = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    if (!out.empty()) out += ' ';
    out += line;
  }
  return out;
}

// The fields of a server error that libpq keeps in a result; empty for an
// error that libpq made itself.
ServerErrorFields FieldsOf(const PGresult* res) {
  auto field = [res](int code) -> std::string {
    const char* v = PQresultErrorField(res, code);
    return v ? std::string(v) : std::string();
  };
  ServerErrorFields fields;
  fields.Severity = field(PG_DIAG_SEVERITY);
  if (fields.Severity.empty()) fields.Severity = field(PG_DIAG_SEVERITY_NONLOCALIZED);
  fields.SqlState = field(PG_DIAG_SQLSTATE);
  fields.Message = field(PG_DIAG_MESSAGE_PRIMARY);
  return fields;
}

// libpq's own text of a failure, on one line.
std::string LibpqText(std::string_view message) {
  // libpq writes the system's text for ECONNREFUSED with a capital letter;
  // the rest of the tool looks for "connection refused".
  std::string text = OneLine(message);
  const std::string refused = ": " + std::string(std::strerror(ECONNREFUSED));
  for (std::size_t at = text.find(refused); at != std::string::npos; at = text.find(refused, at + 2)) {
    text.replace(at, refused.size(), ": connection refused");
  }
  return text;
}

// The error of a result: the server's fields when the server reported it,
// else libpq's message.
::orvel::Error ResultError(PGconn* conn, const PGresult* res) {
  if (res) {
    if (ServerErrorFields fields = FieldsOf(res); !fields.Empty()) return ::orvel::Error(ServerErrorText(fields));
    std::string text = OneLine(PQresultErrorMessage(res));
    if (!text.empty()) return ::orvel::Error(text);
  }
  std::string text = OneLine(conn ? PQerrorMessage(conn) : "");
  return ::orvel::Error(text.empty() ? std::string("unknown database client error") : text);
}

// A statement whose reply ended before its result did: ReadyForQuery with
// no result before it, or rows without the end of their result (a data row
// that libpq could not read leaves it so). libpq hands such a reply over as
// no result, exactly like the end of a complete one; taken as it comes, it
// would read as an empty (or a shorter) result.
::orvel::Error IncompleteReply(PGconn* conn) {
  constexpr std::string_view kIncomplete = "incomplete reply from the server";
  std::string why = OneLine(conn ? PQerrorMessage(conn) : "");
  if (why.empty()) return ::orvel::Error(std::string(kIncomplete));
  return ::orvel::Error(std::string(kIncomplete) + ": " + why);
}

// Waits until `fd` is ready for `events` (no time limit).
void WaitFd(int fd, short events) {
  pollfd p{fd, events, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

// The state shared by a handle, its transaction and its open row source.
struct Session {
  PGconn* conn = nullptr;  // null once closed
  bool inTx = false;
  bool busy = false;       // a row source is open
  bool fatalSeen = false;  // the server reported a fatal error while idle
  // While a server connection is being opened: the server's error, as
  // CaptureStartUpError finds it.
  bool openingConnection = false;
  std::optional<ServerErrorFields> startUpError;

  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() { Close(); }

  void Close() {
    if (conn) PQfinish(conn);
    conn = nullptr;
    inTx = false;
    busy = false;
  }
};

// Server notices go to the log file, never to the terminal. libpq also
// hands over, as a notice, an error that arrives while no statement runs:
// the server telling why it is about to close the connection.
void NoticeToLog(void* arg, const PGresult* res) {
  if (mzlog::GetLogger()) mzlog::Verbose("%s", TrimRight(PQresultErrorMessage(res)));
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (arg && severity && (std::strcmp(severity, "FATAL") == 0 || std::strcmp(severity, "PANIC") == 0)) {
    static_cast<Session*>(arg)->fatalSeen = true;
  }
}

// libpq reads the server's refusal after authentication (a missing role or
// database) into a result of its own and frees it again before
// PQconnectPoll returns, keeping only its text, in which a message of
// several lines and the fields after it can no longer be told apart. The
// result's creation is an event, though: its fields are kept here. (A
// refusal before authentication makes no result event; its fields are read
// back from the text.)
int CaptureStartUpError(PGEventId id, void* info, void* passThrough) {
  if (id != PGEVT_RESULTCREATE) return 1;
  auto* session = static_cast<Session*>(passThrough);
  if (!session->openingConnection) return 1;
  const PGresult* res = static_cast<PGEventResultCreate*>(info)->result;
  if (PQresultStatus(res) != PGRES_FATAL_ERROR) return 1;
  if (ServerErrorFields fields = FieldsOf(res); !fields.Empty()) session->startUpError = std::move(fields);
  return 1;
}

// The error of a failed attempt to open the server connection: the
// server's error when it refused the connection, else libpq's text.
::orvel::Error StartUpError(const Session& s) {
  if (s.startUpError) return ::orvel::Error(ServerErrorText(*s.startUpError));
  const char* message = PQerrorMessage(s.conn);
  if (auto fields = ParseServerReport(message)) return ::orvel::Error(ServerErrorText(*fields));
  std::string text = LibpqText(message);
  return ::orvel::Error(text.empty() ? std::string("could not connect to the server") : text);
}

// Drives the opening (or, with `reset`, the re-opening) of the server
// connection to its end, with libpq's verbose error style, in which the
// text of a refusal shows the server's SQLSTATE. No time limit.
MaybeError OpenServerConnection(Session& s, bool reset) {
  s.openingConnection = true;
  s.startUpError.reset();
  PQsetErrorVerbosity(s.conn, PQERRORS_VERBOSE);
  MaybeError err;
  if (reset ? !PQresetStart(s.conn) : PQstatus(s.conn) == CONNECTION_BAD) {
    err = StartUpError(s);
  } else {
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    while (st != PGRES_POLLING_OK) {
      if (st == PGRES_POLLING_FAILED || PQsocket(s.conn) < 0) {
        err = StartUpError(s);
        break;
      }
      WaitFd(PQsocket(s.conn), st == PGRES_POLLING_READING ? POLLIN : POLLOUT);
      st = reset ? PQresetPoll(s.conn) : PQconnectPoll(s.conn);
    }
  }
  PQsetErrorVerbosity(s.conn, PQERRORS_DEFAULT);
  s.openingConnection = false;
  s.startUpError.reset();
  return err;
}

// Opens the connection again after the server connection was lost.
MaybeError Reconnect(Session& s) {
  s.fatalSeen = false;
  HiddenEnvironment hidden;
  return OpenServerConnection(s, true);
}

// True when the idle server connection is known to be gone: the server
// closed it (say, an administrator ended the backend) since the last
// statement.
bool ConnectionLost(Session& s) {
  if (s.fatalSeen || PQstatus(s.conn) == CONNECTION_BAD) return true;
  pollfd p{PQsocket(s.conn), POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  if (r <= 0) return false;
  // Something arrived while idle: a notice, the server's last words, or
  // the end of the connection. Reading it and parsing it (PQisBusy) hands
  // any message to NoticeToLog.
  if (!PQconsumeInput(s.conn)) return true;
  (void)PQisBusy(s.conn);
  return s.fatalSeen || PQstatus(s.conn) == CONNECTION_BAD;
}

// Checks that a statement may be sent. Outside a transaction, a connection
// that the server has closed is opened again first.
MaybeError Ready(Session& s, bool inTransaction) {
  if (!s.conn) return ::orvel::Error(std::string(kClosedError));
  if (s.busy) return ::orvel::Error(std::string(kBusyError));
  if (!inTransaction && s.inTx) return ::orvel::Error(std::string(kHeldByTransaction));
  if (!inTransaction && ConnectionLost(s)) return Reconnect(s);
  return std::nullopt;
}

MaybeError Send(Session& s, const std::string& query, std::span<const Arg> args, bool singleRow) {
  int ok;
  if (args.empty()) {
    ok = PQsendQuery(s.conn, query.c_str());
  } else {
    if (args.size() > 65535) return ::orvel::Error("too many statement arguments");
    std::vector<const char*> values;
    values.reserve(args.size());
    for (const auto& a : args) values.push_back(a.Text() ? a.Text()->c_str() : nullptr);
    ok = PQsendQueryParams(s.conn, query.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                           nullptr, 0);
  }
  if (!ok) return ResultError(s.conn, nullptr);
  if (singleRow) (void)PQsetSingleRowMode(s.conn);
  return std::nullopt;
}

// Waits for the next result of the statement in flight (null when there is
// none left). When `ctx` ends first, the statement is cancelled on the
// server and `ctxErr` receives the context's error; the results then
// arrive as usual (the cancellation error among them).
ResultPtr NextResult(Session& s, QueryContext* ctx, MaybeError& ctxErr) {
  while (PQisBusy(s.conn)) {
    int timeoutMs = -1;
    if (ctx && !ctxErr) {
      if (auto err = ctx->Err()) {
        ctxErr = err;
        if (PGcancel* cancel = PQgetCancel(s.conn)) {
          char buf[256];
          (void)PQcancel(cancel, buf, sizeof buf);
          PQfreeCancel(cancel);
        }
        continue;
      }
      if (ctx->Deadline()) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*ctx->Deadline() - QueryContext::Clock::now());
        timeoutMs = static_cast<int>(std::clamp<std::int64_t>(left.count() + 1, 1, INT_MAX));
      }
    }
    pollfd p[2] = {{PQsocket(s.conn), POLLIN, 0}, {-1, POLLIN, 0}};
    nfds_t n = 1;
    if (ctx && !ctxErr && ctx->WakeFd() >= 0) {
      p[1].fd = ctx->WakeFd();
      n = 2;
    }
    if (p[0].fd < 0) break;
    int r = ::poll(p, n, timeoutMs);
    if (r < 0 && errno != EINTR) break;
    if (r > 0 && (p[0].revents != 0) && !PQconsumeInput(s.conn)) break;
  }
  return ResultPtr(PQgetResult(s.conn));
}

// Reads and drops what is left of the statement in flight, keeping the
// first error.
void Drain(Session& s, QueryContext* ctx, MaybeError& firstErr, MaybeError& ctxErr) {
  for (;;) {
    ResultPtr res = NextResult(s, ctx, ctxErr);
    if (!res) return;
    switch (PQresultStatus(res.get())) {
      case PGRES_FATAL_ERROR:
      case PGRES_BAD_RESPONSE:
      case PGRES_NONFATAL_ERROR:
        if (!firstErr) firstErr = ResultError(s.conn, res.get());
        break;
      case PGRES_COPY_IN:
        (void)PQputCopyEnd(s.conn, "COPY FROM STDIN is not supported");
        if (!firstErr) firstErr = ::orvel::Error("COPY FROM STDIN is not supported");
        break;
      case PGRES_COPY_OUT: {
        char* buf = nullptr;
        int got;
        while ((got = PQgetCopyData(s.conn, &buf, 0)) > 0) PQfreemem(buf);
        if (!firstErr) firstErr = ::orvel::Error("COPY TO STDOUT is not supported");
        break;
      }
      case PGRES_COPY_BOTH:
        if (!firstErr) firstErr = ::orvel::Error("COPY BOTH is not supported");
        if (PQstatus(s.conn) != CONNECTION_BAD) s.Close();  // no way back to a usable state
        return;
      default:
        break;
    }
    // After a lost connection no further result will come.
    if (!s.conn || PQstatus(s.conn) == CONNECTION_BAD) return;
  }
}

Expected<ExecResult> RunExec(Session& s, bool inTransaction, const std::string& query, std::span<const Arg> args,
                             QueryContext* ctx) {
  if (ctx) {
    if (auto err = ctx->Err()) return Unexpected(*err);
  }
  if (auto err = Ready(s, inTransaction)) return Unexpected(*err);
  if (auto err = Send(s, query, args, false)) return Unexpected(*err);
  MaybeError firstErr, ctxErr;
  ExecResult result;
  for (bool first = true;; first = false) {
    ResultPtr res = NextResult(s, ctx, ctxErr);
    if (!res) {
      if (first && !firstErr) firstErr = IncompleteReply(s.conn);
      break;
    }
    ExecStatusType st = PQresultStatus(res.get());
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY) {
      result.CommandTag = PQcmdStatus(res.get());
      const char* affected = PQcmdTuples(res.get());
      result.RowsAffected = affected && *affected ? std::strtoll(affected, nullptr, 10) : 0;
      continue;
    }
    if (!firstErr) {
      if (st == PGRES_FATAL_ERROR || st == PGRES_NONFATAL_ERROR || st == PGRES_BAD_RESPONSE) {
        firstErr = ResultError(s.conn, res.get());
      }
    }
    // COPY and the like: end them and keep the error.
    Drain(s, ctx, firstErr, ctxErr);
    if (!firstErr) firstErr = ::orvel::Error(mzlog::Sprintf("unexpected result %s", PQresStatus(st)));
    break;
  }
  if (ctxErr) return Unexpected(*ctxErr);
  if (firstErr) return Unexpected(*firstErr);
  return result;
}

class PqRows final : public RowSource {
 public:
  explicit PqRows(std::shared_ptr<Session> session) : session_(std::move(session)) {}
  ~PqRows() override { (void)Close(); }

  // Sends the statement and reads up to its first row, so that a statement
  // the server rejects fails Query itself.
  MaybeError Start(bool inTransaction, const std::string& query, std::span<const Arg> args, QueryContext* ctx) {
    ctx_ = ctx;
    if (ctx) {
      if (auto err = ctx->Err()) return err;
    }
    Session& s = *session_;
    if (auto err = Ready(s, inTransaction)) return err;
    if (auto err = Send(s, query, args, true)) return err;
    s.busy = true;
    open_ = true;
    Fetch();
    if (ctxErr_ || err_) {
      MaybeError err = ctxErr_ ? ctxErr_ : err_;
      // Only frees the connection: the one error it could give, a result
      // set cut short, is err_, already returned.
      (void)Finish();
      return err;
    }
    return std::nullopt;
  }

  const std::vector<std::string>& Columns() const override { return columns_; }

  bool Next(std::vector<Cell>& row) override {
    if (!open_) return false;
    while (!current_ || row_ >= PQntuples(current_.get())) {
      if (atEnd_) {
        // At the end of the first result set Finish only drains the rest:
        // what goes wrong there is kept in err_, which Err() reports.
        (void)Finish();
        return false;
      }
      Fetch();
    }
    PGresult* res = current_.get();
    const int n = PQnfields(res);
    row.clear();
    row.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      if (PQgetisnull(res, row_, i)) {
        row.emplace_back(std::nullopt);
      } else {
        row.emplace_back(std::string(PQgetvalue(res, row_, i), static_cast<std::size_t>(PQgetlength(res, row_, i))));
      }
    }
    ++row_;
    return true;
  }

  MaybeError Err() const override { return ctxErr_ ? ctxErr_ : err_; }

  // The error is that of a first result set cut short after the rows read
  // so far; errors of later result sets stay in Err() only.
  MaybeError Close() override { return Finish(); }

 private:
  // Takes the next result of the first result set: a row (single-row
  // mode), the end of the rows, or an error.
  void Fetch() {
    current_.reset();
    row_ = 0;
    ResultPtr res = NextResult(*session_, ctx_, ctxErr_);
    if (!res) {
      // The end of the statement's results came before the end of its
      // first result set.
      atEnd_ = true;
      if (!err_ && !ctxErr_) {
        err_ = IncompleteReply(session_->conn);
        cutShort_ = true;
      }
      return;
    }
    ExecStatusType st = PQresultStatus(res.get());
    if (st == PGRES_SINGLE_TUPLE || st == PGRES_TUPLES_OK) {
      if (!haveColumns_) {
        haveColumns_ = true;
        const int n = PQnfields(res.get());
        for (int i = 0; i < n; ++i) columns_.emplace_back(PQfname(res.get(), i));
      }
      // The end of the first result set; any rows it holds still count.
      if (st == PGRES_TUPLES_OK) atEnd_ = true;
      current_ = std::move(res);
      return;
    }
    atEnd_ = true;
    if (st == PGRES_COMMAND_OK || st == PGRES_EMPTY_QUERY) {
      haveColumns_ = true;  // a statement without rows
      return;
    }
    if (!err_) err_ = ResultError(session_->conn, res.get());
  }

  // Reads what is left so that the connection is free for the next statement.
  MaybeError Finish() {
    if (!open_) return std::nullopt;
    open_ = false;
    current_.reset();
    Session& s = *session_;
    // Closed before the last row (Get reads one): the rest of the first
    // result set is still read, so that one cut short is an error here too.
    MaybeError cut;
    if (!atEnd_) {
      while (s.conn && !atEnd_) Fetch();
      current_.reset();
      if (cutShort_) cut = err_;
    }
    if (s.conn) {
      MaybeError rest;
      Drain(s, ctx_, rest, ctxErr_);
      if (!err_) err_ = rest;
    }
    s.busy = false;
    return cut;
  }

  std::shared_ptr<Session> session_;
  QueryContext* ctx_ = nullptr;
  std::vector<std::string> columns_;
  ResultPtr current_;
  int row_ = 0;
  bool haveColumns_ = false;
  bool atEnd_ = false;
  bool cutShort_ = false;  // the results ended before the first result set
  bool open_ = false;
  MaybeError err_;
  MaybeError ctxErr_;
};

Expected<std::unique_ptr<RowSource>> RunQuery(const std::shared_ptr<Session>& s, bool inTransaction,
                                              const std::string& query, std::span<const Arg> args, QueryContext* ctx) {
  auto rows = std::make_unique<PqRows>(s);
  if (auto err = rows->Start(inTransaction, query, args, ctx)) return Unexpected(*err);
  return std::unique_ptr<RowSource>(std::move(rows));
}

class PqTransaction final : public Transaction {
 public:
  explicit PqTransaction(std::shared_ptr<Session> session) : session_(std::move(session)) {}
  ~PqTransaction() override {
    // Dropped while open (not committed): end it on the server, so that the
    // connection is usable again. A closed handle has nothing to end.
    if (!done_ && session_->conn && session_->inTx && !session_->busy) {
      (void)RunExec(*session_, true, "ROLLBACK", {}, nullptr);
    }
    if (!done_) session_->inTx = false;
  }

  Expected<ExecResult> Exec(const std::string& query, std::span<const Arg> args, QueryContext* ctx) override {
    if (done_) return Unexpected(::orvel::Error(std::string(kTxDone)));
    return RunExec(*session_, true, query, args, ctx);
  }

  Expected<std::unique_ptr<RowSource>> Query(const std::string& query, std::span<const Arg> args,
                                             QueryContext* ctx) override {
    if (done_) return Unexpected(::orvel::Error(std::string(kTxDone)));
    return RunQuery(session_, true, query, args, ctx);
  }

  MaybeError Commit() override { return End("COMMIT"); }
  MaybeError Rollback() override { return End("ROLLBACK"); }

 private:
  MaybeError End(const std::string& statement) {
    if (done_) return ::orvel::Error(std::string(kTxDone));
    done_ = true;
    auto result = RunExec(*session_, true, statement, {}, nullptr);
    session_->inTx = false;
    if (!result) return result.error();
    // The server answers COMMIT of a failed transaction with ROLLBACK and
    // no error; that is not a successful commit.
    if (statement == "COMMIT" && result->CommandTag == "ROLLBACK") {
      return ::orvel::Error("commit unexpectedly resulted in rollback");
    }
    return std::nullopt;
  }

  std::shared_ptr<Session> session_;
  bool done_ = false;
};

class PqHandle final : public DBHandle {
 public:
  explicit PqHandle(std::shared_ptr<Session> session) : session_(std::move(session)) {}
  ~PqHandle() override { (void)Close(); }

  Expected<ExecResult> Exec(const std::string& query, std::span<const Arg> args, QueryContext* ctx) override {
    return RunExec(*session_, false, query, args, ctx);
  }

  Expected<std::unique_ptr<RowSource>> Query(const std::string& query, std::span<const Arg> args,
                                             QueryContext* ctx) override {
    return RunQuery(session_, false, query, args, ctx);
  }

  Expected<std::unique_ptr<Transaction>> Begin() override {
    auto result = RunExec(*session_, false, "BEGIN", {}, nullptr);
    if (!result) return Unexpected(result.error());
    session_->inTx = true;
    return std::unique_ptr<Transaction>(std::make_unique<PqTransaction>(session_));
  }

  // One PGconn is one server connection: the limits hold by construction.
  void SetMaxOpenConns(int) override {}
  void SetMaxIdleConns(int) override {}

  MaybeError Close() override {
    session_->Close();
    return std::nullopt;
  }

 private:
  std::shared_ptr<Session> session_;
};

}  // namespace

Expected<std::unique_ptr<DBHandle>> MZDBDriver::Connect(const std::string& driverName,
                                                        const std::string& dataSourceName) {
  if (driverName != kPostgresDriverName) {
    return Unexpected(::orvel::Error(mzlog::Sprintf("sql: unknown driver %q", driverName)));
  }

  // The URL's parts, decoded, select the password file entry.
  char* parseError = nullptr;
  std::unique_ptr<PQconninfoOption, ConninfoDeleter> parsed(PQconninfoParse(dataSourceName.c_str(), &parseError));
  if (!parsed) {
    std::string text = parseError ? OneLine(parseError) : "invalid connection URL";
    if (parseError) PQfreemem(parseError);
    return Unexpected(::orvel::Error(text));
  }
  std::string host, port, dbname, user;
  for (const PQconninfoOption* o = parsed.get(); o->keyword; ++o) {
    std::string_view k = o->keyword;
    std::string v = o->val ? o->val : "";
    if (k == "host") host = v;
    if (k == "port") port = v;
    if (k == "dbname") dbname = v;
    if (k == "user") user = v;
  }
  std::optional<std::string> password = LookupPassword(host, port, dbname, user);

  // The URL first; the values after it override whatever it says.
  // Keep-alive with a period of 5 minutes: the first probe after 5 idle
  // minutes, and 5 minutes between probes.
  std::vector<const char*> keys = {"dbname",          "sslmode",         "gssencmode",
                                   "keepalives",      "keepalives_idle", "keepalives_interval",
                                   "connect_timeout", "passfile"};
  std::vector<const char*> values = {dataSourceName.c_str(), "disable", "disable", "1", "300", "300", "0",
                                     kNoPasswordFile};
  if (password && !password->empty()) {
    keys.push_back("password");
    values.push_back(password->c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);

  auto session = std::make_shared<Session>();
  MaybeError err;
  {
    HiddenEnvironment hidden;
    session->conn = PQconnectStartParams(keys.data(), values.data(), 1);
    if (!session->conn) return Unexpected(::orvel::Error("out of memory"));
    PQsetNoticeReceiver(session->conn, NoticeToLog, session.get());
    // The session outlives its PGconn (Close finishes it), so the pointer
    // handed to libpq stays good for as long as libpq may call back.
    if (!PQregisterEventProc(session->conn, CaptureStartUpError, "orvel-start-up-error", session.get())) {
      session->Close();
      return Unexpected(::orvel::Error("out of memory"));
    }
    err = OpenServerConnection(*session, false);
  }
  if (err) {
    session->Close();
    return Unexpected(*err);
  }

  auto handle = std::make_unique<PqHandle>(session);
  if (auto verified = handle->Exec(";", {}, nullptr); !verified) {
    (void)handle->Close();
    return Unexpected(verified.error());
  }
  return std::unique_ptr<DBHandle>(std::move(handle));
}

}  // namespace orvel::dbconn
