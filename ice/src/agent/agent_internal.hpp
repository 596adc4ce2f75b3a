#pragma once

// The agent's internal steps on its shared state: connection-state changes and the closing of
// its candidates and of its multicast DNS connection.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "agent/agent_state.hpp"
#include "mdns/mdns_conn.hpp"

namespace zb::ice {

// Stores and announces `new_state` unless it is the state already stored; a move to Failed
// first closes every candidate. The comparison and the store are not under one lock: two
// concurrent updates may both pass. The announcement waits for room in the state channel while
// it holds the state sender's lock.
boost::asio::awaitable<void> update_connection_state(IceAgentState& state,
                                                     IceConnectionState new_state);

// Closes and forgets every local candidate, then every remote one: each map's lock is held
// across the closes of its candidates, never both at once. A failed close is logged and the
// rest are still closed.
boost::asio::awaitable<void> close_all_candidates(IceAgentState& state);

// Closes the multicast DNS connection when there is one; a failure is only logged.
boost::asio::awaitable<void> close_mdns_conn(const std::shared_ptr<MdnsConn>& conn);

}  // namespace zb::ice
