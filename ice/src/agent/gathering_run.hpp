#pragma once

// The gathering run: one call starts a task per configured candidate kind, each registering
// its candidates as it finds them, and reports the end of candidates once they have all ended.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent_config.hpp"
#include "agent/agent_gather.hpp"
#include "agent/agent_state.hpp"
#include "agent/ice_agent.hpp"
#include "candidate/candidate_types.hpp"
#include "ice_error.hpp"
#include "mdns/mdns_conn.hpp"
#include "nat_ip_mapper.hpp"
#include "net/interfaces.hpp"
#include "net/net.hpp"
#include "url/ice_url.hpp"

namespace zb::ice {

// What one run reads of the agent, taken when gathering starts: copies of the lists and text,
// new shares of the rest.
struct GatheringRunParams {
  std::vector<CandidateType> candidate_types;
  std::vector<IceUrl> urls;
  std::vector<NetworkType> network_types;
  std::string mdns_name;
  std::shared_ptr<net::Net> network;
  std::shared_ptr<const net::InterfaceFilter> interface_filter;
  std::shared_ptr<const net::IpFilter> ip_filter;
  std::shared_ptr<const NatIpMapper> ext_ip_mapper;
  std::shared_ptr<IceAgentState> agent_state;
  std::shared_ptr<std::atomic<GatheringState>> gathering_state;
  std::shared_ptr<LockedSender<CandidateItem>> candidate_sender;
  UdpNetwork udp_network;
  bool include_loopback = false;
  MdnsMode mdns_mode = MdnsMode::Disabled;
  // Closed by the agent's gather_cancel.
  GatherStop stop;
};

// Starts the gathering run as a detached task on the caller's executor and returns at once.
// Refuses a second gathering (ErrMultipleGatherAttempted, tested first) until a restart, and
// an agent without a candidate handler (ErrNoOnCandidateHandler). The state moves from new to
// gathering here, in one step, so of two calls only one starts a run. Cancels the previous
// run, and installs the cancel of the new one as the agent's gather_cancel.
boost::asio::awaitable<IceResult<void>> gather_candidates(IceAgent& agent);

// Moves to gathering, runs every kind's task at once (srflx kinds only on a port range of its
// own, the 1:1 NAT kind only under a srflx mapper), waits for all of them, then completes;
// the end-of-candidates marker goes out unless the run was cancelled.
boost::asio::awaitable<void> run_gathering(GatheringRunParams params);

// Stores `next`; on the first change to complete, first sends the end-of-candidates marker
// (waiting for room, and dropped when the channel is closed).
boost::asio::awaitable<void> update_gathering_state(
    LockedSender<CandidateItem>& candidate_sender, std::atomic<GatheringState>& gathering_state,
    GatheringState next);

}  // namespace zb::ice
