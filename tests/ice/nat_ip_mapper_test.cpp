// The 1:1 NAT address table: its entries, its lookups and its checks against the agent.

#include "nat_ip_mapper.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <string>
#include <vector>

namespace zb::ice {
namespace {

using boost::asio::ip::make_address;

TEST(NatIpMapper, MalformedOrConflictingEntriesAreRefused) {
  // An entry is an external address alone or "external/local". The first two lists mix both forms,
  // in either order, and the third pairs two families. Four malformed texts follow. The last two
  // are conflicts: one local address with two external ones, and two lone addresses of the same
  // family.
  const std::vector<std::vector<std::string>> refused = {
      {"203.0.113.7", "203.0.113.8/192.168.1.11"},
      {"203.0.113.8/192.168.1.11", "203.0.113.7"},
      {"203.0.113.7/2001:db8::1"},
      {"a/b/c"},
      {""},
      {"203.0.113.7/"},
      {"203.0.113.7:80"},
      {"203.0.113.7/192.168.1.10", "203.0.113.8/192.168.1.10"},
      {"203.0.113.7", "203.0.113.8"},
  };
  for (const auto& ips : refused) {
    const auto mapper = new_nat_ip_mapper(CandidateType::Host, ips);
    ASSERT_FALSE(mapper) << ips.front();
    EXPECT_EQ(mapper.error(), IceError(IceErrorCode::ErrInvalidNat1to1IpMapping)) << ips.front();
  }
}

TEST(NatIpMapper, LookupsFollowTheTableOfTheAddressFamily) {
  // Two lone addresses are accepted here because each family has its own table; two of the same
  // family would conflict.
  const auto sole = new_nat_ip_mapper(CandidateType::Unspecified, {"203.0.113.7", "2001:db8::7"});
  // Checked twice, since a successful result can still hold no mapper.
  ASSERT_TRUE(sole && *sole);
  EXPECT_EQ((*sole)->candidate_type, CandidateType::Host) << "unspecified counts as host";
  EXPECT_EQ(map_to_external_ip(**sole, make_address("10.1.2.3")).value(),
            make_address("203.0.113.7"));
  EXPECT_EQ(map_to_external_ip(**sole, make_address("fe80::1")).value(),
            make_address("2001:db8::7"));

  const auto pairs = new_nat_ip_mapper(CandidateType::Host,
                                       {"203.0.113.7/192.168.1.10", "203.0.113.8/192.168.1.11"});
  ASSERT_TRUE(pairs && *pairs);
  // The lookup goes from the part after the slash to the part before it.
  EXPECT_EQ(map_to_external_ip(**pairs, make_address("192.168.1.11")).value(),
            make_address("203.0.113.8"));
  // With pairs there is no fallback: a local address that is not listed is an error.
  const auto missing = map_to_external_ip(**pairs, make_address("10.0.0.5"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "external mapped IP not found");
  EXPECT_FALSE(map_to_external_ip(**pairs, make_address("::1"))) << "no IPv6 table entries";
}

// The rows also fix the order and reach of the checks. "host with gathering mDNS" lacks the host
// kind as well, yet the mDNS error is expected, so that check comes first. The last row shows that
// gathering mDNS conflicts only with host mapping, not with server reflexive.
TEST(NatIpMapper, ConstructionChecksTheMapperAgainstTheAgent) {
  using T = CandidateType;
  const std::vector<T> defaults{T::Host, T::ServerReflexive, T::Relay};
  const struct {
    const char* name;
    T type;
    std::vector<std::string> ips;
    MdnsMode mode;
    std::vector<T> kinds;
    std::optional<IceErrorCode> error;
    // Read only in rows without an error. False then means success with no mapper, as when no
    // entries are configured, even for a type such as relay.
    bool mapper;
  } cases[] = {
      {"relay without entries", T::Relay, {}, MdnsMode::QueryOnly, defaults, std::nullopt, false},
      {"prflx with entries",
       T::PeerReflexive,
       {"203.0.113.7"},
       MdnsMode::QueryOnly,
       defaults,
       IceErrorCode::ErrUnsupportedNat1to1IpCandidateType,
       false},
      {"host with gathering mDNS",
       T::Host,
       {"203.0.113.7"},
       MdnsMode::QueryAndGather,
       {T::Relay},
       IceErrorCode::ErrMulticastDnsWithNat1to1IpMapping,
       false},
      {"host without host kind",
       T::Host,
       {"203.0.113.7"},
       MdnsMode::QueryOnly,
       {T::Relay},
       IceErrorCode::ErrIneffectiveNat1to1IpMappingHost,
       false},
      {"srflx without srflx kind",
       T::ServerReflexive,
       {"203.0.113.7"},
       MdnsMode::QueryAndGather,
       {T::Host},
       IceErrorCode::ErrIneffectiveNat1to1IpMappingSrflx,
       false},
      {"unspecified as host",
       T::Unspecified,
       {"203.0.113.7"},
       MdnsMode::QueryOnly,
       defaults,
       std::nullopt,
       true},
      {"srflx with gathering mDNS",
       T::ServerReflexive,
       {"203.0.113.7"},
       MdnsMode::QueryAndGather,
       defaults,
       std::nullopt,
       true},
  };
  for (const auto& row : cases) {
    IceAgentConfig config;
    config.nat_1to1_ip_candidate_type = row.type;
    config.nat_1to1_ips = row.ips;
    const auto mapper = init_nat_ip_mapping(config, row.mode, row.kinds);
    if (row.error) {
      ASSERT_FALSE(mapper) << row.name;
      EXPECT_EQ(mapper.error(), IceError(*row.error)) << row.name;
    } else {
      ASSERT_TRUE(mapper) << row.name;
      EXPECT_EQ(mapper->has_value(), row.mapper) << row.name;
    }
  }
}

}  // namespace
}  // namespace zb::ice
