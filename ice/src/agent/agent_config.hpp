#pragma once

// The one record an ICE agent is built from, and the defaults that construction applies to it.
// Zero and empty mean not given, except for the optional values: a present zero stays zero.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "candidate/candidate_types.hpp"
#include "mdns/mdns_conn.hpp"
#include "net/interfaces.hpp"
#include "net/net.hpp"
#include "net/packet_conn.hpp"
#include "url/ice_url.hpp"

namespace zb::ice {

using Duration = std::chrono::nanoseconds;

// One UDP socket that several agents share. Host gathering takes its connection for the
// agent's local username fragment, once per run; closing an agent releases what the mux keeps
// for that fragment.
class UdpMux {
 public:
  virtual ~UdpMux() = default;
  virtual boost::asio::awaitable<net::NetResult<std::shared_ptr<net::PacketConn>>> get_conn(
      const std::string& ufrag) = 0;
  virtual void release_ufrag(const std::string& ufrag) = 0;
};

// Where host candidates get their UDP sockets: a port range of their own (0 leaves that end
// open, so 0..0 takes any port the system gives) or a shared mux.
struct UdpEphemeral {
  std::uint16_t port_min = 0;
  std::uint16_t port_max = 0;
};
struct UdpMuxed {
  std::shared_ptr<UdpMux> mux;
};
struct UdpNetwork {
  using Ephemeral = UdpEphemeral;
  using Muxed = UdpMuxed;
  std::variant<Ephemeral, Muxed> form;
};

struct IceAgentConfig {
  std::vector<IceUrl> urls;
  UdpNetwork udp_network;
  // Used as given, also when empty (host gathering then finds no address).
  std::vector<NetworkType> network_types;
  // Empty gives host, srflx, relay.
  std::vector<CandidateType> candidate_types;
  // Pacing of checks while New or Checking; exactly zero means 200 ms.
  Duration check_interval{0};
  std::optional<Duration> keepalive_interval;
  std::optional<Duration> disconnected_timeout;
  std::optional<Duration> failed_timeout;
  std::optional<Duration> host_acceptance_min_wait;
  std::optional<Duration> srflx_acceptance_min_wait;
  std::optional<Duration> prflx_acceptance_min_wait;
  std::optional<Duration> relay_acceptance_min_wait;
  std::optional<std::uint16_t> max_binding_requests;
  bool is_controlling = false;
  bool lite = false;
  // Each an external IP alone, or an external and a local IP separated by "/".
  std::vector<std::string> nat_1to1_ips;
  // Host, srflx, or unspecified (treated as host).
  CandidateType nat_1to1_ip_candidate_type = CandidateType::Unspecified;
  MdnsMode multicast_dns_mode = MdnsMode::QueryOnly;
  // Empty gives a random version-4 UUID followed by ".local".
  std::string multicast_dns_host_name;
  // Empty gives "0.0.0.0:5353".
  std::string multicast_dns_dest_addr;
  // Empty gives 16 and 32 random letters at the first restart.
  std::string local_ufrag;
  std::string local_pwd;
  // Shared with the agent: the configuration and the agent hold the same instances.
  std::shared_ptr<const net::InterfaceFilter> interface_filter;
  std::shared_ptr<const net::IpFilter> ip_filter;
  // None gives the machine's own interfaces and sockets.
  std::shared_ptr<net::Net> net;
  bool include_loopback = false;
};

// The nine timing and retry values the agent runs with.
struct AgentTimings {
  std::uint16_t max_binding_requests = 0;
  Duration host_acceptance_min_wait{0};
  Duration srflx_acceptance_min_wait{0};
  Duration prflx_acceptance_min_wait{0};
  Duration relay_acceptance_min_wait{0};
  Duration disconnected_timeout{0};
  Duration failed_timeout{0};
  Duration keepalive_interval{0};
  Duration check_interval{0};

  friend bool operator==(const AgentTimings&, const AgentTimings&) = default;
};

// The configured values, each absent one replaced by its default: 7 requests, waits 0, 500 ms,
// 1 s and 2 s, disconnected 5 s, failed 25 s, keepalive 2 s, check interval 200 ms.
AgentTimings timings_with_defaults(const IceAgentConfig& config);

// The configured candidate kinds, or host, srflx, relay when none are configured.
std::vector<CandidateType> candidate_types_with_default(const IceAgentConfig& config);

}  // namespace zb::ice
