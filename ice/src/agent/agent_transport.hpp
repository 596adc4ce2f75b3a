#pragma once

// Connecting in either role: start the checks with the peer's credentials, wait for the first
// selected pair or for the caller's cancel, and hand back the agent's one connection.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "agent/agent_conn.hpp"
#include "agent/ice_agent.hpp"
#include "ice_error.hpp"

namespace zb::ice {

// The start's errors come back at once (ErrMultipleStart also for a second connect in either
// role). Otherwise waits until a pair is selected, or fails with ErrCanceledByCaller once
// `cancel` yields a value or loses its senders; a Failed or closed agent does not end the wait.
boost::asio::awaitable<IceResult<std::shared_ptr<IceAgentConn>>> connect_controlling(
    IceAgent& agent, ChannelReceiver<Signal> cancel, std::string remote_ufrag,
    std::string remote_pwd);
boost::asio::awaitable<IceResult<std::shared_ptr<IceAgentConn>>> connect_controlled(
    IceAgent& agent, ChannelReceiver<Signal> cancel, std::string remote_ufrag,
    std::string remote_pwd);

}  // namespace zb::ice
