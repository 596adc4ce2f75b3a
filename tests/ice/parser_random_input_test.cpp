// Seeded random inputs for the strict parsers: mutated texts must never crash or read past
// their end (the sanitizer build checks), and whatever is accepted must be written back in a
// form that parses to the same value. ZB_FUZZ_ITERATIONS raises the count for long runs.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

#include "support/random_input.hpp"
#include "util/decimal.hpp"
#include "util/ip_literal.hpp"
#include "util/unicode_split.hpp"

namespace zb::ice {
namespace {

constexpr std::string_view kAddressSeeds[] = {
    "3478",        "+65535",           "4294967295",
    "1.2.3.4",     "::ffff:127.0.0.1", "2001:db8::1:0:0:1",
    "[fe80::1]:5", "10.0.0.1:50000",   "a\u00a0b\u3000c\t d",
};
// Digits, the separators of the address forms, hex letters and the bytes of white space.
constexpr std::string_view kAddressSignificant = "0123456789+-.:[]%abcdefABCDEF \t\xc2\xa0\xe3\x80";

TEST(IceParserRandomInput, MutatedTextsParseSafelyAndRoundTrip) {
  std::mt19937_64 rng(0x1CE);
  std::size_t accepted = 0;
  for (std::size_t i = 0; i < zb::test::iterations(20'000); ++i) {
    const std::string_view seed = kAddressSeeds[i % std::size(kAddressSeeds)];
    const std::string input = zb::test::mutate(std::string(seed), rng, kAddressSignificant, 3);
    const auto copy = zb::test::exact_copy(input);
    const std::string_view text(reinterpret_cast<const char*>(copy.get()), input.size());

    if (const auto value = parse_u32(text)) {
      ++accepted;
      ASSERT_EQ(parse_u32(std::to_string(*value)), *value) << input;
    }
    (void)parse_u16(text);
    if (const auto ip = parse_ip(text)) {
      ++accepted;
      ASSERT_EQ(parse_ip(format_ip(*ip)), *ip) << input;
    }
    if (const auto address = parse_socket_addr(text)) {
      ++accepted;
      ASSERT_EQ(parse_socket_addr(format_socket_addr(*address)), *address) << input;
    }
    std::size_t covered = 0;
    for (const std::string_view piece : split_unicode_whitespace(text)) {
      ASSERT_FALSE(piece.empty());
      ASSERT_GE(piece.data(), text.data());
      ASSERT_LE(piece.data() + piece.size(), text.data() + text.size());
      covered += piece.size();
    }
    ASSERT_LE(covered, text.size());
  }
  EXPECT_GT(accepted, 0u);
}

}  // namespace
}  // namespace zb::ice
