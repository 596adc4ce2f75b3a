#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <utility>

#include "zb/base/async/race.hpp"
#include "zb/base/clock.hpp"

namespace zb {

// Runs `operation` under a time limit on `clock`: its value, or nothing when the limit ran out
// first, in which case the operation is cancelled and awaited.
template <class T>
boost::asio::awaitable<std::optional<T>> with_timeout(const MonotonicClock& clock,
                                                      std::chrono::nanoseconds limit,
                                                      boost::asio::awaitable<T> operation) {
  using namespace zb::race_operators;
  auto outcome = co_await (std::move(operation) || clock.sleep_for(limit));
  if (outcome.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(outcome));
}

// The same for an operation without a value: true when it finished in time.
inline boost::asio::awaitable<bool> with_timeout(const MonotonicClock& clock,
                                                 std::chrono::nanoseconds limit,
                                                 boost::asio::awaitable<void> operation) {
  using namespace zb::race_operators;
  const auto outcome = co_await (std::move(operation) || clock.sleep_for(limit));
  co_return outcome.index() == 0;
}

}  // namespace zb
