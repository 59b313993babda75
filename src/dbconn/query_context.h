// A cancellation context for one statement: it ends a running statement when
// another thread cancels it or when its deadline passes.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>

#include "operating/error.h"
#include "operating/unique_fd.h"

namespace orvel::dbconn {

class QueryContext {
 public:
  using Clock = std::chrono::steady_clock;

  // No deadline; ends only when cancelled.
  QueryContext();
  explicit QueryContext(Clock::time_point deadline);
  static QueryContext WithTimeout(Clock::duration timeout) { return QueryContext(Clock::now() + timeout); }

  QueryContext(QueryContext&& other) noexcept;
  QueryContext(const QueryContext&) = delete;
  QueryContext& operator=(const QueryContext&) = delete;
  QueryContext& operator=(QueryContext&&) = delete;

  // Safe to call from any thread, any number of times.
  void Cancel();

  const std::optional<Clock::time_point>& Deadline() const { return deadline_; }

  // Nothing while the context is live; "context canceled" after Cancel, else
  // "context deadline exceeded" once the deadline has passed.
  [[nodiscard]] MaybeError Err() const;

  // Becomes readable when Cancel is called; for poll(2) beside the socket.
  int WakeFd() const { return wakeRead_.Get(); }

 private:
  std::optional<Clock::time_point> deadline_;
  std::atomic<bool> cancelled_{false};
  operating::UniqueFd wakeRead_;
  operating::UniqueFd wakeWrite_;
};

}  // namespace orvel::dbconn
