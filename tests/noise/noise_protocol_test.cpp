// The Noise framework against the independent composition in noise_reference.cpp: same messages,
// same handshake hash and same transport keys for fixed keys; and the framework's refusals.

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "noise_reference.hpp"
#include "zb/multi_device/noise/noise_protocol.hpp"

namespace {

using zb::multi_device::kNoiseProtocolName;
using zb::multi_device::NoiseHandshake;
using zb::multi_device::NoiseKey;
using zb::multi_device::NoiseRole;
using zb::multi_device::NoiseTransport;
using Bytes = std::vector<std::uint8_t>;

NoiseKey key_of(const noise_reference::Key& bytes) { return NoiseKey(bytes); }

// Byte i is start + 7 * i modulo 256: filled(50) begins 50, 57, 64 and ends at 267 - 256 = 11.
// Since 7 is odd, the 32 bytes of one key all differ.
noise_reference::Key filled(std::uint8_t start) {
  noise_reference::Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(start + 7 * i);
  return key;
}

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

class NoiseProtocol : public ::testing::Test {
 protected:
  // The order is that of the fields of Keys: static then ephemeral, initiator before responder.
  // Different starts make a mix-up of two keys visible in the messages.
  noise_reference::Keys keys{filled(1), filled(50), filled(100), filled(150)};
  Bytes prologue = text_bytes("link prologue bytes");

  // The role alone picks the key pair. Fixed ephemeral keys make the messages reproducible, which
  // the byte-for-byte comparison needs.
  NoiseHandshake make(NoiseRole role, const Bytes& with_prologue) const {
    const bool initiator = role == NoiseRole::initiator;
    auto handshake = NoiseHandshake::create(
        kNoiseProtocolName, role, with_prologue,
        key_of(initiator ? keys.initiator_static : keys.responder_static),
        key_of(initiator ? keys.initiator_ephemeral : keys.responder_ephemeral));
    EXPECT_TRUE(handshake.has_value());
    return std::move(*handshake);
  }

  // Offers 65535 bytes, the longest message Noise allows, so that lack of room is not what fails a
  // write. A failure is recorded by EXPECT_TRUE and gives an empty vector, so the calling test
  // goes on.
  static Bytes write(NoiseHandshake& handshake, const Bytes& payload) {
    Bytes out(65535);
    auto size = handshake.write_message(payload, out);
    EXPECT_TRUE(size.has_value()) << (size ? "" : size.error().to_string());
    out.resize(size.value_or(0));
    return out;
  }

