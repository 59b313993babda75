/*
 * Builds a DBConn from explicit parameters or the environment, opens its handles and sends each
 * statement to the right one. Statements and Begin pass through runnerFor, which picks the open
 * transaction of a connection number or else its plain handle. Connect fills ConnPool first and Tx
 * and NumConns after the last handle has opened, and Close clears all three, so a Connect that
 * fails part-way leaves a pool without transaction slots. Failures come back as values, except
 * that missing parameters and bad connection numbers end the run through mzlog::Fatal.
 */
#include "dbconn/dbconn.h"

#include <charconv>

#include "mzlog/fatal.h"
#include "mzlog/format.h"
#include "operating/system.h"

namespace orvel::dbconn {

namespace {

bool Unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Works on bytes, so a character of several UTF-8 bytes becomes several escapes. For '@' (0x40)
// the high half gives '4' and the low half '0', which makes "%40".
std::string PercentEncode(const std::string& s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (Unreserved(c)) {
      out += c;
    } else {
      // Where char is signed, a byte above 0x7F would be negative and give a negative index into
      // kHex without this cast.
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

// PGPORT: an optional sign and decimal digits that fit 64 bits, else 5432.
std::int64_t PortFromText(const std::string& text) {
  constexpr std::int64_t kDefaultPort = 5432;
  std::string_view digits = text;
  // std::from_chars accepts a leading minus but no plus, so one plus is taken off here.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // The original text still shows the plus that was removed, so "+-1" is turned away here instead
  // of being read as -1. A lone "+" leaves nothing and gives the default too.
  if (digits.empty() || (digits.front() == '-' && text.front() == '+')) return kDefaultPort;
  if (digits.front() == '-' && (digits.size() == 1 || digits[1] < '0' || digits[1] > '9')) return kDefaultPort;
  std::int64_t port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // from_chars stops without an error at the first character it cannot use, so "5433x" is caught
  // only by end falling short of the text's end. A number too large for 64 bits is reported
  // through ec.
  if (ec != std::errc() || end != digits.data() + digits.size()) return kDefaultPort;
  return port;
}

// The server's refusal for a missing role or database, as the driver
// writes a server error: "FATAL: role \"x\" does not exist (SQLSTATE 28000)"
// (or, from a server that sends no severity, the same without "FATAL: ").
// Only the beginning of the message and the end of the text are looked at,
// so a name that holds line feeds, quotes or the very words of the message
// is no obstacle.
bool IsServerRefusal(std::string_view text, std::string_view object, std::string_view sqlstate) {
  const std::string ending = "\" does not exist (SQLSTATE " + std::string(sqlstate) + ")";
  if (!text.ends_with(ending)) return false;
  text.remove_suffix(ending.size());
  const std::string opening = std::string(object) + " \"";
  if (text.starts_with(opening)) return true;
  // A severity is one word: the message begins after its ": ".
  auto sep = text.find(": ");
  // With the ending removed, the text is FATAL: role "admin and the separator is found at 5, so
  // the comparison starts at 7, where the opening stands.
  return sep != std::string_view::npos && text.substr(sep + 2).starts_with(opening);
}

}  // namespace

std::string BuildConnectionURL(const std::string& user, const std::string& host, std::int64_t port,
                               const std::string& dbname) {
  return mzlog::Sprintf("postgres://%s@%s:%d/%s?sslmode=disable", PercentEncode(user), PercentEncode(host), port,
                        PercentEncode(dbname));
}

std::unique_ptr<DBConn> NewDBConnFromEnvironment(const std::string& dbname) {
  if (dbname.empty()) mzlog::Fatal(::orvel::Error("No database provided"), "");
  auto& sys = operating::System();

  std::string username = sys.Getenv("PGUSER");
  if (username.empty()) {
    auto current = sys.CurrentUser();
    // A failed lookup is not reported here. The name stays empty and NewDBConn ends the run with
    // "No username provided"; the host below is handled the same way.
    if (current) username = current->Username;
  }
  std::string host = sys.Getenv("PGHOST");
  if (host.empty()) {
    auto hostname = sys.Hostname();
    if (hostname) host = *hostname;
  }
  std::int64_t port = PortFromText(sys.Getenv("PGPORT"));
  return NewDBConn(dbname, username, host, port);
}

std::unique_ptr<DBConn> NewDBConn(const std::string& dbname, const std::string& username, const std::string& host,
                                  std::int64_t port) {
  if (dbname.empty()) mzlog::Fatal(::orvel::Error("No database provided"), "");
  if (username.empty()) mzlog::Fatal(::orvel::Error("No username provided"), "");
  if (host.empty()) mzlog::Fatal(::orvel::Error("No host provided"), "");
  auto conn = std::make_unique<DBConn>();
  conn->Driver = std::make_shared<MZDBDriver>();
  conn->User = username;
  conn->DBName = dbname;
  conn->Host = host;
  conn->Port = port;
  return conn;
}

MaybeError DBConn::Connect(std::int64_t numConns) {
  if (numConns < 1) return ::orvel::Error(std::string(kPoolSizeError));
  // A pool left by a Connect that failed part-way counts as in use too, so Close has to come
  // before another try.
  if (ConnPool) return ::orvel::Error(std::string(kReuseError));
  if (!Driver) return ::orvel::Error("no database driver installed");

  const std::string url = BuildConnectionURL(User, Host, Port, DBName);
  // Nothing is reserved up front: the pool grows by the connections that
  // open, so an absurd size fails at the server's limit, not in allocation.
  ConnPool.emplace();
  for (std::int64_t i = 0; i < numConns; ++i) {
    auto handle = Driver->Connect(std::string(kPostgresDriverName), url);
    // handleConnectionError returns an error for every error it is given, so past this line the
    // handle holds a value and may be dereferenced.
    if (auto err = handleConnectionError(handle ? MaybeError() : MaybeError(handle.error()))) return err;
    (*handle)->SetMaxOpenConns(1);
    (*handle)->SetMaxIdleConns(1);
    ConnPool->push_back(std::move(*handle));
  }

  // The slots start empty and must exist before the version is read, because runnerFor refuses
  // statements while Tx is unset.
  Tx.emplace(static_cast<std::size_t>(numConns));
  NumConns = numConns;

  auto version = InitializeVersion(*this);
  // Version is assigned only on success, so an earlier value survives a failed read. The pool and
  // the slots stay until Close.
  if (!version) return Wrap(version.error(), kVersionError);
  Version = std::move(*version);
  return std::nullopt;
}

void DBConn::MustConnect(std::int64_t numConns) { mzlog::FatalOnError(Connect(numConns)); }

void DBConn::Close() {
  if (!ConnPool) return;
  for (auto& handle : *ConnPool) {
    if (handle) (void)handle->Close();
  }
  // The transactions go after their handles, so that none of them can send
  // anything on the way out: an open transaction is not committed.
  Tx.reset();
  ConnPool.reset();
  NumConns = 0;
}

MaybeError DBConn::handleConnectionError(const MaybeError& err) const {
  if (!err) return std::nullopt;
  const std::string& text = err->Text();
  if (text.find("does not exist") != std::string::npos) {
    if (IsServerRefusal(text, "role", "28000")) {
      return ::orvel::Error(mzlog::Sprintf(kRoleMissingFormat, User, Host, Port));
    }
    if (IsServerRefusal(text, "database", "3D000")) {
      return ::orvel::Error(mzlog::Sprintf(kDatabaseMissingFormat, DBName, Host, Port));
    }
    // Some other missing object keeps the client's text as it is, without the host and port that
    // the last return adds.
    return err;
  }
  if (text.find("connection refused") != std::string::npos) {
    return ::orvel::Error(mzlog::Sprintf(kConnectionRefusedFormat, Host, Port));
  }
  return ::orvel::Error(mzlog::Sprintf("%v (%s:%d)", *err, Host, Port));
}

std::int64_t DBConn::validateConnNum(std::span<const std::int64_t> whichConn) {
  // Leaving the number out skips the range check, so on an unconnected DBConn the call goes on to
  // runnerFor and gets an ordinary error. An explicit 0 ends the run there, because NumConns is 0.
  if (whichConn.empty()) return 0;
  if (whichConn.size() > 1) mzlog::Fatal(::orvel::Error(std::string(kTooManyConnNums)), "");
  const std::int64_t n = whichConn.front();
  if (n < 0 || n >= NumConns) mzlog::Fatal(::orvel::Error(mzlog::Sprintf(kInvalidConnNumFormat, n)), "");
  return n;
}

Expected<Runner*> DBConn::runnerFor(std::int64_t n) {
  // The tests stop at the first that holds, so neither vector is indexed before it is known to
  // exist and to be long enough. After a part-way failure Tx is unset, and open handles are
  // reported as not connected.
  if (!ConnPool || !Tx || n < 0 || static_cast<std::size_t>(n) >= ConnPool->size() ||
      static_cast<std::size_t>(n) >= Tx->size() || !(*ConnPool)[n]) {
    return Unexpected(::orvel::Error(std::string(kNotConnected)));
  }
  if (auto& tx = (*Tx)[n]) return tx.get();
  return (*ConnPool)[n].get();
}

Expected<ExecResult> DBConn::execOn(std::int64_t n, const std::string& query, std::span<const Arg> args,
                                    QueryContext* ctx) {
  auto runner = runnerFor(n);
  if (!runner) return Unexpected(runner.error());
  return (*runner)->Exec(query, args, ctx);
}

Expected<Rows> DBConn::queryOn(std::int64_t n, const std::string& query, std::span<const Arg> args, QueryContext* ctx) {
  auto runner = runnerFor(n);
  if (!runner) return Unexpected(runner.error());
  auto source = (*runner)->Query(query, args, ctx);
  if (!source) return Unexpected(source.error());
  return Rows(std::move(*source));
}

MaybeError DBConn::beginOn(std::int64_t n) {
  auto runner = runnerFor(n);
  if (!runner) return runner.error();
  // runnerFor has proved that the slot exists but also accepts an open transaction, so the slot
  // itself is tested here.
  if ((*Tx)[n]) return ::orvel::Error(std::string(kBeginInProgress));
  auto tx = (*ConnPool)[n]->Begin();
  if (!tx) return tx.error();
  (*Tx)[n] = std::move(*tx);
  // The transaction is already in its slot, so Exec finds it there and runs the SET inside it
  // rather than on the plain handle.
  auto result = Exec(std::string(kIsolationStatement), n);
  if (!result) return result.error();
  return std::nullopt;
}

MaybeError DBConn::commitOn(std::int64_t n) {
  if (!Tx || static_cast<std::size_t>(n) >= Tx->size() || !(*Tx)[n]) return ::orvel::Error(std::string(kCommitNone));
  // Moving the pointer out empties the slot before the server is asked, so a failed commit leaves
  // it free for a new Begin.
  auto tx = std::move((*Tx)[n]);
  return tx->Commit();
}

MaybeError DBConn::rollbackOn(std::int64_t n) {
  if (!Tx || static_cast<std::size_t>(n) >= Tx->size() || !(*Tx)[n]) {
    return ::orvel::Error(std::string(kRollbackNone));
  }
  auto tx = std::move((*Tx)[n]);
  return tx->Rollback();
}

void DBConn::mustSucceed(const MaybeError& err) { mzlog::FatalOnError(err); }

}  // namespace orvel::dbconn
