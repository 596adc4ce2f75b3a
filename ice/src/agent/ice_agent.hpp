#pragma once

// The agent as the media layer holds it: its shared state with what construction took from the
// configuration, and its public operations between construction and close: installing the
// three handlers and adding the peer's candidates. The operations never wait; what takes time
// runs in detached tasks on the caller's executor.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent_config.hpp"
#include "agent/agent_state.hpp"
#include "candidate/candidate.hpp"
#include "ice_error.hpp"
#include "mdns/mdns_conn.hpp"
#include "net/interfaces.hpp"
#include "net/net.hpp"
#include "url/ice_url.hpp"

namespace zb::ice {

struct NatIpMapper;

enum class GatheringState : std::uint8_t { Unspecified = 0, New = 1, Gathering = 2, Complete = 3 };

struct IceAgent {
  std::shared_ptr<IceAgentState> state;
  std::string mdns_name;
  MdnsMode mdns_mode = MdnsMode::Disabled;
  // None when the mode is disabled or the connection could not be opened.
  std::shared_ptr<MdnsConn> mdns_conn;
  std::vector<CandidateType> candidate_types;
  std::vector<NetworkType> network_types;
  std::vector<IceUrl> urls;
  UdpNetwork udp_network;
  std::shared_ptr<net::Net> net;
  std::shared_ptr<const net::InterfaceFilter> interface_filter;
  std::shared_ptr<const net::IpFilter> ip_filter;
  std::shared_ptr<const NatIpMapper> nat_mapper;
  std::shared_ptr<std::atomic<GatheringState>> gathering_state =
      std::make_shared<std::atomic<GatheringState>>(GatheringState::Unspecified);
  bool include_loopback = false;
  // When set, cancels the running gathering run: called before a new run starts and by the
  // close, so that no run outlives the agent.
  std::function<void()> gather_cancel;
};

// Each wraps the handler in its own lock and swaps it into its slot: the next event goes to
// it, while a call of the previous handler that has begun finishes with that one.
void set_on_connection_state_change(IceAgent& agent, ConnectionStateHandler handler);
void set_on_selected_pair_change(IceAgent& agent, SelectedPairHandler handler);
void set_on_candidate(IceAgent& agent, CandidateHandler handler);

// Takes a peer's candidate: a TCP candidate of type active is ignored; a host candidate whose
// address ends in ".local" is resolved through multicast DNS (dropped with a warning when it is
// disabled); any other is registered. Starts its task on the caller's executor, returns at once,
// and always succeeds.
boost::asio::awaitable<IceResult<void>> add_remote_candidate(IceAgent& agent,
                                                             std::shared_ptr<Candidate> candidate);

// At most this many resolutions of ".local" names run at once per agent; each waits at most
// kMdnsResolutionLimit for an answer.
inline constexpr int kMaxMdnsResolutions = 32;
inline constexpr std::chrono::seconds kMdnsResolutionLimit{10};

// Asks `conn` for the address of the candidate's name, then registers the candidate with it
// (its address text stays the name). The name must be one label of 1 to 63 letters, digits or
// hyphens followed by ".local"; a refused name, a resolution beyond the limit, a query that
// fails or gives up end with a warning and drop the candidate. Without a connection the
// candidate is dropped silently.
boost::asio::awaitable<void> resolve_remote_mdns_candidate(std::shared_ptr<IceAgentState> state,
                                                           std::shared_ptr<Candidate> candidate,
                                                           std::shared_ptr<MdnsConn> conn);

}  // namespace zb::ice
