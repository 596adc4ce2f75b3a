/*
 * Runs awaitables side by side on the awaiting coroutine's executor and tells which one ended the
 * race, with the rest cancelled.
 */
#include "zb/base/async/race.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zb::async_detail {

namespace asio = boost::asio;

asio::awaitable<std::size_t> race_two(asio::awaitable<void> first, asio::awaitable<void> second) {
  using namespace asio::experimental::awaitable_operators;
  // The variant's index names the winner: 0 for `first`, 1 for `second`. A branch that ends in an
  // exception does not win while the other may still succeed.
  const auto outcome = co_await (std::move(first) || std::move(second));
  co_return outcome.index();
}

asio::awaitable<std::pair<std::size_t, std::exception_ptr>> first_to_finish(
    std::vector<asio::awaitable<void>> branches) {
  const auto executor = co_await asio::this_coro::executor;
  using Launch = decltype(asio::co_spawn(executor, asio::awaitable<void>{}, asio::deferred));
  std::vector<Launch> launches;
  launches.reserve(branches.size());
  for (auto& branch : branches) {
    launches.push_back(asio::co_spawn(executor, std::move(branch), asio::deferred));
  }
  // The deferred launches start here. An exception also counts as finishing, and the group
  // completes only after the cancelled branches have ended too.
  auto [order, failures] = co_await asio::experimental::make_parallel_group(std::move(launches))
                               .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // `order` lists branch indexes by completion, so `branches` must not be empty.
  const std::size_t winner = order.front();
  co_return std::pair{winner, failures[winner]};
}

}  // namespace zb::async_detail
