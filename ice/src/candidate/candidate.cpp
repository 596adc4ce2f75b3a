/*
 * Builds candidate records of the four kinds from their parameters. All kinds share common_fields,
 * which moves the text and connection out of the parameters. Server reflexive, peer reflexive and
 * relay candidates go through new_derived_candidate and need an IP literal, while a host candidate
 * may also carry a ".local" name that stays unresolved. Failures come back as errors, without a
 * candidate.
 */
#include "candidate/candidate.hpp"

#include <utility>

#include "candidate/candidate_base.hpp"
#include "rand/random_identifiers.hpp"

namespace zb::ice {
namespace {

constexpr std::string_view kMulticastDnsSuffix = ".local";

// The fields every kind takes from the common parameters; the id is generated when empty.
CandidateRecord::Fields common_fields(CandidateParams& params, CandidateType type,
                                      const CandidateContext& context) {
  CandidateRecord::Fields fields;
  // Moving from the parameters leaves them spent: callers must not read the address, connection or
  // foundation from them afterwards.
  fields.id = params.candidate_id.empty() ? generate_candidate_id(*context.random)
                                          : std::move(params.candidate_id);
  fields.candidate_type = type;
  fields.component = params.component;
  fields.address = std::move(params.address);
  fields.port = params.port;
  fields.conn = std::move(params.conn);
  fields.foundation_override = std::move(params.foundation);
  fields.priority_override = params.priority;
  return fields;
}

// The three kinds that stand on an IP literal and carry a related address.
IceResult<std::shared_ptr<Candidate>> new_derived_candidate(
    CandidateParams& params, CandidateType type, std::string rel_addr, std::uint16_t rel_port,
    std::shared_ptr<RelayClient> relay_client, const CandidateContext& context) {
  // The address and the network text are read before common_fields, which moves the address away.
  const auto ip = parse_ip(params.address);
  if (!ip) return std::unexpected(IceError(IceErrorCode::ErrAddressParseFailed));
  const auto network_type = determine_network_type(params.network_text, *ip);
  if (!network_type) return std::unexpected(network_type.error());
  auto fields = common_fields(params, type, context);
  fields.network_type = *network_type;
  // Uses the IP parsed above, so this record is resolved from the start.
  fields.resolved_addr = {*ip, fields.port};
  fields.related_address = RelatedAddress{std::move(rel_addr), rel_port};
  fields.relay_client = std::move(relay_client);
  return std::make_shared<CandidateRecord>(std::move(fields), *context.clock);
}

}  // namespace

IceResult<std::shared_ptr<Candidate>> new_host_candidate(HostCandidateParams params,
                                                         const CandidateContext& context) {
  auto fields = common_fields(params.base, CandidateType::Host, context);
  // A ".local" candidate leaves this function still marked Udp4, since no address is known yet to
  // derive the type from.
  fields.network_type = NetworkType::Udp4;
  fields.tcp_type = params.tcp_type;
  // common_fields leaves the network text alone, so it can still be moved here.
  fields.network_text = std::move(params.base.network_text);
  // A copy, because the fields are moved into the record on the next line while the address is
  // still needed for the tests below.
  const std::string address = fields.address;
  auto candidate = std::make_shared<CandidateRecord>(std::move(fields), *context.clock);
  // A multicast DNS name is resolved later, by gathering or by the remote candidate's query.
  if (address.ends_with(kMulticastDnsSuffix)) return candidate;
  const auto ip = parse_ip(address);
  if (!ip) return std::unexpected(IceError(ip.error()));
  // An IP literal is resolved at once; if the record does not accept it, the caller gets that
  // error and the record is dropped.
  if (auto resolved = candidate->set_resolved_ip(*ip); !resolved) {
    return std::unexpected(resolved.error());
  }
  return candidate;
}

IceResult<std::shared_ptr<Candidate>> new_server_reflexive_candidate(
    SrflxCandidateParams params, const CandidateContext& context) {
  return new_derived_candidate(params.base, CandidateType::ServerReflexive,
                               std::move(params.rel_addr), params.rel_port, nullptr, context);
}

IceResult<std::shared_ptr<Candidate>> new_peer_reflexive_candidate(
    PrflxCandidateParams params, const CandidateContext& context) {
  return new_derived_candidate(params.base, CandidateType::PeerReflexive,
                               std::move(params.rel_addr), params.rel_port, nullptr, context);
}

IceResult<std::shared_ptr<Candidate>> new_relay_candidate(RelayCandidateParams params,
                                                          const CandidateContext& context) {
  // The only kind that hands over a relay client; the two reflexive kinds pass null.
  return new_derived_candidate(params.base, CandidateType::Relay, std::move(params.rel_addr),
                               params.rel_port, std::move(params.relay_client), context);
}

}  // namespace zb::ice
