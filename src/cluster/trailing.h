// Optional trailing parameters: zero or more values may be given, and only
// exactly one value counts. The templates in the headers gather a parameter
// pack into a fixed array and hand the out-of-line code a span of it.
#pragma once

#include <array>
#include <span>

namespace orvel::cluster::detail {

template <class T, class... A>
std::array<T, sizeof...(A)> TrailingValues(const A&... values) {
  return {T(values)...};
}

// The single value, or null when none or more than one was given.
template <class T>
const T* ExactlyOne(std::span<const T> values) {
  return values.size() == 1 ? &values[0] : nullptr;
}

}  // namespace orvel::cluster::detail
