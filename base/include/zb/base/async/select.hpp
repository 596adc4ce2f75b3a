#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "zb/base/random.hpp"

namespace zb {

// What a branch of `select` yields: its value, or std::monostate for an awaitable<void>.
template <class T>
using SelectValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace async_detail {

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
  namespace asio = boost::asio;
  constexpr std::size_t kBranches = sizeof...(Ts);
  static_assert(kBranches > 0);
  const auto executor = co_await asio::this_coro::executor;

  std::tuple<std::optional<SelectValue<Ts>>...> outcomes;
  std::array<asio::awaitable<void>, kBranches> wrapped = [&]<std::size_t... I>(
      std::index_sequence<I...>) {
    return std::array<asio::awaitable<void>, kBranches>{
        async_detail::run_branch(std::move(branches), std::get<I>(outcomes))...};
  }(std::index_sequence_for<Ts...>{});

  const std::size_t first = uniform_index(random, kBranches);
  using Launch = decltype(asio::co_spawn(executor, asio::awaitable<void>{}, asio::deferred));
  std::vector<Launch> launches;
  launches.reserve(kBranches);
  for (std::size_t k = 0; k < kBranches; ++k) {
    launches.push_back(
        asio::co_spawn(executor, std::move(wrapped[(first + k) % kBranches]), asio::deferred));
  }
  auto [order, failures] = co_await asio::experimental::make_parallel_group(std::move(launches))
                               .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  const std::size_t launched_as = order.front();
  if (failures[launched_as]) std::rethrow_exception(failures[launched_as]);
  co_return async_detail::winner_value<std::variant<SelectValue<Ts>...>>(
      outcomes, (first + launched_as) % kBranches, std::index_sequence_for<Ts...>{});
}

}  // namespace zb
