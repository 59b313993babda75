// A list of at most N values, written out in the command table and fixed
// when the program is compiled: what a constant table row can hold in the
// place of a std::vector, which cannot outlive a constant evaluation.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>

namespace orvel::cmd::orvel {

template <class T, std::size_t N>
class FixedList {
 public:
  constexpr FixedList() = default;
  // Only while compiling: a list longer than N is not a constant expression,
  // so the table that holds it does not compile.
  consteval FixedList(std::initializer_list<T> values) {
    if (values.size() > N) throw "more values than this list can hold: raise its capacity";
    for (const T& value : values) values_[size_++] = value;
  }

  constexpr const T* begin() const { return values_.data(); }
  constexpr const T* end() const { return values_.data() + size_; }
  constexpr std::size_t size() const { return size_; }
  constexpr bool empty() const { return size_ == 0; }
  constexpr const T& operator[](std::size_t i) const { return values_[i]; }

 private:
  std::array<T, N> values_{};
  std::size_t size_ = 0;
};

}  // namespace orvel::cmd::orvel
