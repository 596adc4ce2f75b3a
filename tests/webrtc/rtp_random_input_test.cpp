// Seeded random inputs for the RTP and RTCP parsers: mutated packets never crash, read past
// their end (the sanitizer build checks) or loop, and what is accepted writes back stably.
// ZB_FUZZ_ITERATIONS raises the count for long runs.

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "rtp/rtcp_packet.hpp"
#include "rtp/rtp_packet.hpp"
#include "rtp_input.hpp"
#include "support/random_input.hpp"

namespace zb::webrtc {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::vector<Bytes> seeds() {
  RtpPacket rtp;
  rtp.header.payload_type = 111;
  rtp.header.ssrc = 7;
  rtp.header.csrcs = {1, 2};
  rtp.header.set_extension(1, {0, 1});
  rtp.header.set_extension(5, {9, 9, 9});
  rtp.payload = Bytes(30, 0x42);
  rtp.padding = 3;
  auto two_byte = rtp;
  two_byte.header.extension_profile = kTwoByteExtensionProfile;

  const std::vector<std::optional<std::int64_t>> arrivals = {0, std::nullopt, 20'000, 45'000};
  const std::vector<RtcpPacket> compound = {
      SenderReport{1, 2, 3, 4, 5, {ReportBlock{9, 1, 2, 3, 4, 5, 6}}, {}},
      SourceDescription{{{1, {{kSdesCname, "cname"}}}}},
      GenericNack{1, 9, {{4, 1}}},
      make_transport_feedback(1, 9, 0, 100, arrivals),
      Remb{1, 3, 1000, {9}},
      Goodbye{{1}, "bye"}};
  return {*write_rtp(rtp), *write_rtp(two_byte), *write_rtcp_compound(compound)};
}

TEST(RtpRandomInput, SeedsKeepTheirProperties) {
  for (const auto& seed : seeds()) {
    const auto violation = zb::fuzz::check_rtp_input(seed.data(), seed.size());
    EXPECT_FALSE(violation.has_value()) << *violation;
  }
  ASSERT_TRUE(parse_rtp(seeds()[0]));
  ASSERT_TRUE(parse_rtcp(seeds()[2]));
}

TEST(RtpRandomInput, MutatedPacketsAreHandledSafely) {
  std::mt19937_64 rng(0x27F0A);
  const auto inputs = seeds();
  for (std::size_t i = 0; i < zb::test::iterations(20'000); ++i) {
    const Bytes input = zb::test::mutate(inputs[i % inputs.size()], rng, zb::test::kAnyByte, 4);
    const auto copy = zb::test::exact_copy(input);
    const auto violation = zb::fuzz::check_rtp_input(copy.get(), input.size());
    ASSERT_FALSE(violation.has_value()) << *violation;
  }
}

}  // namespace
}  // namespace zb::webrtc
