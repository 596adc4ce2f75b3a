/*
 * Runs the origin check over forms it must accept and forms it must refuse. An accepted origin
 * comes back unchanged, and a refusal carries the same error code whatever the reason, so the case
 * names are what tell failures apart.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "trust_test_support.hpp"
#include "zb/device_trust/origin.hpp"

namespace {

using trust_test::refusal;
using zb::device_trust::check_canonical_origin;
using zb::device_trust::DeviceTrustError;

// "https://" plus labels of "a"s to the exact total length.
std::string origin_of_length(std::size_t length) {
  std::string origin = "https://";
  // Each turn adds a label of at most 63 letters, with a dot before it except on the first. For
  // 255 the string grows 8, 71, 135, 199, 255. A length that leaves room for one byte, such as 72,
  // would end in a dot, so callers must not ask for it.
  while (origin.size() < length) {
    const std::size_t room = length - origin.size();
    const bool first = origin.size() == 8;
    // After the first label one byte of the room is kept for the dot.
    const std::size_t label = std::min<std::size_t>(first ? room : room - 1, 63);
    if (!first) origin += '.';
    origin += std::string(label, 'a');
  }
  return origin;
}

TEST(CanonicalOrigin, AcceptedForms) {
  const std::vector<std::string> accepted = {
      "https://example.org",
      "https://a",
      "https://chat.example.org",
      "https://xn--bcher-kva.example",  // the punycode form of an international name
      "https://my-server.example-1.org",
      "https://1.2.3.4",
      "https://127.0.0.1:8443",
      "https://example.org:1",
      "https://example.org:8443",
      "https://example.org:65535",
      "https://" + std::string(200, 'a') + ".org",  // no limit on a label's length
      origin_of_length(255),
  };
  for (const auto& origin : accepted) {
    const auto checked = check_canonical_origin(origin);
    ASSERT_TRUE(checked) << origin;
    // The result must equal the input: the check does not lower-case, trim or otherwise rewrite.
    EXPECT_EQ(*checked, origin);
  }
  // Confirms the helper's own length, since the limit is not tested if the string is shorter than
  // asked for.
  EXPECT_EQ(origin_of_length(255).size(), 255u);
}

TEST(CanonicalOrigin, RefusedForms) {
  // The 256-byte origin differs from the accepted 255-byte one by a single letter. The literal of
  // the UTF-8 host is split because the "c" of "cher" would otherwise be read as part of the hex
  // escape. Port 443 is refused since it is the https default and would spell the same origin
  // twice. The NUL case passes its length 20, as the string would otherwise end at the zero byte.
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"256 bytes", origin_of_length(256)},
      {"UTF-8 host", "https://b\xc3\xbc" "cher.example"},
      {"byte 0x80", "https://example.org\x80"},
      {"http scheme", "http://example.org"},
      {"upper-case scheme", "HTTPS://example.org"},
      {"no scheme", "example.org"},
      {"empty", ""},
      {"scheme only", "https://"},
      {"trailing slash", "https://example.org/"},
      {"upper-case host letter", "https://Example.org"},
      {"upper-case letter at the end", "https://example.orG"},
      {"path", "https://example.org/api"},
      {"query", "https://example.org?x=1"},
      {"fragment", "https://example.org#top"},
      {"user information", "https://user@example.org"},
      {"tab", "https://example\t.org"},
      {"line feed", "https://example.org\n"},
      {"vertical tab", "https://exa\vmple.org"},
      {"form feed", "https://exa\fmple.org"},
      {"carriage return", "https://exa\rmple.org"},
      {"space", "https://example .org"},
      {"leading dot", "https://.example.org"},
      {"trailing dot", "https://example.org."},
      {"empty label", "https://example..org"},
      {"label beginning with -", "https://-example.org"},
      {"label ending with -", "https://example-.org"},
      {"underscore", "https://my_server.org"},
      {"bracketed IPv6 literal", "https://[::1]"},
      {"bracketed IPv6 literal with port", "https://[::1]:8443"},
      {"two colons", "https://example.org:80:81"},
      {"empty host before the port", "https://:8443"},
      {"port 443", "https://example.org:443"},
      {"port 0", "https://example.org:0"},
      {"port 65536", "https://example.org:65536"},
      {"port with leading zero", "https://example.org:08443"},
      {"port with a sign", "https://example.org:+8443"},
      {"port with a letter", "https://example.org:84a3"},
      {"empty port", "https://example.org:"},
      {"NUL byte", std::string("https://exa\0mple.org", 20)},
  };
  for (const auto& [name, origin] : refused) {
    EXPECT_EQ(refusal(check_canonical_origin(origin)), DeviceTrustError::NonCanonicalOrigin) << name;
  }
}

}  // namespace
