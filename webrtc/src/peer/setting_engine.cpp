/*
 * Translates the layer's settings, the parsed server URLs and the relay policy into the
 * configuration an ICE agent is built from. The clocks, random source, receive size and handshake
 * limit are not carried over, so the agent's configuration knows nothing of them.
 */
#include "peer/setting_engine.hpp"

#include <utility>

namespace zb::webrtc {

ice::IceAgentConfig ice_agent_config(const SettingEngine& settings, std::vector<ice::IceUrl> urls,
                                     bool relay_only) {
  ice::IceAgentConfig config;
  config.urls = std::move(urls);
  config.udp_network = settings.udp_network;
  config.network_types = settings.network_types.empty()
                             ? std::vector{ice::NetworkType::Udp4, ice::NetworkType::Udp6}
                             : settings.network_types;
  // Lite is tested first, so lite together with relay-only still gathers host candidates. With
  // neither, the list keeps the configuration's own default.
  if (settings.lite) {
    config.candidate_types = {ice::CandidateType::Host};
  } else if (relay_only) {
    config.candidate_types = {ice::CandidateType::Relay};
  }
  // Absent time-outs are copied as absent, which leaves the choice of default to the agent.
  config.disconnected_timeout = settings.disconnected_timeout;
  config.failed_timeout = settings.failed_timeout;
  config.keepalive_interval = settings.keepalive_interval;
  config.host_acceptance_min_wait = settings.host_acceptance_min_wait;
  config.srflx_acceptance_min_wait = settings.srflx_acceptance_min_wait;
  config.prflx_acceptance_min_wait = settings.prflx_acceptance_min_wait;
  config.relay_acceptance_min_wait = settings.relay_acceptance_min_wait;
  config.lite = settings.lite;
  config.nat_1to1_ips = settings.nat_1to1_ips;
  const auto kind = settings.nat_1to1_ip_candidate_type;
  // A relay or peer-reflexive kind is not refused here; it silently becomes Unspecified.
  config.nat_1to1_ip_candidate_type =
      kind == ice::CandidateType::Host || kind == ice::CandidateType::ServerReflexive
          ? kind
          : ice::CandidateType::Unspecified;
  config.multicast_dns_mode = settings.multicast_dns_mode;
  config.multicast_dns_host_name = settings.multicast_dns_host_name;
  config.local_ufrag = settings.ice_ufrag;
  config.local_pwd = settings.ice_pwd;
  config.interface_filter = settings.interface_filter;
  config.ip_filter = settings.ip_filter;
  config.net = settings.net;
  config.include_loopback = settings.include_loopback;
  return config;
}

}  // namespace zb::webrtc
