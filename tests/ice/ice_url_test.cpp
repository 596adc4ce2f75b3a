/*
 * Checks the reader of STUN and TURN server URLs from both sides. Accepted texts are compared
 * field by field and then in their written form, which spells out defaults that the input left
 * out. Refused texts are compared by error code and message, and several of them break more than
 * one rule, so the table also fixes the order in which the rules are applied.
 */
#include "url/ice_url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zb::ice {
namespace {

// One accepted text with the parts it must yield. `display` is the normal form, which may differ
// from `text`: "STUN:h" comes back as "stun:h:3478".
struct Accepted {
  const char* text;
  IceUrlScheme scheme;
  const char* host;
  // Without a port, or with nothing after the colon, this is 3478 for stun and turn and 5349 for
  // stuns and turns. A written 0 is kept as 0 and not replaced by the default.
  std::uint16_t port;
  // Without a transport in the query this is UDP for stun and turn and TCP for stuns and turns.
  // Thus "turns:h" gives TCP, while "turns:h?transport=udp" overrides it.
  IceUrlProto proto;
  // The port is always written, the transport only for turn and turns. An IPv6 host is stored
  // without brackets and gets them back here, so "stun:[::1]" becomes "stun:[::1]:3478".
  const char* display;
};

TEST(IceUrl, ParsesServerUrls) {
  const Accepted cases[] = {
      {"stun:stun.example.org", IceUrlScheme::Stun, "stun.example.org", 3478, IceUrlProto::Udp,
       "stun:stun.example.org:3478"},
      {"stuns:h", IceUrlScheme::Stuns, "h", 5349, IceUrlProto::Tcp, "stuns:h:5349"},
      {"turns:h", IceUrlScheme::Turns, "h", 5349, IceUrlProto::Tcp, "turns:h:5349?transport=tcp"},
      {"turns:h?transport=udp", IceUrlScheme::Turns, "h", 5349, IceUrlProto::Udp,
       "turns:h:5349?transport=udp"},
      {"turn:1.2.3.4:3479?transport=tcp", IceUrlScheme::Turn, "1.2.3.4", 3479, IceUrlProto::Tcp,
       "turn:1.2.3.4:3479?transport=tcp"},
      {"turn:1.2.3.4", IceUrlScheme::Turn, "1.2.3.4", 3478, IceUrlProto::Udp,
       "turn:1.2.3.4:3478?transport=udp"},
      {"STUN:h", IceUrlScheme::Stun, "h", 3478, IceUrlProto::Udp, "stun:h:3478"},
      {"TuRn:h?transport=udp", IceUrlScheme::Turn, "h", 3478, IceUrlProto::Udp,
       "turn:h:3478?transport=udp"},
      {"turn:h?%74ransport=udp", IceUrlScheme::Turn, "h", 3478, IceUrlProto::Udp,
       "turn:h:3478?transport=udp"},
      {"turn:h?transport=%74cp", IceUrlScheme::Turn, "h", 3478, IceUrlProto::Tcp,
       "turn:h:3478?transport=tcp"},
      {"stun:[::1]", IceUrlScheme::Stun, "::1", 3478, IceUrlProto::Udp, "stun:[::1]:3478"},
      {"stun:[::1]:1", IceUrlScheme::Stun, "::1", 1, IceUrlProto::Udp, "stun:[::1]:1"},
      {"turn:[2001:db8:1:2:3:4:5:6]", IceUrlScheme::Turn, "2001:db8:1:2:3:4:5:6", 3478,
       IceUrlProto::Udp, "turn:[2001:db8:1:2:3:4:5:6]:3478?transport=udp"},
      {"stun:h:", IceUrlScheme::Stun, "h", 3478, IceUrlProto::Udp, "stun:h:3478"},
      {"stun:h:0", IceUrlScheme::Stun, "h", 0, IceUrlProto::Udp, "stun:h:0"},
      {"stun:h:65535", IceUrlScheme::Stun, "h", 65535, IceUrlProto::Udp, "stun:h:65535"},
      // An empty query has no pairs, also when a fragment follows it.
      {"stun:h?", IceUrlScheme::Stun, "h", 3478, IceUrlProto::Udp, "stun:h:3478"},
      {"turns:h?#x", IceUrlScheme::Turns, "h", 5349, IceUrlProto::Tcp,
       "turns:h:5349?transport=tcp"},
      {"turn:h?&&transport=tcp&", IceUrlScheme::Turn, "h", 3478, IceUrlProto::Tcp,
       "turn:h:3478?transport=tcp"},
      // Credentials written into the URL are not used.
      {"turn:user:secret@h", IceUrlScheme::Turn, "h", 3478, IceUrlProto::Udp,
       "turn:h:3478?transport=udp"},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.text);
    const auto url = parse_ice_url(c.text);
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->proto, c.proto);
    // Empty for every row, including the one with "user:secret@" in its text: the parser leaves
    // the credentials for the caller to fill in.
    EXPECT_EQ(url->username, "");
    EXPECT_EQ(url->password, "");
    EXPECT_EQ(url->display(), c.display);
    // Formatting with fmt must give the same text as `display()`, since log lines and messages may
    // use either.
    EXPECT_EQ(fmt::format("{}", *url), c.display);
  }
}

