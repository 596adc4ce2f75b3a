#pragma once

// Gathering tasks of the agent. Here: the server-reflexive candidates of a 1:1 NAT mapping,
// which carry the external address known in advance instead of one a STUN server reports.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <vector>

#include "agent/agent_state.hpp"
#include "candidate/candidate_types.hpp"
#include "nat_ip_mapper.hpp"
#include "net/net.hpp"

namespace zb::ice {

// For every UDP (or unspecified) network type at once: binds a socket on the unspecified
// address within the port range, maps that address through `mapper` and files a
// server-reflexive candidate of the external address with the socket's port, related to the
// unspecified address. Each failure is logged and ends only its own network type; ends when
// every one has ended.
boost::asio::awaitable<void> gather_candidates_srflx_mapped(
    std::vector<NetworkType> network_types, std::shared_ptr<const NatIpMapper> mapper,
    std::shared_ptr<net::Net> network, std::shared_ptr<IceAgentState> state, std::uint16_t port_max,
    std::uint16_t port_min);

}  // namespace zb::ice
