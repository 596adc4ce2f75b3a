// Seeded random inputs for every binary reader of the device-trust library: mutations of valid
// objects must never crash, read past their buffer (the sanitizer build checks that) or break
// the read-then-write property. ZB_FUZZ_ITERATIONS raises the count for long runs.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string_view>
#include <vector>

#include "link_fixture.hpp"
#include "support/random_input.hpp"
#include "transition_fixture.hpp"
#include "trust_input.hpp"
#include "zb/device_trust/link_messages.hpp"

namespace {

using namespace trust_test;
using namespace zb::device_trust;
using namespace std::string_view_literals;

Bytes as_bytes(const SecureBytes& bytes) { return Bytes(bytes.data(), bytes.data() + bytes.size()); }

std::vector<Bytes> seeds() {
  const ChainSample chain;
  const LinkTranscript t = sample_transcript();
  const Digest32 context = hand_transcript_hash(t);
  std::vector<Bytes> out = {
      hand_encoding(chain.genesis()),
      hand_encoding(chain.admit()),
      hand_encoding(chain.revoke()),
      hand_bundle(sample_bundle(chain.first_device, 0x10)),
      encode_issuer_hello({t.account_id, t.link_id, t.issuer_device_id, t.issuer_bundle_hash, t.sequence,
                           t.head_hash, t.revocation_epoch, t.origin_hash, t.expires_at_ms}),
      encode_target_hello({t.link_id, t.target_device_id, t.target_bundle_hash, t.origin_hash}),
  };
  const std::vector<LinkMessage> messages = {
      BootstrapCredentialMessage{Secret32(filled<32>(1)), 99},
      BootstrapAckMessage{filled<32>(2)},
      IssuerKeySetupMessage{filled<32>(3), filled<32>(4)},
      TargetKeySetupMessage{filled<32>(5), filled<32>(6)},
      KeySetupConfirmMessage{filled<32>(7), filled<32>(8), 9},
      LinkStatusMessage{1, 10, filled<32>(11), 12},
  };
  std::uint64_t sequence = 1;
  for (const LinkMessage& message : messages) {
    const Bytes payload = as_bytes(*encode_link_message(message, t.link_id, context));
    out.push_back(payload);
    out.push_back(as_bytes(*encode_transport_frame(payload[50], sequence++, payload)));
  }
  // Saved fuzz inputs of the binary readers.
  for (const auto& entry : std::filesystem::directory_iterator(ZB_TRUST_CORPUS_DIR)) {
    if (entry.path().extension() != ".bin") continue;
    std::ifstream file(entry.path(), std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  return out;
}

// Small integers and the fixed bytes of the layouts are likelier to reach deeper checks.
constexpr std::string_view kInteresting = "\x00\x01\x02\x03\x04\x05\x06\x07\x10\x14\x7f\x80\xff"sv;

TEST(RandomInput, TrustReadersSurviveMutatedObjects) {
  const std::size_t iterations = zb::test::iterations(300000);
  const auto corpus = seeds();
  for (const Bytes& seed : corpus) {
    const auto violation = zb::fuzz::check_trust_input(seed.data(), seed.size());
    ASSERT_FALSE(violation.has_value()) << *violation;
  }
  std::mt19937_64 rng(0x7e57ed25519);
  for (std::size_t i = 0; i < iterations; ++i) {
    const Bytes input = zb::test::mutate(corpus[i % corpus.size()], rng, kInteresting, 3);
    const auto buffer = zb::test::exact_copy(input);
    const auto violation = zb::fuzz::check_trust_input(buffer.get(), input.size());
    ASSERT_FALSE(violation.has_value()) << *violation << "\ninput: " << to_hex(input);
  }
}

}  // namespace
