#pragma once

// The agent's lifecycle as the media layer drives it: construction with every check of the
// configuration, restart under fresh local credentials, the local credentials and candidates
// for an offer or an answer, and closing once.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent_config.hpp"
#include "agent/ice_agent.hpp"
#include "candidate/candidate.hpp"
#include "ice_error.hpp"

namespace zb::ice {

// Builds the agent from `config` with its defaults: checks the multicast DNS name (nothing is
// opened on a bad one), opens the multicast DNS connection (a failure only warns), checks lite,
// servers and the 1:1 NAT mapping (closing that connection on failure), starts the event
// routines on the caller's executor and runs the first restart (closing the connection and
// then the agent when it fails, with the restart's error).
boost::asio::awaitable<IceResult<IceAgent>> create_ice_agent(IceAgentConfig config,
                                                             CandidateContext context = {});

// Every local candidate, grouped by network type, each group in the order it was added.
boost::asio::awaitable<std::vector<std::shared_ptr<Candidate>>> collect_local_candidates(
    const IceAgent& agent);

// Puts the agent back into a fresh state under the given local credentials, each generated
// when empty (16 and 32 letters): the remote credentials, pending requests, pairs, selection and
// candidates are dropped, the role's selector starts again and an agent that is not New moves
// to Checking. Refuses credentials under 24 and 128 bits, a restart while gathering, and (after
// setting the gathering state to new) a closed agent.
boost::asio::awaitable<IceResult<void>> restart_agent(IceAgent& agent, std::string ufrag,
                                                      std::string pwd);

// Copies of the local username fragment and password.
boost::asio::awaitable<std::pair<std::string, std::string>> local_credentials(
    const IceAgent& agent);

// Cancels a gathering run, releases the shared UDP socket's entry and closes the multicast DNS
// connection (both again on a repeated close, which then gives ErrClosed); then ends the check
// loop, closes every candidate, the started signal and the inbound buffer, announces Closed,
// closes the event channels and makes the agent connection fail from then on.
boost::asio::awaitable<IceResult<void>> close_agent(IceAgent& agent);

}  // namespace zb::ice
