// The signalling socket's address from the server origin: the scheme turned into its socket
// scheme, the path ended in "/v2/ws", and the refusals with their texts.

#include "webrtc_call/signalling_url.hpp"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

namespace zb::call {
namespace {

// Runs signalling_socket_url over a table of origins and compares either the address or the error
// text, as ok selects. Where the refusal comes from the URL parser, the expected text is taken
// from Boost.URL at run time, so the table does not depend on the library's wording.
struct UrlCase {
  std::string origin;
  std::string expected;  // the address, or the error text
  bool ok = true;
};

TEST(SignallingSocketUrl, DerivesTheSocketAddressFromTheOrigin) {
  // A port goes only when it is the default of its own scheme: 443 is dropped under https but kept
  // under http. The port is read as a number, so 08443 becomes 8443. Slashes at the end of the
  // path, the query and the fragment are removed before the suffix is added.
  const std::vector<UrlCase> cases = {
      {"https://chat.example", "wss://chat.example/v2/ws"},
      {"http://localhost:8080", "ws://localhost:8080/v2/ws"},
      {"https://h.example/api///?q=1#f", "wss://h.example/api/v2/ws"},
      {"https://h.example/api/", "wss://h.example/api/v2/ws"},
      {"https://h.example:443/x/", "wss://h.example/x/v2/ws"},
      {"http://h.example:80", "ws://h.example/v2/ws"},
      {"http://h.example:443", "ws://h.example:443/v2/ws"},
      {"https://h.example:08443", "wss://h.example:8443/v2/ws"},
      {"https://h.example:/", "wss://h.example/v2/ws"},
      {"HTTPS://H.Example", "wss://h.example/v2/ws"},
      {"https://user@h.example/", "wss://user@h.example/v2/ws"},
      {"https://127.0.0.1:9443", "wss://127.0.0.1:9443/v2/ws"},
      {"https://[::1]:9443/", "wss://[::1]:9443/v2/ws"},
      {"https://[FE80::AB]", "wss://[fe80::ab]/v2/ws"},
      {"ftp://h.example", std::string(kUnsupportedCallServer), false},
      {"wss://h.example", std::string(kUnsupportedCallServer), false},
      {"https:h.example", std::string(kMalformedServerAddress), false},
      {"https://h.example:65536", std::string(kMalformedServerAddress), false},
      {"h.example", boost::urls::parse_uri("h.example").error().message(), false},
      {"", boost::urls::parse_uri("").error().message(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    const auto url = signalling_socket_url(c.origin);
    if (c.ok) {
      ASSERT_TRUE(url) << url.error().to_string();
      EXPECT_EQ(*url, c.expected);
    } else {
      ASSERT_FALSE(url) << *url;
      EXPECT_EQ(url.error().to_string(), c.expected);
      // An error without a text would match an empty expectation, so a refusal has to say
      // something.
      EXPECT_FALSE(c.expected.empty());
    }
  }
}

}  // namespace
}  // namespace zb::call
