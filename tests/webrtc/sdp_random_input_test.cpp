// Seeded random inputs for the reader of the peer's session descriptions and for the
// offer/answer rules over what it accepts: mutated texts never crash or read past their end
// (the sanitizer build checks), bounds hold, and what is accepted writes back stably.
// ZB_FUZZ_ITERATIONS raises the count for long runs.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

#include "sdp_texts.hpp"
#include "support/random_input.hpp"
#include "webrtc_input.hpp"

namespace zb::webrtc {
namespace {

// The characters that steer the reader: line ends, the type letters, separators and digits.
constexpr std::string_view kSignificant = "\r\n=: /*-.vosctmab0123456789";

TEST(SdpRandomInput, SavedDescriptionsKeepTheirProperties) {
  for (const std::string_view seed : {test::kBaseOffer, test::kForeignOffer}) {
    const auto violation = zb::fuzz::check_webrtc_input(
        reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size());
    EXPECT_FALSE(violation.has_value()) << *violation;
  }
}

TEST(SdpRandomInput, MutatedDescriptionsAreHandledSafely) {
  std::mt19937_64 rng(0x5D9F00D);
  const std::string_view seeds[] = {test::kBaseOffer, test::kForeignOffer};
  for (std::size_t i = 0; i < zb::test::iterations(4'000); ++i) {
    const std::string input =
        zb::test::mutate(std::string(seeds[i % std::size(seeds)]), rng, kSignificant, 4);
    const auto copy = zb::test::exact_copy(input);
    const auto violation = zb::fuzz::check_webrtc_input(copy.get(), input.size());
    ASSERT_FALSE(violation.has_value()) << *violation << "\ninput: " << input;
  }
}

}  // namespace
}  // namespace zb::webrtc
