#pragma once

// The 1:1 NAT address table: external addresses known in advance that host candidates announce
// in place of their local ones (host mapper) or that server-reflexive candidates carry (srflx
// mapper). Built and checked once at agent construction, read-only afterwards.

#include <boost/asio/ip/address.hpp>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent_config.hpp"
#include "candidate/candidate_types.hpp"
#include "ice_error.hpp"
#include "mdns/mdns_conn.hpp"

namespace zb::ice {

// The table of one address family: a sole external address for every local address, or one
// external address per local address, keyed by the local address's standard text; never both.
struct IpMapping {
  std::optional<boost::asio::ip::address> sole_ip;
  std::map<std::string, boost::asio::ip::address> ip_map;
};

struct NatIpMapper {
  IpMapping ipv4_mapping;
  IpMapping ipv6_mapping;
  // Host or srflx.
  CandidateType candidate_type = CandidateType::Host;
};

// No mapper for an empty list. Each text is an external IP alone or "external/local" of one
// family; prflx and relay give ErrUnsupportedNat1to1IpCandidateType, any malformed, mixed or
// repeated entry ErrInvalidNat1to1IpMapping. Unspecified counts as host.
IceResult<std::optional<NatIpMapper>> new_nat_ip_mapper(CandidateType candidate_type,
                                                        const std::vector<std::string>& ips);

// ErrInvalidNat1to1IpMapping when the table has a sole address or already maps `local`.
IceResult<void> add_nat_ip_mapping(IpMapping& mapping, const boost::asio::ip::address& local,
                                   const boost::asio::ip::address& external);

// The sole address, else the entry of `local`, else ErrExternalMappedIpNotFound.
IceResult<boost::asio::ip::address> find_external_ip(const IpMapping& mapping,
                                                     const boost::asio::ip::address& local);

// The lookup in the table of `local`'s family.
IceResult<boost::asio::ip::address> map_to_external_ip(const NatIpMapper& mapper,
                                                       const boost::asio::ip::address& local);

// The mapper of the configuration, checked against the agent: a host mapper refuses
// query-and-gather multicast DNS (checked first), then needs host among `candidate_types`; a
// srflx mapper needs srflx among them.
IceResult<std::optional<NatIpMapper>> init_nat_ip_mapping(
    const IceAgentConfig& config, MdnsMode mode, const std::vector<CandidateType>& candidate_types);

}  // namespace zb::ice
