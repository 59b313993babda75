// The fatal path once the logger exists: one "CRITICAL" record with the
// stack of call sites in the log file, then the fatal stop (status 2).
#pragma once

#include <concepts>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mzlog/fatal_stop.h"
#include "mzlog/format.h"
#include "operating/error.h"

namespace orvel::mzlog {

// The call sites of `stack` without its first one (the fatal operation's
// own), at most 31, in the trace layout: for each, "\n<function>\n\t<file>:<line>".
std::string formatStackTrace(const Stacktrace& stack);
// The same for the call sites that `err` carries from where it was made.
std::string formatStackTrace(const ::orvel::Error& err);

namespace detail {
// Kept out of line so that its frame is the first captured one and is the
// one that formatStackTrace drops.
[[noreturn, gnu::noinline]] void FatalRecord(const std::optional<::orvel::Error>& err, std::string_view format,
                                             std::span<const FormatArg> args);
}  // namespace detail

// Writes the fatal record and stops; never returns. `err` may be absent
// (std::nullopt). The record goes to the log file whatever its verbosity;
// the stop text (written to standard error by the entry point) is the same
// message, followed by the trace only at terminal verbosity LOGVERBOSE or
// more. Should the logger not exist (a caller's mistake), the stop still
// happens, with the message alone and no record.
//
// Always inlined, so that the trace begins at the caller.
template <class... A>
[[noreturn, gnu::always_inline]] inline void Fatal(const std::optional<::orvel::Error>& err, std::string_view s,
                                                   const A&... v) {
  if constexpr (sizeof...(A) == 0) {
    detail::FatalRecord(err, s, {});
  } else {
    const FormatArg list[] = {FormatArg(v)...};
    detail::FatalRecord(err, s, list);
  }
}

// Nothing when `err` is absent; otherwise Fatal with the first of `output`
// used as a format without arguments (or the empty text); further texts are
// ignored. The trace then begins at this function.
[[gnu::noinline]] void FatalOnError(const std::optional<::orvel::Error>& err, std::span<const std::string_view> output);

template <class... S>
requires(std::convertible_to<const S&, std::string_view>&&...)
    [[gnu::always_inline]] inline void FatalOnError(const std::optional<::orvel::Error>& err, const S&... output) {
  if constexpr (sizeof...(S) == 0) {
    FatalOnError(err, std::span<const std::string_view>());
  } else {
    const std::string_view list[] = {std::string_view(output)...};
    FatalOnError(err, std::span<const std::string_view>(list));
  }
}

}  // namespace orvel::mzlog
