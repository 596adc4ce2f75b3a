#pragma once

// Racing two awaitables: `a || b` with `using namespace zb::race_operators` behaves as Boost's
// awaitable operator of the same name (the first branch to finish without an exception wins, the
// other is cancelled and awaited; a chain `a || b || c` yields one flat variant). The parallel
// group under every race is built once, in this library, instead of once per pair of value types
// in every unit that races: that group was about half of the machine code of the ICE agent's
// units. Each typed branch only gains a small frame that keeps its value.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace zb {

// What a branch of a race yields: its value, or std::monostate for an awaitable<void>.
template <class T>
using SelectValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace async_detail {

// Runs `branch` and keeps its value in `outcome`.
template <class T>
boost::asio::awaitable<void> run_branch(boost::asio::awaitable<T> branch,
                                        std::optional<SelectValue<T>>& outcome) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(branch);
    outcome.emplace();
  } else {
    outcome.emplace(co_await std::move(branch));
  }
}

// Boost's `first || second` on two value-less branches: the index of the first to finish
// without an exception; when both throw, boost::asio::multiple_exceptions with the first's.
boost::asio::awaitable<std::size_t> race_two(boost::asio::awaitable<void> first,
                                             boost::asio::awaitable<void> second);

// Starts the branches in their order on the caller's executor and waits for the first to finish,
// with or without an exception; the others are cancelled and awaited. Its index and exception.
boost::asio::awaitable<std::pair<std::size_t, std::exception_ptr>> first_to_finish(
    std::vector<boost::asio::awaitable<void>> branches);

// The variant that holds `value` at index `I`, out of a variant of the leading alternatives.
template <class Variant, class Leading, std::size_t... I>
Variant widened(Leading&& leading, std::index_sequence<I...>) {
  std::optional<Variant> value;
  ((leading.index() == I
        ? void(value.emplace(std::in_place_index<I>, std::move(std::get<I>(leading))))
        : void()),
   ...);
  return std::move(*value);
}

}  // namespace async_detail

namespace race_operators {

template <class T, class U>
boost::asio::awaitable<std::variant<SelectValue<T>, SelectValue<U>>> operator||(
    boost::asio::awaitable<T> first, boost::asio::awaitable<U> second) {
  using Outcome = std::variant<SelectValue<T>, SelectValue<U>>;
  std::optional<SelectValue<T>> first_value;
  std::optional<SelectValue<U>> second_value;
  const std::size_t winner =
      co_await async_detail::race_two(async_detail::run_branch(std::move(first), first_value),
                                      async_detail::run_branch(std::move(second), second_value));
  if (winner == 0) co_return Outcome(std::in_place_index<0>, std::move(*first_value));
  co_return Outcome(std::in_place_index<1>, std::move(*second_value));
}

// The chained form: the alternatives of an earlier race, then the new branch's.
template <class... Ts, class U>
boost::asio::awaitable<std::variant<Ts..., SelectValue<U>>> operator||(
    boost::asio::awaitable<std::variant<Ts...>> first, boost::asio::awaitable<U> second) {
  using Outcome = std::variant<Ts..., SelectValue<U>>;
  std::optional<std::variant<Ts...>> first_value;
  std::optional<SelectValue<U>> second_value;
  const std::size_t winner =
      co_await async_detail::race_two(async_detail::run_branch(std::move(first), first_value),
                                      async_detail::run_branch(std::move(second), second_value));
  if (winner == 0) {
    co_return async_detail::widened<Outcome>(std::move(*first_value),
                                             std::index_sequence_for<Ts...>{});
  }
  co_return Outcome(std::in_place_index<sizeof...(Ts)>, std::move(*second_value));
}

}  // namespace race_operators
}  // namespace zb
