#pragma once

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <exception>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "zb/base/async/race.hpp"
#include "zb/base/random.hpp"

namespace zb {

namespace async_detail {

template <class Variant, class Outcomes, std::size_t... I>
Variant winner_value(Outcomes& outcomes, std::size_t winner, std::index_sequence<I...>) {
  std::optional<Variant> value;
  ((winner == I ? void(value.emplace(std::in_place_index<I>, std::move(*std::get<I>(outcomes))))
                : void()),
   ...);
  return std::move(*value);
}

}  // namespace async_detail

// Runs the branches side by side on the caller's executor and returns the value of the first
// to finish, at the index of its branch; the others are cancelled and awaited. The branches are
// started from a random one each time (drawn from `random`), so that of branches that are all
// ready, each is taken as often as the others. An exception of the winner is rethrown. A
// branch that is cancel-safe (a channel receive, a watch, a sleep) loses nothing when another
// branch wins.
template <class... Ts>
boost::asio::awaitable<std::variant<SelectValue<Ts>...>> select(
    RandomSource& random, boost::asio::awaitable<Ts>... branches) {
  constexpr std::size_t kBranches = sizeof...(Ts);
  static_assert(kBranches > 0);
  std::tuple<std::optional<SelectValue<Ts>>...> outcomes;
  std::vector<boost::asio::awaitable<void>> wrapped;
  wrapped.reserve(kBranches);
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (wrapped.push_back(async_detail::run_branch(std::move(branches), std::get<I>(outcomes))), ...);
  }(std::index_sequence_for<Ts...>{});
  // Started from the drawn branch on, in a circle.
  const std::size_t first = uniform_index(random, kBranches);
  std::rotate(wrapped.begin(), wrapped.begin() + static_cast<std::ptrdiff_t>(first), wrapped.end());
  auto [launched_as, failure] = co_await async_detail::first_to_finish(std::move(wrapped));
  if (failure) std::rethrow_exception(failure);
  co_return async_detail::winner_value<std::variant<SelectValue<Ts>...>>(
      outcomes, (first + launched_as) % kBranches, std::index_sequence_for<Ts...>{});
}

}  // namespace zb