// A text with two faults shows which check comes first. "turn:h?a=//b" has a bad query but reports
// an invalid URL, so the slashes are looked for before the query. "http:h?a=b&c=d" reports the
// scheme, so that too is checked before the query's pairs.
TEST(IceUrl, RefusesInTheOrderOfItsChecks) {
  struct Refused {
    const char* text;
    // ParseUrl stands for faults in the URL's syntax, such as a port of 70000 or an unclosed
    // bracket. The other codes are for texts that can be split into parts but break a rule for
    // server URLs.
    IceErrorCode code;
    const char* message;
  };
  const Refused cases[] = {
      {"turn:h?transport=TCP", IceErrorCode::ErrProtoType, "invalid transport protocol type"},
      {"turn:h?transport=", IceErrorCode::ErrProtoType, "invalid transport protocol type"},
      {"turn:h?transport=udp&x=1", IceErrorCode::ErrInvalidQuery, "invalid query"},
      {"turn:h?proto=udp", IceErrorCode::ErrInvalidQuery, "invalid query"},
      {"turn:h?Transport=udp", IceErrorCode::ErrInvalidQuery, "invalid query"},
      {"stun:h?transport=udp", IceErrorCode::ErrStunQuery, "queries not supported in stun address"},
      {"stuns:h?x", IceErrorCode::ErrStunQuery, "queries not supported in stun address"},
      {"stun://h", IceErrorCode::ErrInvalidUrl, "invalid url"},
      {"turn:h?a=//b", IceErrorCode::ErrInvalidUrl, "invalid url"},
      {"stunh", IceErrorCode::ErrSchemeType, "unknown scheme type"},
      {"http:h:80", IceErrorCode::ErrSchemeType, "unknown scheme type"},
      {"http:h?a=b&c=d", IceErrorCode::ErrSchemeType, "unknown scheme type"},
      {"stun:h:70000", IceErrorCode::ParseUrl, "invalid port number"},
      {"stun:h:99999999999999999999", IceErrorCode::ParseUrl, "invalid port number"},
      {"stun:h:3x", IceErrorCode::ParseUrl, "invalid port number"},
      {"stun::3478", IceErrorCode::ParseUrl, "empty host"},
      {"stun:[::1", IceErrorCode::ParseUrl, "invalid IPv6 address"},
      {"stun:[1.2.3.4]", IceErrorCode::ParseUrl, "invalid IPv6 address"},
      {"stun:h h", IceErrorCode::ParseUrl, "invalid character"},
      {"1stun:h", IceErrorCode::ParseUrl, "relative URL without a base"},
      {"stun:", IceErrorCode::ErrHost, "invalid hostname"},
      // An unknown scheme without a host fails on the host first.
      {"http:", IceErrorCode::ErrHost, "invalid hostname"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.text);
    const auto url = parse_ice_url(c.text);
    // If a text is accepted by mistake, the failure shows what it was read as.
    ASSERT_FALSE(url) << url->display();
    EXPECT_EQ(url.error().variant(), c.code);
    // The message is compared too, because the ParseUrl rows share one code and differ only in
    // their words.
    EXPECT_EQ(url.error().message(), c.message);
  }
}

}  // namespace
}  // namespace zb::ice
