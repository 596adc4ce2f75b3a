#pragma once

// The agent's internal steps on its shared state: connection-state changes, the closing of its
// candidates and of its multicast DNS connection, and the start of the checks with the one loop
// that paces every check, nomination and keepalive for the rest of the agent's life.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "agent/agent_state.hpp"
#include "ice_error.hpp"
#include "mdns/mdns_conn.hpp"

namespace zb::ice {

// Stores and announces `new_state` unless it is the state already stored; a move to Failed
// then closes every candidate. The comparison and the store are not under one lock: two
// concurrent updates may both pass. The announcement waits for room in the state channel while
// it holds the state sender's lock.
boost::asio::awaitable<void> update_connection_state(IceAgentState& state,
                                                     IceConnectionState new_state);

// Closes and forgets every local candidate, then every remote one: each map's lock is held
// across the closes of its candidates, never both at once. A local candidate's failed close is
// logged and the rest are still closed.
boost::asio::awaitable<void> close_all_candidates(IceAgentState& state);

// Closes the multicast DNS connection when there is one; a failure is only logged.
boost::asio::awaitable<void> close_mdns_conn(const std::shared_ptr<MdnsConn>& conn);

// Starts the agent once in the given role with the peer's credentials (ErrMultipleStart for a
// started or closed agent, ErrRemoteUfragEmpty, then ErrRemotePwdEmpty): starts the role's
// selector, marks the agent started, moves it to Checking, asks for a pass at once and launches
// the check loop on the caller's executor. Nothing changes on failure.
boost::asio::awaitable<IceResult<void>> start_connectivity_checks(
    const std::shared_ptr<IceAgentState>& state, bool is_controlling, std::string remote_ufrag,
    std::string remote_pwd);

// What one pass leaves for the next: the state it ended with, and the monotonic reading from
// which time in Checking counts.
struct CheckLoopProgress {
  IceConnectionState last_state = IceConnectionState::Unspecified;
  std::int64_t checking_since = 0;
};

// The wait before the next pass: 200 ms, lowered by the interval of `last_state` (the check
// interval while New or Checking, the keepalive interval while Connected or Disconnected), the
// disconnected and the failed timeout, each only when it is non-zero and shorter.
Duration check_loop_period(const AgentTimings& timings, IceConnectionState last_state);

// Runs a pass at every period and at every request, each to its end before the next wait, which
// counts from the end of the pass; ends when the done channel closes.
boost::asio::awaitable<void> run_check_loop(std::shared_ptr<IceAgentState> state,
                                            CheckLoopReceivers receivers,
                                            std::int64_t checking_since);

// One pass: nothing while Failed; Failed once the agent has been Checking longer than the
// disconnected plus the failed timeout since the first pass that saw it Checking (never with a
// zero failed timeout, which turns the failed verdict off); otherwise the role's periodic step.
boost::asio::awaitable<void> run_check_pass(IceAgentState& state, CheckLoopProgress& progress);

}  // namespace zb::ice
