// Seeded random datagrams into the demultiplexer and the DTLS endpoint: mutated flights of a
// real handshake, in either role, never crash them (the sanitizer build checks the reads) and
// never yield SRTP secrets. ZB_FUZZ_ITERATIONS raises the count for long runs.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "dtls_input.hpp"
#include "secure_transport_support.hpp"
#include "support/random_input.hpp"

namespace zb::webrtc::test {
namespace {

class DtlsRandomInput : public SecureTransportTest {
 protected:
  // The flights of one real handshake: what the client sent, for an endpoint in the server
  // role, and what the server sent, for one in the client role.
  std::vector<std::string> seeds() {
    start_pair(DtlsRole::Client);
    EXPECT_TRUE(both_finished());
    return {zb::fuzz::encode_dtls_input(0, pipe_.first->sent()),
            zb::fuzz::encode_dtls_input(1, pipe_.second->sent()),
            zb::fuzz::encode_dtls_input(2, pipe_.first->sent()),
            zb::fuzz::encode_dtls_input(3, {rtp_packet(1, 7), rtcp_packet(7), Datagram(1600, 22)})};
  }

  static std::optional<std::string> check(const std::string& input) {
    const auto copy = zb::test::exact_copy(input);
    return zb::fuzz::check_dtls_input(copy.get(), input.size());
  }
};

TEST_F(DtlsRandomInput, RealFlightsKeepTheProperties) {
  for (const auto& seed : seeds()) {
    const auto violation = check(seed);
    EXPECT_FALSE(violation.has_value()) << *violation;
  }
}

TEST_F(DtlsRandomInput, MutatedFlightsAreHandledSafely) {
  const auto inputs = seeds();
  std::mt19937_64 rng(0xD7150);
  for (std::size_t i = 0; i < zb::test::iterations(1'500); ++i) {
    const std::string input =
        zb::test::mutate(inputs[i % inputs.size()], rng, zb::test::kAnyByte, 4);
    const auto violation = check(input);
    ASSERT_FALSE(violation.has_value()) << *violation << " (input " << i << ")";
  }
}

}  // namespace
}  // namespace zb::webrtc::test
