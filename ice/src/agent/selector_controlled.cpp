// The controlled side of the selector: it selects the pair the peer nominates once its own
// check on that pair has succeeded, and answers every request with a triggered check.

#include "agent/agent_checks.hpp"
#include "agent/agent_selector.hpp"
#include "diagnostics.hpp"
#include "stun/stun_attributes.hpp"

namespace zb::ice {

// The controlled side has nothing to reset.
boost::asio::awaitable<void> start_controlled([[maybe_unused]] IceAgentState& state) {
  co_return;
}

// A lite agent only keeps the connection state up to date; a full one pings until a pair is
// selected, then validates it and sends keepalives.
boost::asio::awaitable<void> contact_candidates_controlled(IceAgentState& state) {
  const bool lite = state.lite.load();
  if (!lite && !state.agent_conn->selected_pair.load()) {
    co_await ping_all_candidates(state);
    co_return;
  }
  const bool selected = co_await validate_selected_pair(state);
  if (lite || !selected) co_return;
  log(LogLevel::Trace, "[{}]: checking keepalive", role_name(state));
  co_await check_keepalive(state);
}

boost::asio::awaitable<void> ping_candidate_controlled(IceAgentState& state,
                                                       const std::shared_ptr<Candidate>& local,
                                                       const std::shared_ptr<Candidate>& remote) {
  co_await send_plain_check(state, local, remote, false);
}

boost::asio::awaitable<void> handle_binding_request_controlled(
    IceAgentState& state, const stun::Message& message, const std::shared_ptr<Candidate>& local,
    const std::shared_ptr<Candidate>& remote) {
  if (!co_await find_pair(state, *local, *remote)) co_await add_pair(state, local, remote);
  const auto pair = co_await find_pair(state, *local, *remote);
  if (!pair) co_return;
  if (message.contains(stun::kAttrUseCandidate)) {
    if (pair->state.load() == CandidatePairState::Succeeded) {
      if (!state.agent_conn->selected_pair.load()) co_await set_selected_pair(state, pair);
    } else {
      pair->nominate_on_binding_success.store(true);
    }
  }
  co_await send_binding_success(state, message, local, remote);
  co_await ping_candidate(state, local, remote);
}

boost::asio::awaitable<void> handle_success_response_controlled(
    IceAgentState& state, const stun::Message& message, const std::shared_ptr<Candidate>& local,
    const std::shared_ptr<Candidate>& remote, const SocketAddr& source) {
  if (!co_await accept_success_response(state, message, local, remote, source)) co_return;
  const auto pair = co_await find_pair(state, *local, *remote);
  if (!pair) {
    log(LogLevel::Error, "Success response from invalid candidate pair");
    co_return;
  }
  pair->state.store(CandidatePairState::Succeeded);
  log(LogLevel::Trace, "Found valid candidate pair: {}", *pair);
  if (pair->nominate_on_binding_success.load() && !state.agent_conn->selected_pair.load()) {
    co_await set_selected_pair(state, pair);
  }
}

}  // namespace zb::ice
