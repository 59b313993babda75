#include "support/scripted_pg_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace orvel::testing {

namespace {

// A client that stops talking gives up its connection after this long; the
// bound only keeps a broken client from holding the server thread forever.
constexpr int kIoTimeoutMs = 60000;
// Start-up packets are small; anything larger is not a client of ours.
constexpr std::uint32_t kMaxPacket = 10000;
// Statements of a client of ours are a few kilobytes at most.
constexpr std::uint32_t kMaxMessage = 1 << 20;

constexpr std::uint32_t kProtocol3 = 196608;  // 3.0
constexpr std::uint32_t kSslRequest = 80877103;
constexpr std::uint32_t kGssEncRequest = 80877104;

std::string BigEndian32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::uint32_t ReadBigEndian32(std::string_view s) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(s[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[3]));
}

std::runtime_error SystemError(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

// Waits until `fd` can be read; false past the bound, or once `wake` (the
// server's stop signal) can be read.
bool WaitReadable(int fd, int wake) {
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    int r = ::poll(p, 2, kIoTimeoutMs);
    if (r < 0 && errno == EINTR) continue;
    return r > 0 && p[1].revents == 0;
  }
}

// Exactly `n` bytes, or nothing when the client closes, fails or stays
// silent past the bound.
std::optional<std::string> ReadExactly(int fd, int wake, std::size_t n) {
  std::string out;
  out.reserve(n);
  char buf[4096];
  while (out.size() < n) {
    if (!WaitReadable(fd, wake)) return std::nullopt;
    ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL: a client that has gone must not end the test process.
    ssize_t put = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

}  // namespace

std::string PgErrorResponse(const std::vector<PgErrorField>& fields) {
  std::string body;
  for (const auto& f : fields) {
    body += f.Type;
    body += f.Value;
    body += '\0';
  }
  body += '\0';
  return "E" + BigEndian32(static_cast<std::uint32_t>(body.size() + 4)) + body;
}

std::string PgAuthenticationOk() { return "R" + BigEndian32(8) + BigEndian32(0); }

namespace {

std::string Message(char type, const std::string& body) {
  return type + BigEndian32(static_cast<std::uint32_t>(body.size() + 4)) + body;
}

std::string BigEndian16(std::uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }

std::string ParameterStatus(const std::string& name, const std::string& value) {
  return Message('S', name + '\0' + value + '\0');
}

}  // namespace

std::string PgReadyForQuery() { return Message('Z', "I"); }

std::string PgEmptyQueryResponse() { return Message('I', ""); }

std::string PgCommandComplete(const std::string& tag) { return Message('C', tag + '\0'); }

std::string PgRowDescription(const std::vector<std::string>& columns) {
  constexpr std::uint32_t kTextOid = 25;
  std::string body = BigEndian16(static_cast<std::uint16_t>(columns.size()));
  for (const std::string& name : columns) {
    body += name + '\0';
    body += BigEndian32(0) + BigEndian16(0);                         // no table, no column number
    body += BigEndian32(kTextOid) + BigEndian16(0xffff) + BigEndian32(0xffffffff);  // type, size -1, modifier -1
    body += BigEndian16(0);                                          // text format
  }
  return Message('T', body);
}

std::string PgDataRow(const std::vector<std::optional<std::string>>& values) {
  std::string body = BigEndian16(static_cast<std::uint16_t>(values.size()));
  for (const auto& v : values) {
    if (!v) {
      body += BigEndian32(0xffffffff);
      continue;
    }
    body += BigEndian32(static_cast<std::uint32_t>(v->size())) + *v;
  }
  return Message('D', body);
}

std::string PgLoggedIn() {
  return PgAuthenticationOk() + ParameterStatus("server_version", "12.12") +
         ParameterStatus("server_encoding", "UTF8") + ParameterStatus("client_encoding", "UTF8") +
         ParameterStatus("standard_conforming_strings", "on") + ParameterStatus("integer_datetimes", "on") +
         ParameterStatus("DateStyle", "ISO, MDY") + Message('K', BigEndian32(4242) + BigEndian32(99)) +
         PgReadyForQuery();
}

ScriptedPgServer::ScriptedPgServer(std::string reply) : ScriptedPgServer(std::vector<std::string>{std::move(reply)}) {}

ScriptedPgServer::ScriptedPgServer(std::vector<std::string> replies) : replies_(std::move(replies)) {
  listen_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listen_.Valid()) throw SystemError("socket");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = 0;
  if (::inet_pton(AF_INET, host_.c_str(), &sa.sin_addr) != 1) throw std::runtime_error("inet_pton " + host_);
  if (::bind(listen_.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw SystemError("bind");
  if (::listen(listen_.Get(), 16) != 0) throw SystemError("listen");
  socklen_t len = sizeof sa;
  if (::getsockname(listen_.Get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) throw SystemError("getsockname");
  port_ = ntohs(sa.sin_port);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) throw SystemError("pipe2");
  wakeRead_.Reset(wake[0]);
  wakeWrite_.Reset(wake[1]);
  thread_ = std::thread([this] { Serve(); });
}

ScriptedPgServer::~ScriptedPgServer() {
  char stop = 'x';
  while (::write(wakeWrite_.Get(), &stop, 1) < 0 && errno == EINTR) {
  }
  thread_.join();
}

std::vector<std::map<std::string, std::string>> ScriptedPgServer::StartUps() const { return *startUps_.Acquire(); }

void ScriptedPgServer::Serve() {
  // Ends when the destructor writes to the wake pipe (or the pipe fails).
  for (;;) {
    pollfd p[2] = {{listen_.Get(), POLLIN, 0}, {wakeRead_.Get(), POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || p[1].revents != 0) return;
    if ((p[0].revents & POLLIN) == 0) continue;
    operating::UniqueFd client(::accept4(listen_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (client.Valid()) Answer(client.Get());
  }
}

void ScriptedPgServer::Answer(int fd) {
  // A client may ask for TLS or GSS encryption first (once each at most):
  // "N" declines, and the start-up packet follows.
  for (int request = 0; request < 3; ++request) {
    auto length = ReadExactly(fd, wakeRead_.Get(), 4);
    if (!length) return;
    std::uint32_t n = ReadBigEndian32(*length);
    if (n < 8 || n > kMaxPacket) return;
    auto body = ReadExactly(fd, wakeRead_.Get(), n - 4);
    if (!body) return;
    std::uint32_t code = ReadBigEndian32(*body);
    if (code == kSslRequest || code == kGssEncRequest) {
      if (!WriteAll(fd, "N")) return;
      continue;
    }
    if (code != kProtocol3) return;  // a cancel request, or not a client of ours

    // Pairs of NUL-terminated texts, closed by an empty name.
    std::map<std::string, std::string> params;
    std::string_view rest = std::string_view(*body).substr(4);
    for (;;) {
      auto nameEnd = rest.find('\0');
      if (nameEnd == std::string_view::npos || nameEnd == 0) break;
      auto valueEnd = rest.find('\0', nameEnd + 1);
      if (valueEnd == std::string_view::npos) break;
      params[std::string(rest.substr(0, nameEnd))] = std::string(rest.substr(nameEnd + 1, valueEnd - nameEnd - 1));
      rest.remove_prefix(valueEnd + 1);
    }
    startUps_.Acquire()->push_back(std::move(params));
    if (!WriteAll(fd, replies_.empty() ? std::string() : replies_.front())) return;
    // The conversation: each statement of the client gets the next reply.
    // Other messages (Parse, Bind, Describe, Execute) only lead up to a
    // statement's Sync; Terminate ends the conversation.
    for (std::size_t next = 1; next < replies_.size();) {
      auto header = ReadExactly(fd, wakeRead_.Get(), 5);
      if (!header) return;
      std::uint32_t n = ReadBigEndian32(std::string_view(*header).substr(1));
      if (n < 4 || n > kMaxMessage) return;
      if (!ReadExactly(fd, wakeRead_.Get(), n - 4)) return;
      const char type = (*header)[0];
      if (type == 'X') return;
      if (type != 'Q' && type != 'S') continue;
      if (!WriteAll(fd, replies_[next++])) return;
    }
    // Closing with the client's bytes unread would reset the connection, and
    // the client could lose the reply: the end of the stream tells the
    // client that nothing more comes, and the server waits (bounded) for the
    // client to close its side.
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    for (int i = 0; i < 64 && WaitReadable(fd, wakeRead_.Get()); ++i) {
      ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got == 0 || (got < 0 && errno != EINTR)) break;
    }
    return;
  }
}

}  // namespace orvel::testing
