#pragma once

// The agent's gathering tasks: host candidates on the local addresses, server-reflexive ones
// learned from STUN servers or taken from a 1:1 NAT mapping, and relay candidates allocated on
// TURN servers. Each task registers its candidates as it finds them and reports its failures
// only in log lines. Every task watches the stop signal of its gathering run: at its next wait
// after the stop it ends, closing what it has made and not yet handed to the agent.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent_config.hpp"
#include "agent/agent_state.hpp"
#include "candidate/candidate_types.hpp"
#include "ice_error.hpp"
#include "mdns/mdns_conn.hpp"
#include "nat_ip_mapper.hpp"
#include "net/interfaces.hpp"
#include "net/net.hpp"
#include "net/packet_conn.hpp"
#include "url/ice_url.hpp"
#include "util/ip_literal.hpp"
#include "zb/base/async/close_broadcast.hpp"
#include "zb/base/async/race.hpp"
#include "zb/base/clock.hpp"
#include "zb/base/random.hpp"

namespace zb::ice {

// The stop signal of one gathering run: closed when the agent cancels the run.
using GatherStop = CloseSubscriber;

// How long a server-reflexive query waits for its answer, and how long opening a TCP
// connection to a TURN server may take, both on the agent's monotonic clock.
inline constexpr std::chrono::seconds kStunQueryLimit{5};
inline constexpr std::chrono::seconds kTurnTcpOpenLimit{5};

// A STUN answer is read into a buffer of this size; a longer one is not taken.
inline constexpr std::size_t kStunAnswerBuffer = 1280;

// `operation`'s value, or nothing when `stop` closes first (the operation is then cancelled).
template <class T>
boost::asio::awaitable<std::optional<T>> unless_stopped(const GatherStop& stop,
                                                        boost::asio::awaitable<T> operation) {
  using namespace zb::race_operators;
  if (stop.is_closed()) co_return std::nullopt;
  auto outcome = co_await (std::move(operation) || stop.closed());
  if (outcome.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(outcome));
}

// Registers a candidate a gathering task has made. When the agent refuses it, the candidate is
// closed (unless the refusal closed it already) and the refusal logged.
boost::asio::awaitable<void> file_gathered_candidate(const std::shared_ptr<IceAgentState>& state,
                                                     std::shared_ptr<Candidate> candidate);

// What host gathering reads of the agent.
struct HostGatherInputs {
  std::vector<NetworkType> network_types;
  std::string mdns_name;
  MdnsMode mdns_mode = MdnsMode::Disabled;
  bool include_loopback = false;
  std::shared_ptr<const net::InterfaceFilter> interface_filter;
  std::shared_ptr<const net::IpFilter> ip_filter;
  std::shared_ptr<const NatIpMapper> ext_ip_mapper;
  std::shared_ptr<net::Net> network;
  std::shared_ptr<IceAgentState> state;
  UdpNetwork udp_network;
};

// One UDP host candidate per usable local address. On a port range of its own each address
// gets its own socket, bound on the local address; the candidate announces the multicast DNS
// name in query-and-gather mode, else the host mapper's external address or the local one.
// On a shared mux every address shares the mux's one connection, and the first failure ends
// the gathering with one error line.
boost::asio::awaitable<void> gather_candidates_local(HostGatherInputs inputs, GatherStop stop);

// Binds no socket: sends one Binding request without attributes from `conn` to `server` and
// gives the XOR-MAPPED-ADDRESS of the first answer that carries the request's transaction ID,
// waiting at most `limit` on `clock` (Other "deadline has elapsed" after it). Other datagrams
// are skipped; an answer without a readable mapped address is Stun.
boost::asio::awaitable<IceResult<SocketAddr>> stun_binding_query(net::PacketConn& conn,
                                                                 const SocketAddr& server,
                                                                 std::chrono::nanoseconds limit,
                                                                 const MonotonicClock& clock,
                                                                 RandomSource& random);

// One query per UDP (or unspecified) network type and URL of any scheme, always over UDP to
// the URL's host and port, each on a fresh socket in the port range; each answer becomes a
// server-reflexive candidate related to the socket's unspecified address and port. Ends when
// every query has ended.
boost::asio::awaitable<void> gather_candidates_srflx(std::vector<IceUrl> urls,
                                                     std::vector<NetworkType> network_types,
                                                     std::uint16_t port_max, std::uint16_t port_min,
                                                     std::shared_ptr<net::Net> network,
                                                     std::shared_ptr<IceAgentState> state,
                                                     GatherStop stop);

// For every UDP (or unspecified) network type at once: binds a socket on the unspecified
// address within the port range, maps that address through `mapper` and files a
// server-reflexive candidate of the external address with the socket's port, related to the
// unspecified address. Each failure is logged and ends only its own network type; ends when
// every one has ended.
boost::asio::awaitable<void> gather_candidates_srflx_mapped(
    std::vector<NetworkType> network_types, std::shared_ptr<const NatIpMapper> mapper,
    std::shared_ptr<net::Net> network, std::shared_ptr<IceAgentState> state, std::uint16_t port_max,
    std::uint16_t port_min, GatherStop stop);

// One TURN allocation per "turn" URL, over UDP or over TCP as the URL says, all at once; a URL
// without a user name or password is logged and skipped, "turns" is refused by its task. Ends
// when every task it started has ended.
boost::asio::awaitable<void> gather_candidates_relay(std::vector<IceUrl> urls,
                                                     std::shared_ptr<net::Net> network,
                                                     std::shared_ptr<IceAgentState> state,
                                                     GatherStop stop);

}  // namespace zb::ice
