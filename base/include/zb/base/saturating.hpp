#pragma once

// Integer addition and subtraction held at the type's limits instead of wrapping. The second
// operand takes the type of the first, so `saturating_add(now_ms, 1)` stays in 64 bits.

#include <concepts>
#include <limits>
#include <type_traits>

namespace zb {

template <std::integral T>
constexpr T saturating_add(T a, std::type_identity_t<T> b) {
  T sum{};
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
}

template <std::integral T>
constexpr T saturating_sub(T a, std::type_identity_t<T> b) {
  T difference{};
  if (!__builtin_sub_overflow(a, b, &difference)) return difference;
  return b > 0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
}

}  // namespace zb
