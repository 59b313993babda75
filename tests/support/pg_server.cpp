/*
 * Drives the fixture script to start, query and stop a PostgreSQL server, and holds a bound port
 * that refuses connections. The server's constructor makes a directory, runs the script's start
 * command and reads the connection details from its output; later calls name the same directory to
 * reach that server. The destructor stops the server before it removes the directory. Script runs
 * go through Run, so each has a time limit.
 */
#include "support/pg_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <stdexcept>

namespace orvel::testing {

namespace {

// Starting many servers side by side can take a while on a busy machine;
// the bound only keeps a broken start from hanging the test.
constexpr std::chrono::milliseconds kScriptTimeout{300000};

// Splits at the first equals sign, so a value may hold more of them: A=b=c gives A the value b=c.
// Lines without one are skipped, and the last of two equal names wins.
std::map<std::string, std::string> ParseEnvBlock(const std::string& text) {
  // The script writes values with printf %q; the ones read here (paths,
  // host, port, pid) hold no characters that it quotes.
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

std::string Describe(const RunResult& r) {
  return "status " + std::to_string(r.ExitStatus) + (r.TimedOut ? " (timed out)" : "") + "\nstdout:\n" + r.Stdout +
         "\nstderr:\n" + r.Stderr;
}

// Swallows every exception: it runs in a destructor and just before a start error is thrown, and
// must not end the process or replace that error.
void RemoveTree(const std::string& path) {
  RunOptions o;
  o.Timeout = std::chrono::milliseconds(60000);
  try {
    Run({"rm", "-rf", "--", path}, o);
  } catch (...) {
  }
}

}  // namespace

std::string PgServerScript() { return std::string(ORVEL_FIXTURES_DIR) + "/pgserver"; }

PgServer::PgServer(const PgServerOptions& options) {
  // A directory of our own that the server's OS user can traverse.
  std::string base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  std::string tmpl = base + "/orvel-pg-XXXXXX";
  // mkdtemp writes the chosen name over the X's in tmpl, so the text is the real path only after
  // this call.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  root_ = tmpl;
  ::chmod(root_.c_str(), 0755);
  dir_ = root_ + "/pg";

  std::vector<std::string> argv = {PgServerScript(),          "start", dir_, "--listen", options.Listen, "--owner-pid",
                                   std::to_string(::getpid())};
  if (options.Port != 0) {
    argv.push_back("--port");
    argv.push_back(std::to_string(options.Port));
  }
  if (options.VersionReport) {
    argv.push_back("--version-report");
    argv.push_back(*options.VersionReport);
  }
  RunOptions ro;
  ro.Timeout = kScriptTimeout;
  RunResult r = Run(argv, ro);
  // A constructor that throws gets no destructor call, so whatever the failed start left behind is
  // stopped and removed here.
  if (r.ExitStatus != 0) {
    Run({PgServerScript(), "stop", dir_}, ro);
    RemoveTree(root_);
    throw std::runtime_error("pgserver start failed: " + Describe(r));
  }
  auto env = ParseEnvBlock(r.Stdout);
  host_ = env["PGSERVER_HOST"];
  // An entry missing from the output reads as an empty string here and becomes 0, which the check
  // below rejects together with unusable numbers.
  port_ = std::atoi(env["PGSERVER_PORT"].c_str());
  socketDir_ = env["PGSERVER_SOCKET_DIR"];
  pid_ = std::atoll(env["PGSERVER_PID"].c_str());
  if (port_ <= 0 || pid_ <= 0) {
    Run({PgServerScript(), "stop", dir_}, ro);
    RemoveTree(root_);
    throw std::runtime_error("pgserver start printed no port or pid: " + Describe(r));
  }
}

PgServer::~PgServer() {
  RunOptions ro;
  ro.Timeout = kScriptTimeout;
  // Nothing may be thrown out of a destructor, so a failed stop is recorded as a test failure
  // instead.
  try {
    RunResult r = Run({PgServerScript(), "stop", dir_}, ro);
    if (r.ExitStatus != 0) ADD_FAILURE() << "pgserver stop failed: " << Describe(r);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "pgserver stop: " << e.what();
  }
  RemoveTree(root_);
}

RunResult PgServer::Psql(const std::string& sql, const std::string& db) const {
  RunOptions ro;
  ro.Timeout = kScriptTimeout;
  return Run({PgServerScript(), "psql", dir_, "-At", "-d", db, "-c", sql}, ro);
}

// The empty text comes back both for a failed statement and for one without output; only the
// recorded failure tells them apart.
std::string PgServer::Exec(const std::string& sql, const std::string& db) const {
  RunResult r = Psql(sql, db);
  if (r.ExitStatus != 0) {
    ADD_FAILURE() << "psql " << sql << ": " << Describe(r);
    return "";
  }
  std::string out = r.Stdout;
  // Takes off one newline only: rows 1 and 2 arrive as "1\n2\n" and are returned as "1\n2".
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void PgServer::SetVersionReport(const std::string& report) const {
  RunOptions ro;
  ro.Timeout = kScriptTimeout;
  RunResult r = Run({PgServerScript(), "version", dir_, report}, ro);
  if (r.ExitStatus != 0) ADD_FAILURE() << "pgserver version failed: " << Describe(r);
}

void PgServer::RestoreBuiltinVersion() const {
  RunOptions ro;
  ro.Timeout = kScriptTimeout;
  // The flag stands where SetVersionReport passes its report text.
  RunResult r = Run({PgServerScript(), "version", dir_, "--builtin"}, ro);
  if (r.ExitStatus != 0) ADD_FAILURE() << "pgserver version --builtin failed: " << Describe(r);
}

std::string PgServer::Log() const { return ReadFileOrEmpty(dir_ + "/server.log"); }

RefusingPort::RefusingPort(const std::string& address) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // Port 0 lets the kernel pick a free port; getsockname below finds out which one.
  sa.sin_port = 0;
  if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
    ::close(fd_);
    throw std::runtime_error("not an IPv4 address: " + address);
  }
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // Kept because close may overwrite errno before the message is built.
    int saved = errno;
    ::close(fd_);
    throw std::runtime_error(std::string("bind: ") + std::strerror(saved));
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
}

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace orvel::testing
