// Seeded random inputs for the readers of handshake and transport messages: mutated messages
// must never crash or read past their bytes, and every change to an authenticated message must
// be refused. ZB_FUZZ_ITERATIONS raises the count for long runs.

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "link_fixture.hpp"
#include "support/random_input.hpp"
#include "zb/base/base64.hpp"
#include "zb/multi_device/noise/noise_relay.hpp"
#include "zb/wire/records/device_links.hpp"

namespace {

using namespace noise_test;

constexpr std::size_t kIterations = 120000;

struct Reader {
  std::string name;
  Bytes valid;
  // Reads one input into a fresh copy of the reader's state; true when it was accepted.
  std::function<bool(const Bytes&)> read;
  // Whether an input other than `valid` may be accepted: only message 1 is unauthenticated.
  std::function<bool(const Bytes&)> may_accept_changed;
};

TEST(NoiseRandomInput, MutatedMessagesAreRefusedSafely) {
  LinkFixture link;
  auto issuer = link.start_issuer();
  auto target = link.start_target();
  ASSERT_TRUE(issuer && target);
  const IssuerNoiseState issuer_before_1 = *issuer;
  const Bytes message_1 = target->message_1;
  auto message_2 = issuer_answer_target_hello(*issuer, message_1);
  ASSERT_TRUE(message_2);
  const IssuerNoiseState issuer_before_3 = *issuer;
  const TargetNoiseState target_before_2 = *target;
  auto target_channel = target_read_issuer_hello(std::move(*target), *message_2,
                                                 link.target_bundle.device_id, link.now_ms);
  ASSERT_TRUE(target_channel);
  const Bytes message_3 = target_channel->message_3;
  const Bytes transport_message = *target_channel_encrypt(*target_channel, Bytes(120, 0x5a));
  auto issuer_channel = issuer_finish_noise(IssuerNoiseState(issuer_before_3), message_3);
  ASSERT_TRUE(issuer_channel);
  const NoiseTransport transport_before = issuer_channel->transport;

  const std::vector<Reader> readers = {
      {"message 1", message_1,
       [&](const Bytes& m) {
         IssuerNoiseState state = issuer_before_1;
         auto answer = issuer_answer_target_hello(state, m);
         return answer.has_value() && answer->size() == 267;
       },
       [](const Bytes& m) { return m.size() == 32; }},
      {"message 2", *message_2,
       [&](const Bytes& m) {
         return target_read_issuer_hello(TargetNoiseState(target_before_2), m,
                                         link.target_bundle.device_id, link.now_ms)
             .has_value();
       },
       [](const Bytes&) { return false; }},
      {"message 3", message_3,
       [&](const Bytes& m) { return issuer_finish_noise(IssuerNoiseState(issuer_before_3), m).has_value(); },
       [](const Bytes&) { return false; }},
      {"transport message", transport_message,
       [&](const Bytes& m) {
         NoiseTransport transport = transport_before;
         return noise_transport_decrypt(transport, m).has_value();
       },
       [](const Bytes&) { return false; }},
  };

  std::mt19937_64 rng(0x6e6f697365);
  const std::size_t count = zb::test::iterations(kIterations) / readers.size();
  for (const Reader& reader : readers) {
    SCOPED_TRACE(reader.name);
    ASSERT_TRUE(reader.read(reader.valid));
    for (std::size_t i = 0; i < count; ++i) {
      const Bytes input = zb::test::mutate(reader.valid, rng, zb::test::kAnyByte, 3);
      if (input == reader.valid) continue;
      const bool accepted = reader.read(input);
      if (accepted && !reader.may_accept_changed(input)) {
        FAIL() << "accepted a changed input of " << input.size() << " bytes";
      }
    }
  }
}

// Relay reply bodies: whatever a mutated body yields, an accepted reply holds the peer's frames
// in gap-free order after the reader's number, each of 1 to 65,536 bytes.
TEST(NoiseRandomInput, MutatedRelayRepliesKeepTheirPromises) {
  const Digest32 hash{};
  const std::string hash_text = zb::base64_encode(hash, zb::Base64::url_unpadded);
  const std::string frame_text = zb::base64_encode(Bytes(40, 0x33), zb::Base64::url_unpadded);
  std::string body = R"({"protocol_version":1,"capability_hash":")" + hash_text +
                     R"(","origin_hash":")" + hash_text +
                     R"(","expires_at":"2025-06-15T15:07:00.5+00:00","peer_frames":[)";
  for (int sequence = 3; sequence <= 5; ++sequence) {
    if (sequence > 3) body += ",";
    body += R"({"sender_role":"target","frame_sequence":)" + std::to_string(sequence) +
            R"(,"frame":")" + frame_text + R"("})";
  }
  body += "]}";
  const auto read = [&](const Bytes& text) -> zb::Result<RelayPeerFrames> {
    auto response = zb::wire::read<zb::wire::NoiseRelayResponse>(
        std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
    if (!response) return std::unexpected(response.error().to_error("decode Noise relay reply"));
    return check_relay_response(*response, RelayRole::issuer, 2, hash, hash, 1'750'000'000'000);
  };
  const Bytes valid(body.begin(), body.end());
  auto accepted = read(valid);
  ASSERT_TRUE(accepted) << accepted.error().to_string();
  ASSERT_EQ(accepted->frames.size(), 3u);

  std::mt19937_64 rng(0x72656c6179);
  const std::size_t count = zb::test::iterations(kIterations) / 4;
  for (std::size_t i = 0; i < count; ++i) {
    const auto result = read(zb::test::mutate(valid, rng, zb::test::kJsonSignificant, 3));
    if (!result) continue;
    std::uint16_t expected = 3;
    for (const RelayPeerFrame& frame : result->frames) {
      ASSERT_EQ(frame.sequence, expected++);
      ASSERT_FALSE(frame.data.empty());
      ASSERT_LE(frame.data.size(), 65536u);
    }
  }
}

}  // namespace
