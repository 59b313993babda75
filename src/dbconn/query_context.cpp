/*
 * Ends a statement through an atomic flag, an optional deadline and a pipe whose read end a
 * waiting thread polls. Cancel sets the flag before it writes to the pipe, so a thread woken by
 * the byte finds Err already reporting the cancellation.
 */
#include "dbconn/query_context.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace orvel::dbconn {

namespace {

void MakeWakePipe(operating::UniqueFd& readEnd, operating::UniqueFd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;  // without it, cancellation is seen at the next wake-up
  readEnd.Reset(fds[0]);
  writeEnd.Reset(fds[1]);
}

}  // namespace

QueryContext::QueryContext() { MakeWakePipe(wakeRead_, wakeWrite_); }

QueryContext::QueryContext(Clock::time_point deadline) : deadline_(deadline) { MakeWakePipe(wakeRead_, wakeWrite_); }

QueryContext::QueryContext(QueryContext&& other) noexcept
    : deadline_(other.deadline_),
      cancelled_(other.cancelled_.load()),
      wakeRead_(std::move(other.wakeRead_)),
      wakeWrite_(std::move(other.wakeWrite_)) {}

void QueryContext::Cancel() {
  // The exchange lets just the first call go on to the write, so repeated calls add no further
  // bytes.
  if (cancelled_.exchange(true)) return;
  if (wakeWrite_.Valid()) {
    const char byte = 1;
    ssize_t n;
    do {
      n = ::write(wakeWrite_.Get(), &byte, 1);
    } while (n < 0 && errno == EINTR);
  }
}

MaybeError QueryContext::Err() const {
  // Tested before the deadline, so a cancelled context still reports cancellation after its
  // deadline has passed.
  if (cancelled_.load()) return ::orvel::Error("context canceled");
  if (deadline_ && Clock::now() >= *deadline_) return ::orvel::Error("context deadline exceeded");
  return std::nullopt;
}

}  // namespace orvel::dbconn
