#pragma once

// The settings of the media layer that a peer connection's ICE agent and DTLS endpoint are
// built from, with the clocks and the random source every timer and random value of the layer
// reads. A call gives none of them (every default holds); tests narrow the agent to loopback,
// shorten its time-outs and put the layer on the virtual clock.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent_config.hpp"
#include "candidate/candidate.hpp"
#include "candidate/candidate_types.hpp"
#include "mdns/mdns_conn.hpp"
#include "net/interfaces.hpp"
#include "net/net.hpp"
#include "url/ice_url.hpp"
#include "zb/base/clock.hpp"
#include "zb/base/random.hpp"

namespace zb::webrtc {

struct SettingEngine {
  ice::UdpNetwork udp_network;
  // Empty means udp4 and udp6.
  std::vector<ice::NetworkType> network_types;
  bool lite = false;
  // The agent's time-outs; absent ones take the agent's defaults.
  std::optional<ice::Duration> disconnected_timeout;
  std::optional<ice::Duration> failed_timeout;
  std::optional<ice::Duration> keepalive_interval;
  std::optional<ice::Duration> host_acceptance_min_wait;
  std::optional<ice::Duration> srflx_acceptance_min_wait;
  std::optional<ice::Duration> prflx_acceptance_min_wait;
  std::optional<ice::Duration> relay_acceptance_min_wait;
  std::vector<std::string> nat_1to1_ips;
  // Host or srflx; any other kind leaves the mapping's kind unspecified (host).
  ice::CandidateType nat_1to1_ip_candidate_type = ice::CandidateType::Unspecified;
  ice::MdnsMode multicast_dns_mode = ice::MdnsMode::QueryOnly;
  std::string multicast_dns_host_name;
  std::string ice_ufrag;
  std::string ice_pwd;
  std::shared_ptr<const ice::net::InterfaceFilter> interface_filter;
  std::shared_ptr<const ice::net::IpFilter> ip_filter;
  // A virtual network for tests; none gives the machine's own.
  std::shared_ptr<ice::net::Net> net;
  bool include_loopback = false;
  // The demultiplexer's receive buffer; 0 means 1460 bytes.
  std::size_t receive_size = 0;
  // A DTLS handshake not finished within this fails the connection.
  std::chrono::nanoseconds dtls_handshake_limit = std::chrono::seconds(30);

  // They must outlive every connection made with the settings.
  const MonotonicClock* clock = &SteadyClock::instance();
  const Clock* wall = &SystemClock::instance();
  RandomSource* random = &SystemRandom::instance();

  ice::CandidateContext candidate_context() const { return {clock, random}; }
};

// The agent's configuration from the settings, the parsed ICE server URLs and the connection's
// transport policy: lite gathers host candidates only, else a relay-only policy relay ones
// only, else every kind.
ice::IceAgentConfig ice_agent_config(const SettingEngine& settings, std::vector<ice::IceUrl> urls,
                                     bool relay_only);

}  // namespace zb::webrtc
