/*
 * Turns the configured list of external addresses into two lookup tables, one per address family,
 * and answers which external address stands for a local one. init_nat_ip_mapping builds the mapper
 * through new_nat_ip_mapper, which passes each text to add_entry, and then checks the result
 * against the agent's mDNS mode and candidate types. Lookups by family go through
 * map_to_external_ip. Storing and finding both make their key with format_ip, so the two sides
 * must keep using the same text form.
 */
#include "nat_ip_mapper.hpp"

#include <algorithm>
#include <string_view>

#include "util/ip_literal.hpp"

namespace zb::ice {

namespace {

using boost::asio::ip::address;

std::unexpected<IceError> invalid_mapping() {
  return std::unexpected(IceError(IceErrorCode::ErrInvalidNat1to1IpMapping));
}

std::vector<std::string_view> split_at_slashes(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto slash = text.find('/');
    pieces.push_back(text.substr(0, slash));
    if (slash == std::string_view::npos) return pieces;
    text.remove_prefix(slash + 1);
  }
}

IpMapping& table_of(NatIpMapper& mapper, const address& ip) {
  return ip.is_v4() ? mapper.ipv4_mapping : mapper.ipv6_mapping;
}

IceResult<void> add_entry(NatIpMapper& mapper, std::string_view text) {
  const auto pieces = split_at_slashes(text);
  if (pieces.size() > 2) return invalid_mapping();
  const auto external = parse_ip(pieces[0]);
  if (!external) return invalid_mapping();
  // The external address picks the table; the family check further down makes sure that the local
  // address belongs in the same one.
  IpMapping& table = table_of(mapper, *external);
  if (pieces.size() == 1) {
    if (table.sole_ip || !table.ip_map.empty()) return invalid_mapping();
    table.sole_ip = *external;
    return {};
  }
  const auto local = parse_ip(pieces[1]);
  if (!local || local->is_v4() != external->is_v4()) return invalid_mapping();
  return add_nat_ip_mapping(table, *local, *external);
}

bool has_type(const std::vector<CandidateType>& types, CandidateType type) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

}  // namespace

IceResult<std::optional<NatIpMapper>> new_nat_ip_mapper(CandidateType candidate_type,
                                                        const std::vector<std::string>& ips) {
  // Tested before the candidate type, so an unsupported type with no addresses is not an error.
  if (ips.empty()) return std::optional<NatIpMapper>{};
  if (candidate_type == CandidateType::Unspecified) candidate_type = CandidateType::Host;
  if (candidate_type != CandidateType::Host && candidate_type != CandidateType::ServerReflexive) {
    return std::unexpected(IceError(IceErrorCode::ErrUnsupportedNat1to1IpCandidateType));
  }
  NatIpMapper mapper;
  mapper.candidate_type = candidate_type;
  for (const auto& text : ips) {
    if (auto added = add_entry(mapper, text); !added) return std::unexpected(added.error());
  }
  return mapper;
}

IceResult<void> add_nat_ip_mapping(IpMapping& mapping, const address& local,
                                   const address& external) {
  if (mapping.sole_ip) return invalid_mapping();
  // emplace leaves an existing entry alone and reports false, so a repeated local address fails
  // and the first mapping stays.
  if (!mapping.ip_map.emplace(format_ip(local), external).second) return invalid_mapping();
  return {};
}

IceResult<address> find_external_ip(const IpMapping& mapping, const address& local) {
  if (mapping.sole_ip) return *mapping.sole_ip;
  const auto found = mapping.ip_map.find(format_ip(local));
  if (found == mapping.ip_map.end()) {
    return std::unexpected(IceError(IceErrorCode::ErrExternalMappedIpNotFound));
  }
  return found->second;
}

IceResult<address> map_to_external_ip(const NatIpMapper& mapper, const address& local) {
  // The key is made without the scope, so that a link-local address taken from one interface is
  // looked up by its bare address.
  const address plain = without_scope(local);
  return find_external_ip(plain.is_v4() ? mapper.ipv4_mapping : mapper.ipv6_mapping, plain);
}

IceResult<std::optional<NatIpMapper>> init_nat_ip_mapping(
    const IceAgentConfig& config, MdnsMode mode,
    const std::vector<CandidateType>& candidate_types) {
  auto mapper = new_nat_ip_mapper(config.nat_1to1_ip_candidate_type, config.nat_1to1_ips);
  // Passes on both an error and an empty result; the checks below apply only when a mapper exists.
  if (!mapper || !*mapper) return mapper;
  if ((*mapper)->candidate_type == CandidateType::Host) {
    if (mode == MdnsMode::QueryAndGather) {
      return std::unexpected(IceError(IceErrorCode::ErrMulticastDnsWithNat1to1IpMapping));
    }
    if (!has_type(candidate_types, CandidateType::Host)) {
      return std::unexpected(IceError(IceErrorCode::ErrIneffectiveNat1to1IpMappingHost));
    }
  } else if (!has_type(candidate_types, CandidateType::ServerReflexive)) {
    return std::unexpected(IceError(IceErrorCode::ErrIneffectiveNat1to1IpMappingSrflx));
  }
  return mapper;
}

}  // namespace zb::ice
