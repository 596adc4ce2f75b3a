/*
 * Pins down how a candidate's derived values come about: priority, foundation, network type, id,
 * display text and times of last use. The tests build candidates through four small helpers that
 * fill in the parameters and unwrap the result, then compare the getters with fixed expected
 * values. Where the constructors cannot give a combination, such as a TCP type on a reflexive
 * candidate, a CandidateRecord is filled by hand instead. Candidates made by the helpers share the
 * fixture's clock and random source, so times move only when a test advances the clock, and ids
 * are drawn one after another from one seeded source.
 */
#include "candidate/candidate.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "candidate/candidate_base.hpp"
#include "candidate/candidate_types.hpp"
#include "candidate_test_support.hpp"

namespace zb::ice {
namespace {

using test::value_of;
using namespace std::chrono_literals;

// A failed construction throws out of value_of with the error's message, so the helpers' results
// can be dereferenced at once. Tests that expect a refusal must call the new_* functions directly.
// The context points into this fixture, so no candidate may read its clock once the test object is
// gone.
class CandidateTest : public ::testing::Test, protected test::CandidateFixture {
 protected:
  // The TCP type sits beside the common parameters because it belongs to host candidates; UDP
  // callers leave it Unspecified.
  std::shared_ptr<Candidate> host(std::string network, std::string address, std::uint16_t port,
                                  std::uint16_t component = 1, TcpType tcp = TcpType::Unspecified) {
    return value_of(new_host_candidate(
        {params(std::move(network), std::move(address), port, component), tcp}, context));
  }
  // The related address may be empty and is passed on as given. The network comes last so that one
  // equality case can switch to TCP while the others keep the default.
  std::shared_ptr<Candidate> srflx(std::string address, std::uint16_t port, std::string rel_addr,
                                   std::uint16_t rel_port, std::string network = "udp") {
    return value_of(new_server_reflexive_candidate(
        {params(std::move(network), std::move(address), port), std::move(rel_addr), rel_port},
        context));
  }
  // The related address is empty with port 0, which still counts as having one.
  std::shared_ptr<Candidate> prflx(std::string address, std::uint16_t port) {
    return value_of(
        new_peer_reflexive_candidate({params("udp", std::move(address), port), "", 0}, context));
  }
  std::shared_ptr<Candidate> relay(std::string address, std::uint16_t port) {
    return value_of(new_relay_candidate(
        {params("udp", std::move(address), port), "10.0.0.1", 5000, nullptr}, context));
  }
};

TEST_F(CandidateTest, PriorityFollowsTypeTransportDirectionAndComponent) {
  // A priority is (type preference << 24) + (local preference << 8) + (256 - component). For a UDP
  // host of component 1 that is (126 << 24) + (65535 << 8) + 255 = 2130706431. The next three
  // lines change just the type preference: 100 for server-reflexive, 110 for peer-reflexive and 0
  // for relay, which leaves 16777215.
  EXPECT_EQ(host("udp", "192.168.1.10", 5000)->priority(), 2130706431u);
  EXPECT_EQ(srflx("203.0.113.7", 40000, "10.0.0.2", 7)->priority(), 1694498815u);
  EXPECT_EQ(prflx("203.0.113.8", 40000)->priority(), 1862270975u);
  EXPECT_EQ(relay("198.51.100.9", 3478)->priority(), 16777215u);
  // TCP lowers the local preference by direction: 40959 for a passive host and 57343 for an active
  // one, so active wins by (57343 - 40959) << 8 = 4194304.
  EXPECT_EQ(host("tcp", "192.168.1.10", 9, 1, TcpType::Passive)->priority(), 2124414975u);
  EXPECT_EQ(host("tcp", "192.168.1.10", 9, 1, TcpType::Active)->priority(), 2128609279u);
  // Component 2 contributes 254 instead of 255, so the result is lower by one.
  EXPECT_EQ(host("udp", "192.168.1.10", 5000, 2)->priority(), 2130706430u);

  // The constructors give a TCP type to host candidates alone: a reflexive one made by them
  // has none and takes local preference 8191.
  SrflxCandidateParams reflexive{params("tcp", "203.0.113.7", 9), "", 0};
  EXPECT_EQ(value_of(new_server_reflexive_candidate(std::move(reflexive), context))->priority(),
            (100u << 24) + (8191u << 8) + 255u);

  // A component above 256 borrows from the local preference; nothing clamps it.
  EXPECT_EQ(host("udp", "192.168.1.10", 5000, 257)->priority(), 2130706431u - 256u);

  auto given = params("udp", "192.168.1.10", 5000);
  // A priority set in the parameters is returned as it is, and the formula is not applied.
  given.priority = 5;
  EXPECT_EQ(value_of(new_host_candidate({std::move(given)}, context))->priority(), 5u);
}

// The RFC 6544 table of local preferences, on records of every type and direction.
TEST_F(CandidateTest, TcpLocalPreferenceDependsOnTypeAndDirection) {
  // One row gives the local preference expected for a type and direction; the type preference is
  // taken from type_preference, so a row checks the middle term alone.
  struct Case {
    CandidateType type;
    TcpType tcp;
    std::uint32_t local_preference;
  };
  // Each value is 8192 * d + 8191, where d is 6, 4, 2 or 0. For host and relay the order is active
  // 6, passive 4, simultaneous-open 2. For the reflexive types simultaneous-open comes first with
  // 6, then active 4 and passive 2. With no direction, or with an unspecified candidate type, d is
  // 0 and 8191 remains.
  const Case cases[] = {
      {CandidateType::Host, TcpType::Active, 57343},
      {CandidateType::Host, TcpType::Passive, 40959},
      {CandidateType::Host, TcpType::SimultaneousOpen, 24575},
      {CandidateType::Host, TcpType::Unspecified, 8191},
      {CandidateType::Relay, TcpType::Active, 57343},
      {CandidateType::Relay, TcpType::SimultaneousOpen, 24575},
      {CandidateType::ServerReflexive, TcpType::Active, 40959},
      {CandidateType::ServerReflexive, TcpType::Passive, 24575},
      {CandidateType::ServerReflexive, TcpType::SimultaneousOpen, 57343},
      {CandidateType::PeerReflexive, TcpType::SimultaneousOpen, 57343},
      {CandidateType::PeerReflexive, TcpType::Unspecified, 8191},
      {CandidateType::Unspecified, TcpType::Active, 8191},
  };
  for (const Case& c : cases) {
    // The address family plays no part in the preference, so both TCP types must give the same
    // number.
    for (const NetworkType network : {NetworkType::Tcp4, NetworkType::Tcp6}) {
      // Built anew in each round because the record's constructor takes the fields by move.
      CandidateRecord::Fields fields;
      fields.candidate_type = c.type;
      fields.tcp_type = c.tcp;
      fields.network_type = network;
      fields.component = 1;
      // Built directly, since the constructor functions would leave the reflexive and relay rows
      // without a TCP type.
      const CandidateRecord record(std::move(fields), clock);
      EXPECT_EQ(record.priority(),
                (type_preference(c.type) << 24) + (c.local_preference << 8) + 255)
          << candidate_type_text(c.type) << " " << tcp_type_text(c.tcp);
    }
  }
  // Server-reflexive tcp4 of type so.
  CandidateRecord::Fields so;
  so.candidate_type = CandidateType::ServerReflexive;
  so.tcp_type = TcpType::SimultaneousOpen;
  so.network_type = NetworkType::Tcp4;
  so.component = 1;
  // (100 << 24) + (57343 << 8) + 255 = 1677721600 + 14679808 + 255, checked as a plain number so
  // that the test does not rest on type_preference alone.
  EXPECT_EQ(CandidateRecord(std::move(so), clock).priority(), 1692401663u);
}

TEST_F(CandidateTest, ComputedFoundationIsTheCrcOfTypeAddressAndNetwork) {
  // These texts go out in the marshalled attribute, so a change in the checksum, or in what is fed
  // to it, changes what peers receive.
  EXPECT_EQ(host("udp", "192.168.1.10", 5000)->foundation(), "698316492");
  EXPECT_EQ(srflx("203.0.113.7", 40000, "", 0)->foundation(), "3993743021");
  EXPECT_EQ(relay("198.51.100.9", 3478)->foundation(), "4124165975");
  EXPECT_EQ(host("udp", "::1", 5000)->foundation(), "2062924100");
  // The port plays no part, the network type does.
  EXPECT_EQ(host("udp", "192.168.1.10", 1)->foundation(), "698316492");
  // Same type, address and port: the transport alone must be enough to split the foundations.
  EXPECT_NE(host("udp", "192.168.1.10", 5000)->foundation(),
            host("tcp", "192.168.1.10", 5000)->foundation());

  auto given = params("udp", "192.168.1.10", 5000);
  // A foundation set in the parameters replaces the computed one, which is how a foundation
  // received from a peer survives.
  given.foundation = "abc";
  EXPECT_EQ(value_of(new_host_candidate({std::move(given)}, context))->foundation(), "abc");
}

TEST_F(CandidateTest, FoundationsOfBothFamiliesOfOneNameDiffer) {
  // A ".local" name resolved once to IPv4 and once to IPv6 keeps its address text; only the
  // network type tells the two apart.
  auto v4 = host("udp", "peer.local", 5000);
  // Both start out alike, with the same type, name and provisional udp4, so nothing separates
  // their foundations until an address is set. The foundation therefore has to follow the network
  // type that resolution brings, not the one held at construction.
  auto v6 = host("udp", "peer.local", 5000);
  ASSERT_TRUE(v4->set_resolved_ip(boost::asio::ip::make_address("192.0.2.1")));
  ASSERT_TRUE(v6->set_resolved_ip(boost::asio::ip::make_address("2001:db8::1")));
  EXPECT_EQ(v4->network_type(), NetworkType::Udp4);
  EXPECT_EQ(v6->network_type(), NetworkType::Udp6);
  EXPECT_NE(v4->foundation(), v6->foundation());
}

TEST_F(CandidateTest, EqualityIgnoresIdFoundationPriorityAndComponent) {
  auto base = params("udp", "192.168.1.10", 5000, 1);
  // Copied before base is moved from, so both candidates share type, network, address and port and
  // differ in the four fields set below.
  auto other = base;
  other.candidate_id = "candidate:other";
  other.foundation = "x";
  other.priority = 9;
  other.component = 2;
  const auto a = value_of(new_host_candidate({std::move(base)}, context));
  const auto b = value_of(new_host_candidate({std::move(other)}, context));
  EXPECT_NE(a->id(), b->id());
  EXPECT_TRUE(a->equals(*b));
  // Checked both ways because equality has to be symmetric.
  EXPECT_TRUE(b->equals(*a));

  // An empty related address is still a related address.
  const auto empty_related = srflx("203.0.113.7", 40000, "", 0);
  EXPECT_TRUE(empty_related->equals(*srflx("203.0.113.7", 40000, "", 0)));
  // From here each comparison departs from empty_related in one respect: related address, related
  // port, port, then transport.
  EXPECT_FALSE(empty_related->equals(*srflx("203.0.113.7", 40000, "10.0.0.2", 0)));
  EXPECT_FALSE(empty_related->equals(*srflx("203.0.113.7", 40000, "", 1)));
  EXPECT_FALSE(empty_related->equals(*srflx("203.0.113.7", 40001, "", 0)));
  EXPECT_FALSE(empty_related->equals(*srflx("203.0.113.7", 40000, "", 0, "tcp")));
  EXPECT_FALSE(host("udp", "203.0.113.7", 40000)->equals(*prflx("203.0.113.7", 40000)));
  // Only the TCP direction differs, and that is enough to make two candidates unequal.
  EXPECT_FALSE(host("tcp", "192.0.2.1", 9, 1, TcpType::Active)
                   ->equals(*host("tcp", "192.0.2.1", 9, 1, TcpType::Passive)));
}

TEST_F(CandidateTest, DisplayNamesNetworkTypeAddressAndRelatedAddress) {
  EXPECT_EQ(host("udp", "192.168.1.10", 5000)->display(), "udp4 host 192.168.1.10:5000");
  // The related part appears even when its address is empty, which leaves a bare ":0".
  EXPECT_EQ(srflx("203.0.113.7", 40000, "", 0)->display(),
            "udp4 srflx 203.0.113.7:40000 related :0");
  // Brackets are added for display only; the stored address stays "::1", and a bracketed address
  // is refused on input.
  EXPECT_EQ(host("udp", "::1", 5000)->display(), "udp6 host [::1]:5000");
  EXPECT_EQ(relay("198.51.100.9", 3478)->display(),
            "udp4 relay 198.51.100.9:3478 related 10.0.0.1:5000");
  EXPECT_EQ(srflx("2001:db8::7", 1, "fe80::2", 2)->display(),
            "udp6 srflx [2001:db8::7]:1 related [fe80::2]:2");
  // Formatting through fmt must give the same text as display().
  EXPECT_EQ(fmt::format("{}", *host("udp", "192.168.1.10", 5000)), "udp4 host 192.168.1.10:5000");
}

TEST_F(CandidateTest, ConstructionDerivesTheNetworkTypeOrRefuses) {
  struct Case {
    const char* network;
    const char* address;
    std::optional<NetworkType> type;  // nothing: ErrDetermineNetworkType
  };
  const Case cases[] = {
      {"UDP", "2001:db8::1", NetworkType::Udp6}, {"udp4", "2001:db8::1", NetworkType::Udp6},
      {"udp6", "192.0.2.1", NetworkType::Udp4},  {"Tcpx", "192.0.2.1", NetworkType::Tcp4},
      {"tcp", "::1", NetworkType::Tcp6},         {"ud", "192.0.2.1", std::nullopt},
      {"", "192.0.2.1", std::nullopt},           {"sctp", "192.0.2.1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.network) + " " + c.address);
    const auto made = new_host_candidate({params(c.network, c.address, 1)}, context);
    const auto reflexive =
        new_server_reflexive_candidate({params(c.network, c.address, 1), "", 0}, context);
    if (c.type) {
      ASSERT_TRUE(made && reflexive);
      EXPECT_EQ((*made)->network_type(), *c.type);
      EXPECT_EQ((*reflexive)->network_type(), *c.type);
    } else {
      // The "or" makes the check fail if either constructor accepts the input, and it guards the
      // error() calls below.
      ASSERT_FALSE(made || reflexive);
      EXPECT_EQ(made.error().variant(), IceErrorCode::ErrDetermineNetworkType);
      EXPECT_EQ(reflexive.error().variant(), IceErrorCode::ErrDetermineNetworkType);
    }
  }

  // A host reports an address it cannot parse as ParseIp with the parser's message, whereas the
  // reflexive and relay cases below report ErrAddressParseFailed.
  const auto bracketed = new_host_candidate({params("udp", "[::1]", 1)}, context);
  ASSERT_FALSE(bracketed);
  EXPECT_EQ(bracketed.error().variant(), IceErrorCode::ParseIp);
  EXPECT_EQ(bracketed.error().message(), "parse addr: invalid IP address syntax");

  const auto named =
      new_server_reflexive_candidate({params("udp", "stun.example.org", 1), "", 0}, context);
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().variant(), IceErrorCode::ErrAddressParseFailed);
  // Only host candidates may carry a ".local" name; a relay must have a literal address.
  const auto named_relay =
      new_relay_candidate({params("udp", "peer.local", 1), "", 0, nullptr}, context);
  ASSERT_FALSE(named_relay);
  EXPECT_EQ(named_relay.error().variant(), IceErrorCode::ErrAddressParseFailed);
}

TEST_F(CandidateTest, MulticastDnsHostStaysUnresolvedUntilAnAddressIsSet) {
  const auto local = host("tcp", "abc.local", 5000);
  EXPECT_EQ(local->network_type(), NetworkType::Udp4);
  EXPECT_EQ(local->socket_address(), (SocketAddr{boost::asio::ip::make_address("0.0.0.0"), 0}));

  ASSERT_TRUE(local->set_resolved_ip(boost::asio::ip::make_address("fe80::1%1")));
  // The type is derived again from the kept text "tcp" and the family of the new address, which
  // gives Tcp6; the port 5000 comes back into use at the same time.
  EXPECT_EQ(local->network_type(), NetworkType::Tcp6);
  // The resolved address carries no scope identifier.
  EXPECT_EQ(local->socket_address(), (SocketAddr{boost::asio::ip::make_address("fe80::1"), 5000}));
  EXPECT_EQ(local->address(), "abc.local");

  // A non-host candidate has no network text to derive a type from.
  const auto reflexive = srflx("203.0.113.7", 40000, "", 0);
  const auto refused = reflexive->set_resolved_ip(boost::asio::ip::make_address("192.0.2.9"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().variant(), IceErrorCode::ErrDetermineNetworkType);
  // A refused call must leave the earlier address in place.
  EXPECT_EQ(reflexive->socket_address(),
            (SocketAddr{boost::asio::ip::make_address("203.0.113.7"), 40000}));
}

TEST_F(CandidateTest, GeneratedIdsAndComponentUpdates) {
  const auto candidate = host("udp", "192.0.2.1", 1);
  EXPECT_TRUE(candidate->id().starts_with("candidate:"));
  // The prefix "candidate:" has 10 characters and 32 generated ones follow.
  EXPECT_EQ(candidate->id().size(), 42u);
  EXPECT_NE(candidate->id(), host("udp", "192.0.2.1", 1)->id());
  candidate->set_component(2);
  EXPECT_EQ(candidate->component(), 2);
  // The priority follows the new component: 2130706431 for component 1 becomes one less.
  EXPECT_EQ(candidate->priority(), 2130706430u);
}

TEST_F(CandidateTest, SeenTimesAreReadOnTheMonotonicClock) {
  const auto candidate = host("udp", "192.0.2.1", 1);
  // Zero is the value for "not yet", kept separately for each direction.
  EXPECT_EQ(candidate->last_sent(), 0);
  EXPECT_EQ(candidate->last_received(), 0);
  // True marks an outgoing packet and false an incoming one; each call may touch only its own
  // time.
  candidate->mark_seen(true);
  const std::int64_t sent = clock.now();
  EXPECT_EQ(candidate->last_sent(), sent);
  EXPECT_EQ(candidate->last_received(), 0);
  clock.advance(3s);
  candidate->mark_seen(false);
  // Times are counted in nanoseconds, so three seconds add 3000000000.
  EXPECT_EQ(candidate->last_received(), sent + std::chrono::nanoseconds(3s).count());
  EXPECT_EQ(candidate->last_sent(), sent);
}

TEST(CandidateTypes, TextsAndDefaults) {
  EXPECT_EQ(transport_text(NetworkType::Udp6), "udp");
  EXPECT_EQ(transport_text(NetworkType::Tcp4), "tcp");
  EXPECT_EQ(transport_text(NetworkType::Unspecified), "Unspecified");
  // A value outside the enumeration must still give a text. It is lower case here, unlike what
  // transport_text gives for Unspecified.
  EXPECT_EQ(network_type_text(static_cast<NetworkType>(9)), "unspecified");
  EXPECT_EQ(candidate_type_text(CandidateType::Unspecified), "Unknown candidate type");
  EXPECT_EQ(tcp_type_from_text("so"), TcpType::SimultaneousOpen);
  // Matching is case-sensitive, and an unknown word gives Unspecified rather than an error.
  EXPECT_EQ(tcp_type_from_text("Active"), TcpType::Unspecified);
  EXPECT_EQ(default_network_types(), (std::vector{NetworkType::Udp4, NetworkType::Udp6}));
  // Peer-reflexive is absent because such candidates are discovered during connectivity checks,
  // not gathered.
  EXPECT_EQ(
      default_candidate_types(),
      (std::vector{CandidateType::Host, CandidateType::ServerReflexive, CandidateType::Relay}));
}

}  // namespace
}  // namespace zb::ice
