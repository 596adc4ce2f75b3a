/*
 * Runs two loops that each await an event, look up the matching handler and await its call before
 * going on. The selected-pair loop treats its signal as a mere wake-up and reads the pair from the
 * agent's connection, while the other loop serves states and candidates from two channels in one
 * coroutine, so their handlers never overlap within it.
 */
#include "agent/event_routines.hpp"

#include <optional>
#include <utility>
#include <variant>

#include "zb/base/async/select.hpp"

namespace zb::ice {

namespace {

// Calls the handler of `slot` as it is now, under its lock, and awaits its operation.
template <class Function, class... Args>
boost::asio::awaitable<void> call_handler(const HandlerSlot<Function>& slot, Args... args) {
  // The handler is loaded once, before the lock is awaited, so a replacement installed during that
  // wait only affects later events.
  const auto handler = slot.load();
  if (!handler) co_return;
  const auto guard = co_await handler->lock.acquire();
  co_await handler->call(std::move(args)...);
}

boost::asio::awaitable<void> deliver_state(IceAgentState& state, IceConnectionState value) {
  co_await call_handler(state.on_connection_state_change_handler, value);
}

boost::asio::awaitable<void> deliver_candidate(IceAgentState& state, CandidateItem candidate) {
  co_await call_handler(state.on_candidate_handler, std::move(candidate));
}

template <class T, class Deliver>
boost::asio::awaitable<void> drain(IceAgentState& state, ChannelReceiver<T>& receiver,
                                   Deliver deliver) {
  while (auto item = co_await receiver.receive()) co_await deliver(state, std::move(*item));
}

}  // namespace

boost::asio::awaitable<void> selected_pair_routine(std::shared_ptr<IceAgentState> state,
                                                   ChannelReceiver<Signal> pair_changes) {
  while (co_await pair_changes.receive()) {
    const auto handler = state->on_selected_pair_change_handler.load();
    // The pair is read before the lock wait, so a selection made during that wait is not seen by
    // this call.
    const auto pair = state->agent_conn->selected_pair.load();
    if (!handler || !pair) continue;
    const auto guard = co_await handler->lock.acquire();
    co_await handler->call(pair->local, pair->remote);
  }
}

boost::asio::awaitable<void> state_and_candidate_routine(
    std::shared_ptr<IceAgentState> state, ChannelReceiver<IceConnectionState> states,
    ChannelReceiver<CandidateItem> candidates) {
  while (true) {
    auto next = co_await select(*state->context.random, states.receive(), candidates.receive());
    if (next.index() == 0) {
      auto& value = std::get<0>(next);
      if (!value) {
        // A closed channel has nothing more to give, so the loop leaves the select and serves the
        // other channel alone until it closes too.
        co_await drain(*state, candidates, deliver_candidate);
        co_return;
      }
      co_await deliver_state(*state, *value);
    } else {
      auto& item = std::get<1>(next);
      if (!item) {
        co_await drain(*state, states, deliver_state);
        co_return;
      }
      co_await deliver_candidate(*state, std::move(*item));
    }
  }
}

}  // namespace zb::ice
