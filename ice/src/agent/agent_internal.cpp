#include "agent/agent_internal.hpp"

#include "diagnostics.hpp"

namespace zb::ice {

namespace {

boost::asio::awaitable<void> close_and_forget(const IceAgentState& state,
                                              AsyncLocked<CandidateMap>& candidates) {
  const auto guard = co_await candidates.lock.acquire();
  for (const auto& [network_type, list] : candidates.value) {
    for (const auto& candidate : list) {
      if (auto closed = co_await candidate->close(); !closed) {
        log(LogLevel::Warn, "[{}]: Failed to close candidate {}: {}", role_name(state), *candidate,
            closed.error().message());
      }
    }
  }
  candidates.value.clear();
}

}  // namespace

boost::asio::awaitable<void> update_connection_state(IceAgentState& state,
                                                     IceConnectionState new_state) {
  if (state.connection_state.load() == new_state) co_return;
  if (new_state == IceConnectionState::Failed) co_await close_all_candidates(state);
  log(LogLevel::Info, "[{}]: Setting new connection state: {}", role_name(state), new_state);
  state.connection_state.store(new_state);
  const auto guard = co_await state.state_sender.lock.acquire();
  // A closed channel (the routine has ended) loses the state.
  if (auto& sender = state.state_sender.value) (void)co_await sender->send(new_state);
}

boost::asio::awaitable<void> close_all_candidates(IceAgentState& state) {
  co_await close_and_forget(state, state.local_candidates);
  co_await close_and_forget(state, state.remote_candidates);
}

boost::asio::awaitable<void> close_mdns_conn(const std::shared_ptr<MdnsConn>& conn) {
  if (!conn) co_return;
  if (auto closed = co_await conn->close(); !closed) {
    log(LogLevel::Warn, "failed to close mDNS Conn: {}", closed.error().to_string());
  }
}

}  // namespace zb::ice
