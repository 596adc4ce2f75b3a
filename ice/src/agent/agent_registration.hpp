#pragma once

// Filing candidates with the agent: each new candidate is paired with every known candidate of
// the other side that has its network type, and the check loop is asked for a pass at once. A
// local candidate also gets its receive task and is announced on the candidate channel.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "agent/agent_state.hpp"
#include "candidate/candidate.hpp"
#include "ice_error.hpp"
#include "util/ip_literal.hpp"
#include "zb/base/async/close_broadcast.hpp"

namespace zb::ice {

// Starts the candidate's receive task (waiting for the start of the checks when they have not
// started), files, pairs and announces it. A candidate equal to one already filed is closed
// instead and nothing else happens to it. On a closed agent, or one whose close began while the
// candidate was being started, the candidate is closed and the result is ErrClosed; otherwise
// it succeeds.
boost::asio::awaitable<IceResult<void>> add_local_candidate(
    const std::shared_ptr<IceAgentState>& state, std::shared_ptr<Candidate> candidate);

// Arms a fresh close signal on the candidate (ending a receive task it had before) and starts
// a detached receive task on its connection; a candidate without a connection is only logged.
boost::asio::awaitable<void> start_candidate(const std::shared_ptr<IceAgentState>& state,
                                             const std::shared_ptr<Candidate>& candidate,
                                             std::optional<CloseSubscriber> started);

// Files and pairs a remote candidate; one equal to a known one is ignored.
boost::asio::awaitable<void> register_remote_candidate(IceAgentState& state,
                                                       std::shared_ptr<Candidate> candidate);

// The first remote candidate of `network_type` whose address text is the standard text of the
// address's IP (IPv6 compressed) and whose port is the address's port.
boost::asio::awaitable<std::shared_ptr<Candidate>> find_remote_candidate(IceAgentState& state,
                                                                         NetworkType network_type,
                                                                         const SocketAddr& address);

}  // namespace zb::ice
