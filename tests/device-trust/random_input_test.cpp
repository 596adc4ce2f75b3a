// Seeded random inputs for every binary reader of the device-trust library: mutations of valid
// objects must never crash, read past their buffer (the sanitizer build checks that) or break
// the read-then-write property. ZB_FUZZ_ITERATIONS raises the count for long runs.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <vector>

#include "link_fixture.hpp"
#include "transition_fixture.hpp"
#include "trust_input.hpp"
#include "zb/device_trust/link_messages.hpp"

namespace {

using namespace trust_test;
using namespace zb::device_trust;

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

Bytes mutate(Bytes bytes, std::mt19937_64& rng) {
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
  // Small integers and the fixed bytes of the layouts are likelier to reach deeper checks.
  static constexpr std::uint8_t kInteresting[] = {0, 1, 2, 3, 4, 5, 6, 7, 0x10, 0x14, 0x7f, 0x80, 0xff};
  const int rounds = 1 + static_cast<int>(rng() % 3);
  for (int r = 0; r < rounds; ++r) {
    const std::size_t at = pick(bytes.size() + 1);
    switch (rng() % 6) {
      case 0:
        if (!bytes.empty()) bytes[pick(bytes.size())] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        if (!bytes.empty()) bytes[pick(bytes.size())] = kInteresting[pick(sizeof kInteresting)];
        break;
      case 2:
        bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng()));
        break;
      case 3:
        bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), at + pick(4) + 1)));
        break;
      case 4:
        bytes.resize(at);
        break;
      default:
        if (!bytes.empty()) bytes[pick(bytes.size())] = static_cast<std::uint8_t>(rng());
        break;
    }
  }
  return bytes;
}

TEST(RandomInput, TrustReadersSurviveMutatedObjects) {
  const char* configured = std::getenv("ZB_FUZZ_ITERATIONS");
  const long iterations = configured != nullptr ? std::atol(configured) : 300000;
  const auto corpus = seeds();
  for (const Bytes& seed : corpus) {
    const auto violation = zb::fuzz::check_trust_input(seed.data(), seed.size());
    ASSERT_FALSE(violation.has_value()) << *violation;
  }
  std::mt19937_64 rng(0x7e57ed25519);
  for (long i = 0; i < iterations; ++i) {
    const Bytes input = mutate(corpus[static_cast<std::size_t>(i) % corpus.size()], rng);
    // An exact-size heap copy, so that reading one byte past the end is caught.
    const auto buffer = std::make_unique<std::uint8_t[]>(input.size() + (input.empty() ? 1 : 0));
    std::copy(input.begin(), input.end(), buffer.get());
    const auto violation = zb::fuzz::check_trust_input(buffer.get(), input.size());
    ASSERT_FALSE(violation.has_value()) << *violation << "\ninput: " << to_hex(input);
  }
}

}  // namespace
