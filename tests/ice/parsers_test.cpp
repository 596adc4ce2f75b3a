/*
 * Checks the strict text parsers and the checksums against tables of fixed inputs. Accepted text
 * is compared by its value or by the form it is written back in, and refused text by the exact
 * error message, so both the accepted grammar and the wording are pinned down. Integers, IP
 * literals, socket addresses, white space splitting and the two CRC functions are tested
 * independently and share no state.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/crc.hpp"
#include "util/decimal.hpp"
#include "util/ip_literal.hpp"
#include "util/unicode_split.hpp"

namespace zb::ice {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kInvalidDigit = "invalid digit found in string";
constexpr std::string_view kTooLarge = "number too large to fit in target type";
constexpr std::string_view kEmpty = "cannot parse integer from empty string";

// The value, or the error's text.
template <class T>
std::string outcome(const std::expected<T, IntParseError>& parsed) {
  return parsed ? std::to_string(*parsed) : std::string(parsed.error().message());
}

// Both widths parse the same text, and the rows sit at their edges: 65535 is the last value for 16
// bits and 4294967295 for 32. A lone plus is an invalid digit, not an empty string, and leading
// zeros are allowed.
TEST(UnsignedDecimal, AcceptsOnePlusAndDigitsAndNamesEachFault) {
  const struct {
    std::string_view text;
    std::string_view u16;
    std::string_view u32;
  } cases[] = {
      {"0", "0", "0"},
      {"+5", "5", "5"},
      {"00042", "42", "42"},
      {"65535", "65535", "65535"},
      {"65536", kTooLarge, "65536"},
      {"70000", kTooLarge, "70000"},
      {"4294967295", kTooLarge, "4294967295"},
      {"4294967296", kTooLarge, kTooLarge},
      {"", kEmpty, kEmpty},
      {"+", kInvalidDigit, kInvalidDigit},
      {"-1", kInvalidDigit, kInvalidDigit},
      {"1a", kInvalidDigit, kInvalidDigit},
      {"++1", kInvalidDigit, kInvalidDigit},
      {" 1", kInvalidDigit, kInvalidDigit},
      {"1 ", kInvalidDigit, kInvalidDigit},
      {"\xd9\xa1", kInvalidDigit, kInvalidDigit},  // ARABIC-INDIC DIGIT ONE
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome(parse_u16(c.text)), c.u16);
    EXPECT_EQ(outcome(parse_u32(c.text)), c.u32);
  }
}

TEST(IpLiteral, ParsesDottedIpv4AndTextualIpv6AndWritesRfc5952) {
  const struct {
    std::string_view text;
    std::string_view written;
  } cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"255.255.255.255", "255.255.255.255"},
      {"::1", "::1"},
      {"::", "::"},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1"},
      {"0:0:0:0:0:FFFF:7F00:1", "::ffff:127.0.0.1"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:0db8:0000:0001:0001:0001:0001:0001", "2001:db8:0:1:1:1:1:1"},
      {"fe80:0:0:0:0:0:0:0", "fe80::"},
      {"::1.2.3.4", "::102:304"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto ip = parse_ip(c.text);
    ASSERT_TRUE(ip);
    EXPECT_EQ(format_ip(*ip), c.written);
  }
  // The sv suffix matters for the last entry: it keeps the trailing null character in the view,
  // whereas a view made from a plain literal would end before it and be the valid ::1.
  for (const std::string_view refused :
       {"[::1]"sv, "fe80::1%eth0"sv, "1.2.3"sv, "1.2.3.4.5"sv, "01.2.3.4"sv, "256.1.1.1"sv,
        "1.2.3.4 "sv, " ::1"sv, ""sv, "::1::"sv, "1..2.3"sv, "localhost"sv, "12345::"sv,
        "::1\0"sv}) {
    SCOPED_TRACE(refused);
    const auto ip = parse_ip(refused);
    ASSERT_FALSE(ip);
    EXPECT_EQ(ip.error().message(), "invalid IP address syntax");
  }
}

TEST(SocketAddress, BracketsEveryIpv6LiteralBothWays) {
  const auto v6 = parse_socket_addr("[::1]:5");
  ASSERT_TRUE(v6);
  EXPECT_EQ(format_socket_addr(*v6), "[::1]:5");
  const auto v4 = parse_socket_addr("1.2.3.4:65535");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->port, 65535);
  EXPECT_EQ(format_socket_addr(*v4), "1.2.3.4:65535");
  EXPECT_EQ(format_socket_addr(SocketAddr{*parse_ip("2001:db8::7"), 3478}), "[2001:db8::7]:3478");
  // The port is stricter here than in the integer parsers, which accept "+5". Brackets are for
  // IPv6 alone, and "::1:5" without them is a complete address with no port.
  for (const std::string_view refused :
       {"::1:5", "[1.2.3.4]:5", "1.2.3.4", "1.2.3.4:", "1.2.3.4:+5", "1.2.3.4:65536", "[::1]",
        "[::1]:", "[fe80::1%eth0]:5", "host:5"}) {
    SCOPED_TRACE(refused);
    const auto address = parse_socket_addr(refused);
    ASSERT_FALSE(address);
    EXPECT_EQ(address.error().message(), "invalid socket address syntax");
  }
}

// Leading, trailing and adjacent white space yields no empty pieces. The lone byte 0xA0 must not
// split: it is white space only as the second byte of U+00A0, which is C2 A0 in UTF-8. Its literal
// is closed before the "c" because a hex escape would otherwise take in that letter as a further
// digit.
TEST(UnicodeSplit, SplitsOnTheWholeWhiteSpaceSet) {
  using Pieces = std::vector<std::string_view>;
  EXPECT_EQ(split_unicode_whitespace("a\u00a0b\u3000c\t d"), (Pieces{"a", "b", "c", "d"}));
  EXPECT_EQ(split_unicode_whitespace("\u2028 x\u0085y\u205f"), (Pieces{"x", "y"}));
  EXPECT_EQ(split_unicode_whitespace(" \u1680\u200a "), Pieces{});
  EXPECT_EQ(split_unicode_whitespace(""), Pieces{});
  // U+200B is not white space, nor is a malformed byte.
  EXPECT_EQ(split_unicode_whitespace("a\u200bb \xff\xa0" "c"),
            (Pieces{"a\u200bb", "\xff\xa0" "c"}));
}

// "123456789" is the customary check input for CRCs; the expected values are 0xE3069283 and
// 0xCBF43926. Empty input gives 0 because the all-ones start value and the final inversion cancel
// out.
TEST(Crc, CheckValuesOfBothPolynomials) {
  const std::string_view check = "123456789";
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(check.data()), check.size());
  EXPECT_EQ(crc32c(bytes), 3808858755u);
  EXPECT_EQ(crc32(bytes), 3421780262u);
  EXPECT_EQ(crc32c({}), 0u);
  EXPECT_EQ(crc32({}), 0u);
}

}  // namespace
}  // namespace zb::ice
