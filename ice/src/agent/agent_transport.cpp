/*
 * Starts the connectivity checks, takes the connected-channel receiver out of the agent's state,
 * and waits on it against the caller's cancel before returning the agent's shared connection. The
 * public functions for the two roles only pass a different role flag to one common coroutine.
 */
#include "agent/agent_transport.hpp"

#include <optional>
#include <utility>

#include "agent/agent_internal.hpp"
#include "zb/base/async/race.hpp"

namespace zb::ice {

namespace {

boost::asio::awaitable<IceResult<std::shared_ptr<IceAgentConn>>> connect_in_role(
    IceAgent& agent, bool is_controlling, ChannelReceiver<Signal> cancel, std::string remote_ufrag,
    std::string remote_pwd) {
  using namespace zb::race_operators;
  IceAgentState& state = *agent.state;
  if (auto started = co_await start_connectivity_checks(
          agent.state, is_controlling, std::move(remote_ufrag), std::move(remote_pwd));
      !started) {
    co_return std::unexpected(started.error());
  }
  std::optional<ChannelReceiver<Signal>> connected;
  {
    // The guard ends with this block, so the lock is not held during the wait below.
    const auto guard = co_await state.connected_receiver.lock.acquire();
    if (auto& slot = state.connected_receiver.value) {
      connected.emplace(std::move(*slot));
      // A moved-from optional still counts as filled; the reset makes the slot read as empty.
      slot.reset();
    }
  }
  auto conn = state.agent_conn;
  // With no receiver in the slot there is nothing to wait for, and the connection is returned at
  // once.
  if (connected) {
    // The connected channel closes when the first pair is selected.
    const auto event = co_await (connected->receive() || cancel.receive());
    if (event.index() == 1) co_return std::unexpected(IceError(IceErrorCode::ErrCanceledByCaller));
  }
  co_return conn;
}

}  // namespace

boost::asio::awaitable<IceResult<std::shared_ptr<IceAgentConn>>> connect_controlling(
    IceAgent& agent, ChannelReceiver<Signal> cancel, std::string remote_ufrag,
    std::string remote_pwd) {
  // The coroutine keeps `agent` as a reference, so the agent must outlive the returned awaitable.
  return connect_in_role(agent, true, std::move(cancel), std::move(remote_ufrag),
                         std::move(remote_pwd));
}

boost::asio::awaitable<IceResult<std::shared_ptr<IceAgentConn>>> connect_controlled(
    IceAgent& agent, ChannelReceiver<Signal> cancel, std::string remote_ufrag,
    std::string remote_pwd) {
  return connect_in_role(agent, false, std::move(cancel), std::move(remote_ufrag),
                         std::move(remote_pwd));
}

}  // namespace zb::ice
