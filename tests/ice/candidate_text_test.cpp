/*
 * Checks the text form of a candidate in both directions. Marshalling writes foundation,
 * component, transport, priority, address, port and type, then a related address or a TCP type
 * where there is one. Unmarshalling splits on white space and reads tokens by position, then
 * builds the candidate through the same rules as direct construction, so its refusals mix parsing
 * and construction errors. The two directions do not mirror each other fully: a reflexive
 * candidate with an empty related address can be written but not read back.
 */
#include "candidate/candidate_text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "candidate_test_support.hpp"

namespace zb::ice {
namespace {

using test::value_of;

// Both helpers parse with the fixture's context: parse is for text that must be accepted and
// throws otherwise, refusal is for text that must not be.
class CandidateTextTest : public ::testing::Test, protected test::CandidateFixture {
 protected:
  std::shared_ptr<Candidate> parse(std::string_view text) {
    return value_of(unmarshal_candidate(text, context));
  }
  std::string refusal(std::string_view text) {
    const auto result = unmarshal_candidate(text, context);
    // "accepted" matches none of the expected messages, so text taken by mistake shows up as an
    // ordinary mismatch, and error() is not called on a success.
    return result ? "accepted" : result.error().message();
  }
};

TEST_F(CandidateTextTest, MarshalWritesTheAttributeFields) {
  const auto host = value_of(new_host_candidate({params("udp", "192.168.1.10", 5000)}, context));
  // The priority is the computed one, 2130706431 for a UDP host of component 1.
  EXPECT_EQ(host->marshal(), "698316492 1 udp 2130706431 192.168.1.10 5000 typ host");

  const auto reflexive = value_of(
      new_server_reflexive_candidate({params("UDP", "203.0.113.7", 40000), "", 0}, context));
  // "UDP" is written as "udp" and gives the same foundation as lower-case input would. The empty
  // related address leaves two spaces after "raddr".
  EXPECT_EQ(reflexive->marshal(),
            "3993743021 1 udp 1694498815 203.0.113.7 40000 typ srflx raddr  rport 0");

  const auto tcp =
      value_of(new_host_candidate({params("tcp", "::1", 9), TcpType::Passive}, context));
  // The IPv6 address is written without brackets, since the reader refuses them. The tcptype pair
  // comes last.
  EXPECT_EQ(tcp->marshal(), tcp->foundation() + " 1 tcp 2124414975 ::1 9 typ host tcptype passive");
}

TEST_F(CandidateTextTest, MarshalThenUnmarshalGivesAnEqualCandidate) {
  // Covers each type, both transports, an unresolved name and a component other than 1. The
  // reflexive and relay entries all have a non-empty related address, because an empty one would
  // not survive the split.
  std::vector<std::shared_ptr<Candidate>> candidates{
      value_of(new_host_candidate({params("udp", "192.168.1.10", 5000)}, context)),
      value_of(new_host_candidate({params("tcp", "2001:db8::1", 9), TcpType::Active}, context)),
      value_of(new_host_candidate({params("udp", "abc.local", 5000)}, context)),
      value_of(new_server_reflexive_candidate({params("udp", "203.0.113.7", 40000), "10.0.0.3", 0},
                                              context)),
      value_of(new_peer_reflexive_candidate({params("udp", "203.0.113.8", 40001, 2), "10.0.0.2", 7},
                                            context)),
      value_of(new_relay_candidate(
          {params("udp", "198.51.100.9", 3478), "192.0.2.4", 50000, nullptr}, context)),
  };
  for (const auto& candidate : candidates) {
    SCOPED_TRACE(candidate->marshal());
    const auto back = parse(candidate->marshal());
    // Equality leaves out foundation, priority and component, so these are compared one by one
    // below.
    EXPECT_TRUE(back->equals(*candidate));
    EXPECT_EQ(back->foundation(), candidate->foundation());
    EXPECT_EQ(back->priority(), candidate->priority());
    EXPECT_EQ(back->component(), candidate->component());
    EXPECT_EQ(back->marshal(), candidate->marshal());
    // The text carries neither a socket nor an id: the connection is null and the id is newly
    // generated.
    EXPECT_EQ(back->conn(), nullptr);
    EXPECT_TRUE(back->id().starts_with("candidate:"));
  }
}

TEST_F(CandidateTextTest, UnmarshalReadsTheFixedLayoutAndOneExtension) {
  // Counting from 0, token 7 is the type and token 8 "raddr", followed by the address, a word and
  // the port. The word before the port is not checked, so "x" serves as well as "rport", and what
  // follows the group is ignored. The tab and the double space separate like single spaces.
  const auto reflexive = parse("4 1 UDP 0 192.0.2.1 9\ttyp  srflx raddr 10.0.0.2 x 7 generation 0");
  EXPECT_EQ(reflexive->candidate_type(), CandidateType::ServerReflexive);
  EXPECT_EQ(reflexive->network_type(), NetworkType::Udp4);
  EXPECT_EQ(reflexive->socket_address(),
            (SocketAddr{boost::asio::ip::make_address("192.0.2.1"), 9}));
  EXPECT_EQ(reflexive->related_address(), (RelatedAddress{"10.0.0.2", 7}));
  EXPECT_EQ(reflexive->priority(), 1694498815u);  // 0 is computed locally
  EXPECT_EQ(reflexive->foundation(), "4");
  // Writing it again gives the normal form: lower-case transport, the computed priority, "rport"
  // in place of "x", and no trailing "generation 0".
  EXPECT_EQ(reflexive->marshal(),
            "4 1 udp 1694498815 192.0.2.1 9 typ srflx raddr 10.0.0.2 rport 7");

  // Any word stands in for "typ"; any Unicode white space separates.
  const auto host = parse("\u00a0 1 2 tcp 7 192.0.2.1 9 anything host tcptype active\r\n");
  EXPECT_EQ(host->tcp_type(), TcpType::Active);
  EXPECT_EQ(host->network_type(), NetworkType::Tcp4);
  EXPECT_EQ(host->component(), 2);
  EXPECT_EQ(host->priority(), 7u);
  // An unknown direction is tolerated, while a "tcptype" with no word after it is refused.
  EXPECT_EQ(parse("1 1 tcp 7 192.0.2.1 9 typ host tcptype sideways")->tcp_type(),
            TcpType::Unspecified);

  // Only token 8 is examined: a tcptype behind a raddr group is not read, and a host drops a
  // related address.
  const auto grouped = parse("1 1 tcp 7 192.0.2.1 9 typ host raddr 10.0.0.2 rport 7 tcptype so");
  EXPECT_EQ(grouped->tcp_type(), TcpType::Unspecified);
  EXPECT_EQ(grouped->related_address(), std::nullopt);
  EXPECT_EQ(parse("1 1 udp 7 192.0.2.1 9 typ host generation 0")->related_address(), std::nullopt);

  // A ".local" host stays unresolved on udp4 whatever the transport says.
  const auto named = parse("1 1 tcp 7 abc.local 9 typ host");
  EXPECT_EQ(named->network_type(), NetworkType::Udp4);
  // The port 9 from the text does not show in the socket address until the name is resolved.
  EXPECT_EQ(named->socket_address().port, 0);

  // Without a raddr group a reflexive candidate has an empty related address.
  EXPECT_EQ(parse("1 1 udp 7 192.0.2.1 9 typ relay")->related_address(), (RelatedAddress{"", 0}));
}

TEST_F(CandidateTextTest, UnmarshalRefusals) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The bounds are those of the unsigned types: 65535 for component and port, 4294967295 for
  // priority. A minus sign counts as an invalid digit, not as a range error. At least eight tokens
  // are needed, and the type must be in lower case, although the transport need not be.
  const Case cases[] = {
      {"1 1 udp 7 192.0.2.1 9 typ", "attribute not long enough to be ICE candidate (7)"},
      {"  \t ", "attribute not long enough to be ICE candidate (0)"},
      {"1 70000 udp 7 192.0.2.1 9 typ host", "parse int: number too large to fit in target type"},
      {"1 -1 udp 7 192.0.2.1 x typ host", "parse int: invalid digit found in string"},
      {"1 + udp 7 192.0.2.1 9 typ host", "parse int: invalid digit found in string"},
      {"1 1 udp 4294967296 192.0.2.1 9 typ host",
       "parse int: number too large to fit in target type"},
      {"1 1 udp 7 192.0.2.1 65536 typ host", "parse int: number too large to fit in target type"},
      {"1 1 udp 7 192.0.2.1 9 typ HOST", "unknown candidate type (HOST)"},
      {"1 1 udp 7 192.0.2.1 9 typ srflx raddr 10.0.0.2 rport",
       "could not parse related addresses: incorrect length"},
      {"1 1 udp 7 192.0.2.1 9 typ srflx raddr 10.0.0.2 rport -7",
       "parse int: invalid digit found in string"},
      {"1 1 tcp 7 192.0.2.1 9 typ host tcptype", "could not parse type: incorrect length"},
      // What a reflexive candidate with an empty related address is written as: its empty
      // token vanishes in the split.
      {"1 1 udp 7 192.0.2.1 9 typ srflx raddr  rport 0",
       "could not parse related addresses: incorrect length"},
      {"1 1 udp 7 stun.example.org 9 typ srflx", "failed to parse address"},
      {"1 1 udp 7 [::1] 9 typ host", "parse addr: invalid IP address syntax"},
      {"1 1 sctp 7 192.0.2.1 9 typ host", "unable to determine networkType"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.text), c.message) << c.text;

  // The table compares messages only, so the error codes are checked here: a number that does not
  // parse has its own code, an unknown type falls under Other.
  const auto too_big = unmarshal_candidate("1 70000 udp 7 192.0.2.1 9 typ host", context);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().variant(), IceErrorCode::ParseInt);
  const auto unknown = unmarshal_candidate("1 1 udp 7 192.0.2.1 9 typ HOST", context);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().variant(), IceErrorCode::Other);
}

}  // namespace
}  // namespace zb::ice
