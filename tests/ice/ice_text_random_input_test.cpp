// Seeded random inputs for the readers of the peer's candidate texts and of server URLs:
// mutated texts must never crash or read past their end (the sanitizer build checks), and what
// is accepted must be written back in a form that reads to the same value. ZB_FUZZ_ITERATIONS
// raises the count for long runs.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

#include "ice_input.hpp"
#include "support/random_input.hpp"

namespace zb::ice {
namespace {

constexpr std::string_view kIceTextSeeds[] = {
    "698316492 1 udp 2130706431 192.168.1.10 5000 typ host",
    "4 1 UDP 0 192.0.2.1 9\ttyp  srflx raddr 10.0.0.2 x 7 generation 0",
    "1 1 tcp 2124414975 2001:db8::1 9 typ host tcptype passive",
    "7 2 udp 16777214 198.51.100.9 3478 typ relay raddr 192.0.2.4 rport 50000",
    "1 1 udp 1862270975 ::ffff:10.0.0.1 1 typ prflx raddr fe80::1 rport 2",
    "1 1 udp 2130706431 abc.local 5000 typ host",
    "turn:1.2.3.4:3479?transport=tcp",
    "stun:[::1]:3478",
    "turns:turn.example.org?%74ransport=udp",
    "stuns:user@h:5349",
};
// Separators and words of both forms, digits and the bytes of white space.
constexpr std::string_view kIceTextSignificant =
    "0123456789 \t:.[]?&=%+@/#typ raddrportcptransudtunsl\xc2\xa0\xe3\x80";

TEST(IceParserRandomInput, SavedIceTextsKeepTheirProperties) {
  for (const std::string_view seed : kIceTextSeeds) {
    const auto violation =
        zb::fuzz::check_ice_input(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size());
    EXPECT_FALSE(violation.has_value()) << seed << ": " << *violation;
  }
}

TEST(IceParserRandomInput, MutatedIceTextsAreHandledSafely) {
  std::mt19937_64 rng(0x1CE7E47);
  for (std::size_t i = 0; i < zb::test::iterations(20'000); ++i) {
    const std::string_view seed = kIceTextSeeds[i % std::size(kIceTextSeeds)];
    const std::string input = zb::test::mutate(std::string(seed), rng, kIceTextSignificant, 4);
    const auto copy = zb::test::exact_copy(input);
    const auto violation = zb::fuzz::check_ice_input(copy.get(), input.size());
    ASSERT_FALSE(violation.has_value()) << *violation << "\ninput: " << input;
  }
}

}  // namespace
}  // namespace zb::ice