  static Bytes read(NoiseHandshake& handshake, const Bytes& message) {
    Bytes payload(65535);
    auto size = handshake.read_message(message, payload);
    EXPECT_TRUE(size.has_value()) << (size ? "" : size.error().to_string());
    payload.resize(size.value_or(0));
    return payload;
  }
};

TEST_F(NoiseProtocol, MatchesTheIndependentCompositionForFixedKeys) {
  const Bytes payload_1 = text_bytes("first");
  const Bytes payload_2 = text_bytes("the responder's hello");
  const Bytes payload_3 = text_bytes("the initiator's hello, a little longer");
  const noise_reference::Run expected =
      noise_reference::run_xx(keys, prologue, payload_1, payload_2, payload_3);

  NoiseHandshake initiator = make(NoiseRole::initiator, prologue);
  NoiseHandshake responder = make(NoiseRole::responder, prologue);
  // The turns must alternate like this: the responder needs the ephemeral key from message 1
  // before it can write message 2, and the initiator needs message 2 before message 3.
  const Bytes message_1 = write(initiator, payload_1);
  EXPECT_EQ(message_1, expected.message_1);
  EXPECT_EQ(read(responder, message_1), payload_1);
  const Bytes message_2 = write(responder, payload_2);
  EXPECT_EQ(message_2, expected.message_2);
  EXPECT_EQ(read(initiator, message_2), payload_2);
  const Bytes message_3 = write(initiator, payload_3);
  EXPECT_EQ(message_3, expected.message_3);
  EXPECT_EQ(read(responder, message_3), payload_3);

  // The hashes are compared before into_transport, which takes the handshakes by move.
  EXPECT_EQ(initiator.handshake_hash(), expected.handshake_hash);
  EXPECT_EQ(responder.handshake_hash(), expected.handshake_hash);

  // The split keys show in the transport messages: nonces 0 and 1 in each direction.
  auto initiator_transport = std::move(initiator).into_transport();
  auto responder_transport = std::move(responder).into_transport();
  ASSERT_TRUE(initiator_transport && responder_transport);
  // The transports are given no nonce and must count their own calls; counter goes to the
  // reference alone. Both directions can share its value because they have separate keys.
  for (std::uint64_t counter = 0; counter < 2; ++counter) {
    const Bytes plaintext = text_bytes("transport message " + std::to_string(counter));
    Bytes ciphertext(plaintext.size() + 16);
    ASSERT_TRUE(initiator_transport->encrypt(plaintext, ciphertext));
    EXPECT_EQ(ciphertext,
              noise_reference::seal(expected.initiator_to_responder, counter, {}, plaintext));
    ASSERT_TRUE(responder_transport->encrypt(plaintext, ciphertext));
    EXPECT_EQ(ciphertext,
              noise_reference::seal(expected.responder_to_initiator, counter, {}, plaintext));
    // By now ciphertext holds the responder's message, written over the initiator's, so the
    // initiator is the side to decrypt it.
    Bytes decrypted(plaintext.size());
    ASSERT_TRUE(initiator_transport->decrypt(ciphertext, decrypted));
    EXPECT_EQ(decrypted, plaintext);
  }
}

TEST_F(NoiseProtocol, ADifferentPrologueFailsTheSecondMessage) {
  NoiseHandshake initiator = make(NoiseRole::initiator, prologue);
  NoiseHandshake responder = make(NoiseRole::responder, text_bytes("another prologue"));
  // No key exists yet in message 1, so the responder reads it without noticing the other prologue.
  read(responder, write(initiator, {}));
  const Bytes message_2 = write(responder, {});
  Bytes payload(64);
  // The prologue went into the handshake hash, which is the associated data of the encrypted
  // static key in message 2. The hashes differ, so authentication fails.
  auto read_2 = initiator.read_message(message_2, payload);
  ASSERT_FALSE(read_2);
  EXPECT_EQ(read_2.error().to_string(), "Noise decryption failed");
  // The failed handshake stays failed.
  auto write_3 = initiator.write_message({}, payload);
  ASSERT_FALSE(write_3);
  EXPECT_EQ(write_3.error().to_string(), "Noise handshake already failed");
}

TEST_F(NoiseProtocol, RefusesWhatTheProtocolDoesNotAllow) {
  Bytes buffer(256);
  // Generic because the results below hold different value types; an unexpected success shows up
  // as a differing text.
  const auto error_of = [](const auto& result) {
    return result ? std::string("success") : result.error().to_string();
  };

  EXPECT_EQ(error_of(NoiseHandshake::create("Noise_XX_25519_AESGCM_SHA256", NoiseRole::initiator,
                                            prologue, key_of(keys.initiator_static),
                                            key_of(keys.initiator_ephemeral))),
            "unsupported Noise protocol");

  // The initiator must write first. The refused read leaves this handshake usable: the same object
  // writes message 1 further down.
  NoiseHandshake initiator = make(NoiseRole::initiator, prologue);
  EXPECT_EQ(error_of(initiator.read_message(buffer, buffer)), "Noise handshake message out of turn");
  EXPECT_EQ(error_of(make(NoiseRole::initiator, prologue).into_transport()),
            "Noise handshake not finished");
  // With an empty payload, message 1 is just the 32-byte ephemeral key, so 31 bytes is one too
  // few.
  EXPECT_EQ(error_of(make(NoiseRole::initiator, prologue).write_message({}, std::span(buffer).first(31))),
            "Noise output buffer too small");

  NoiseHandshake responder = make(NoiseRole::responder, prologue);
  EXPECT_EQ(error_of(responder.write_message({}, buffer)), "Noise handshake message out of turn");
  EXPECT_EQ(error_of(make(NoiseRole::responder, prologue).read_message(std::span(buffer).first(31), buffer)),
            "Noise message too short");
  EXPECT_EQ(error_of(make(NoiseRole::responder, prologue).read_message(Bytes(65536), buffer)),
            "Noise message too long");

  // A payload larger than the reader's buffer is refused, not truncated.
  const Bytes message_1 = write(initiator, text_bytes("four"));
  // Message 1 carries 4 payload bytes after the key, and the reader offers room for 3.
  EXPECT_EQ(error_of(make(NoiseRole::responder, prologue)
                         .read_message(message_1, std::span(buffer).first(3))),
            "Noise payload buffer too small");

  // An all-zero ephemeral key is a low-order point: the key agreement refuses it.
  NoiseHandshake lured = make(NoiseRole::responder, prologue);
  read(lured, Bytes(32, 0));
  // The read succeeded because message 1 involves no key agreement; the responder first uses the
  // received key when it writes message 2.
  EXPECT_EQ(error_of(lured.write_message({}, buffer)), "Noise key agreement failed");
}

}  // namespace
