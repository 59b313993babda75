/*
 * Runs reads, writes and closing on one file descriptor behind the stream interfaces. Interrupted
 * reads and writes are repeated, other failures become errors with the stream's name and errno,
 * and an unowned descriptor is never closed here.
 */
#include "operating/streams.h"

#include <unistd.h>

#include <cerrno>

namespace orvel::operating {

FdStream::FdStream(int fd, bool owned, std::string name) : fd_(fd), owned_(owned), name_(std::move(name)) {}

FdStream::~FdStream() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

MaybeError FdStream::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", name_, errno);
    }
    // After a short write, say 3 bytes of 10, the loop goes on with the other 7.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

MaybeError FdStream::Close() {
  if (fd_ < 0) return PathError("close", name_, EBADF);
  int fd = fd_;
  // Cleared before closing, even if that fails, so that the destructor cannot close a number the
  // kernel may have reused.
  fd_ = -1;
  if (owned_ && ::close(fd) != 0) return PathError("close", name_, errno);
  return std::nullopt;
}

bool FdStream::IsTerminal() const { return fd_ >= 0 && ::isatty(fd_) == 1; }

Expected<std::size_t> FdStream::Read(char* buf, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_, buf, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Unexpected(PathError("read", name_, errno));
  }
}

Expected<std::size_t> FdStream::ReadAt(char* buf, std::size_t size, std::int64_t offset) {
  for (;;) {
    ssize_t n = ::pread(fd_, buf, size, offset);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Unexpected(PathError("read", name_, errno));
  }
}

}  // namespace orvel::operating
