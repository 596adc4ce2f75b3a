/*
 * Joins two devices through a three-message Noise handshake, with the target as initiator and the
 * issuer as responder. start_target_noise yields message 1, issuer_answer_target_hello takes it
 * and returns message 2, target_read_issuer_hello turns that into message 3 and the target's
 * channel, and issuer_finish_noise turns message 3 into the issuer's channel. Each end fills a
 * LinkTranscript from its own state and the other side's hello, and derives a text from it.
 * Afterwards the channel functions encrypt and decrypt with the transport their channel holds.
 */
#include "zb/multi_device/noise/noise_link.hpp"

#include <array>
#include <utility>

#include "expiry_window.hpp"
#include "zb/device_trust/link_sas.hpp"

namespace zb::multi_device {

namespace {

using device_trust::Digest32;

// Also the size of the buffer that outgoing messages are written into; NoiseHandshake applies its
// own limit, kNoiseMaxMessageSize, on top of this one.
constexpr std::size_t kMaxHandshakeMessage = 65536;
// The 16-byte Poly1305 tag is added to this, so the largest plaintext gives 65519 + 16 = 65535
// bytes of ciphertext.
constexpr std::size_t kMaxTransportPlaintext = 65519;
// One byte of data plus the 16-byte tag: an empty plaintext is refused on receipt just as it is on
// sending.
constexpr std::size_t kMinTransportCiphertext = 17;
constexpr std::size_t kMaxTransportCiphertext = 65535;

struct LinkHashes {
  Digest32 capability_hash{};
  Digest32 origin_hash{};
};

// Each side computes these from its own copy of the link code, so the prologues of the two
// handshakes agree only if the codes do. Only the origin can make this fail.
Result<LinkHashes> link_hashes(const ManualLinkCode& code) {
  auto origin = device_trust::origin_hash(code.origin);
  if (!origin) return std::unexpected(device_trust::to_error(origin.error()));
  return LinkHashes{device_trust::capability_hash(code.account_id, code.link_id,
                                                  code.capability.view()),
                    *origin};
}

bool valid_handshake_message_size(ByteView message) {
  return !message.empty() && message.size() <= kMaxHandshakeMessage;
}

// Draws this side's keys and builds its handshake bound to the link by the prologue. The key
// copies drawn here are wiped when they go out of scope, once the handshake holds its own.
Result<NoiseHandshake> build_handshake(NoiseRole role, const Uuid& link_id,
                                       const LinkHashes& hashes, RandomSource& random) {
  // The static key is drawn anew for each handshake as well, so it does not identify a device; the
  // device ids and bundle hashes exchanged in the hellos do that.
  NoiseKey static_key;
  NoiseKey ephemeral_key;
  random.fill(static_key.bytes);
  random.fill(ephemeral_key.bytes);
  // The prologue is hashed but never sent. If the two sides differ in link id, capability or
  // origin, message 1 still reads without error because nothing in it is encrypted, and the target
  // then fails to decrypt message 2.
  const Bytes prologue = device_trust::encode_noise_prologue(
      {link_id, hashes.capability_hash, hashes.origin_hash});
  return with_context(
      NoiseHandshake::create(kNoiseProtocolName, role, prologue, static_key, ephemeral_key),
      "parse Noise protocol");
}

// Writes a handshake message into a buffer of the largest message size and trims it.
Result<Bytes> write_handshake_message(NoiseHandshake& handshake, ByteView payload) {
  // Message 1 is trimmed to 32 bytes, for example: the ephemeral public key, followed by an empty
  // payload that gets no tag because no key exists yet.
  Bytes message(kMaxHandshakeMessage);
  auto size = handshake.write_message(payload, message);
  if (!size) return std::unexpected(size.error());
  message.resize(*size);
  return message;
}

Result<std::string> link_sas_text(const device_trust::LinkTranscript& transcript) {
  auto words = device_trust::derive_link_sas(transcript);
  if (!words) return std::unexpected(device_trust::to_error(words.error()));
  return device_trust::format_link_sas(*words);
}

}  // namespace

Result<IssuerNoiseState> start_issuer_noise(const ManualLinkCode& link_code,
                                            const device_trust::DeviceBundle& issuer_bundle,
                                            const crypto::TrustCheckpoint& checkpoint,
                                            std::int64_t expires_at_ms, RandomSource& random) {
  // Checked before any key is drawn: the checkpoint must belong to the account named in the link
  // code, and a nil device id would leave the transcript without an issuer.
  if (checkpoint.account_id != link_code.account_id || issuer_bundle.device_id.is_nil()) {
    return fail("issuer Noise state binding mismatch");
  }
  auto hashes = link_hashes(link_code);
  if (!hashes) return std::unexpected(hashes.error());
  auto handshake = build_handshake(NoiseRole::responder, link_code.link_id, *hashes, random);
  if (!handshake) return std::unexpected(handshake.error());
  // The bundle hash, checkpoint and expiry are stored so that message 2 and the later transcript
  // are filled from the same values; the target builds its transcript from what message 2 told it.
  return IssuerNoiseState{std::move(*handshake),
                          link_code.account_id,
                          link_code.link_id,
                          hashes->capability_hash,
                          hashes->origin_hash,
                          issuer_bundle.device_id,
                          device_trust::bundle_hash(issuer_bundle),
                          checkpoint,
                          expires_at_ms};
}

// Takes the state by reference because issuer_finish_noise still needs it. A message of invalid
// size is turned away before it reaches the handshake, which can then still read another; an error
// inside the read ends the handshake for good.
Result<Bytes> issuer_answer_target_hello(IssuerNoiseState& state, ByteView message_1) {
  if (!valid_handshake_message_size(message_1)) return fail("invalid target Noise message");
  // Room for one byte only: any payload is refused, a longer one by the read itself.
  std::array<std::uint8_t, 1> payload{};
  auto payload_size = state.handshake.read_message(message_1, payload);
  if (!payload_size) return std::unexpected(payload_size.error());
  // A one-byte payload gets as far as this check with the handshake already advanced, so calling
  // again with another message 1 fails as out of turn.
  if (*payload_size != 0) return fail("Noise message 1 must have an empty payload");
  const Bytes hello = device_trust::encode_issuer_hello({
      .account_id = state.account_id,
      .link_id = state.link_id,
      .issuer_device_id = state.issuer_device_id,
      .issuer_bundle_hash = state.issuer_bundle_hash,
      .sequence = state.checkpoint.sequence,
      .head_hash = state.checkpoint.head_hash,
      .revocation_epoch = state.checkpoint.revocation_epoch,
      .origin_hash = state.origin_hash,
      .expires_at_ms = static_cast<std::uint64_t>(state.expires_at_ms),
  });
  return write_handshake_message(state.handshake, hello);
}

Result<IssuerChannel> issuer_finish_noise(IssuerNoiseState&& consumed, ByteView message_3) {
  // The caller gives up its state whether or not the checks below pass, so another attempt has to
  // begin with start_issuer_noise.
  IssuerNoiseState state = std::move(consumed);
  if (!valid_handshake_message_size(message_3)) return fail("invalid target Noise message");
  // The buffer has exactly the size of a target hello: a longer payload is refused by the read, a
  // shorter one by the length check after it.
  std::array<std::uint8_t, device_trust::kTargetHelloSize> payload{};
  auto payload_size = state.handshake.read_message(message_3, payload);
  if (!payload_size) return std::unexpected(payload_size.error());
  if (*payload_size != payload.size()) return fail("target Noise payload has invalid length");
  auto hello = device_trust::decode_target_hello(payload);
  if (!hello) return fail("invalid target hello");
  // These are the two hello fields the issuer already knows. The target's device id and bundle
  // hash are news to it and go into the transcript as received.
  if (hello->link_id != state.link_id || hello->origin_hash != state.origin_hash) {
    return fail("target Noise hello binding mismatch");
  }
  // The handshake hash must be taken after message 3 has been read, when it covers all three
  // messages as it does on the target's side, and before into_transport consumes the handshake.
  const device_trust::LinkTranscript transcript{
      .account_id = state.account_id,
      .link_id = state.link_id,
      .capability_hash = state.capability_hash,
      .issuer_device_id = state.issuer_device_id,
      .issuer_bundle_hash = state.issuer_bundle_hash,
      .target_device_id = hello->target_device_id,
      .target_bundle_hash = hello->target_bundle_hash,
      .handshake_hash = state.handshake.handshake_hash(),
      .sequence = state.checkpoint.sequence,
      .head_hash = state.checkpoint.head_hash,
      .revocation_epoch = state.checkpoint.revocation_epoch,
      .origin_hash = state.origin_hash,
      .expires_at_ms = static_cast<std::uint64_t>(state.expires_at_ms),
  };
  auto sas_text = link_sas_text(transcript);
  if (!sas_text) return std::unexpected(sas_text.error());
  auto transport = std::move(state.handshake).into_transport();
  if (!transport) return std::unexpected(transport.error());
  return IssuerChannel{std::move(*sas_text), std::move(*transport), transcript,
                       hello->target_device_id, hello->target_bundle_hash};
}

Result<TargetNoiseState> start_target_noise(ManualLinkCode&& consumed,
                                            const device_trust::DeviceBundle& target_bundle,
                                            const Digest32& expected_capability_hash,
                                            const Digest32& expected_origin_hash,
                                            RandomSource& random) {
  ManualLinkCode link_code = std::move(consumed);
  auto hashes = link_hashes(link_code);
  if (!hashes) return std::unexpected(hashes.error());
  // The caller's expected hashes are compared with those computed from the code itself, so a code
  // that does not match them stops here, before keys are drawn or message 1 is written.
  if (hashes->capability_hash != expected_capability_hash ||
      hashes->origin_hash != expected_origin_hash || target_bundle.device_id.is_nil()) {
    return fail("target Noise bootstrap binding mismatch");
  }
  auto handshake = build_handshake(NoiseRole::initiator, link_code.link_id, *hashes, random);
  if (!handshake) return std::unexpected(handshake.error());
  // The payload is empty because the issuer refuses message 1 with anything in it, and because it
  // would travel unencrypted.
  auto message_1 = write_handshake_message(*handshake, {});
  if (!message_1) return std::unexpected(message_1.error());
  // The link code is kept whole, since target_read_issuer_hello compares its ids with the issuer's
  // hello and computes the hashes from it again.
  return TargetNoiseState{std::move(link_code), std::move(*handshake),
                          device_trust::bundle_hash(target_bundle), std::move(*message_1)};
}

Result<TargetChannel> target_read_issuer_hello(TargetNoiseState&& consumed, ByteView message_2,
                                               const Uuid& target_device_id, std::int64_t now_ms) {
  TargetNoiseState state = std::move(consumed);
  if (!valid_handshake_message_size(message_2)) return fail("invalid issuer Noise message");
  std::array<std::uint8_t, device_trust::kIssuerHelloSize> payload{};
  auto payload_size = state.handshake.read_message(message_2, payload);
  if (!payload_size) return std::unexpected(payload_size.error());
  if (*payload_size != payload.size()) return fail("issuer Noise payload has invalid length");
  auto hello = device_trust::decode_issuer_hello(payload);
  if (!hello) return fail("invalid issuer hello");
  auto hashes = link_hashes(state.link_code);
  if (!hashes) return std::unexpected(hashes.error());
  // A value above the signed range turns negative, as 2^63 becomes the smallest int64, and then
  // fails the window check for any non-negative now_ms.
  const auto expires_at_ms = static_cast<std::int64_t>(hello->expires_at_ms);
  // With now_ms = 1000000, an expiry from 1000001 to 1121000 is accepted, while 1000000 and
  // 1121001 are refused.
  if (hello->account_id != state.link_code.account_id ||
      hello->link_id != state.link_code.link_id || hello->origin_hash != hashes->origin_hash ||
      !detail::link_expiry_in_window(now_ms, expires_at_ms)) {
    return fail("issuer Noise hello binding mismatch");
  }
  const Bytes target_hello = device_trust::encode_target_hello({
      .link_id = state.link_code.link_id,
      .target_device_id = target_device_id,
      .target_bundle_hash = state.target_bundle_hash,
      .origin_hash = hashes->origin_hash,
  });
  // Written only after the issuer's hello has passed its checks, because this message carries the
  // target's static key, device id and bundle hash.
  auto message_3 = write_handshake_message(state.handshake, target_hello);
  if (!message_3) return std::unexpected(message_3.error());
  // Issuer values come from the hello and target values from this side. Message 3 has to be
  // written first, or the handshake hash would lack it and differ from the issuer's.
  const device_trust::LinkTranscript transcript{
      .account_id = hello->account_id,
      .link_id = hello->link_id,
      .capability_hash = hashes->capability_hash,
      .issuer_device_id = hello->issuer_device_id,
      .issuer_bundle_hash = hello->issuer_bundle_hash,
      .target_device_id = target_device_id,
      .target_bundle_hash = state.target_bundle_hash,
      .handshake_hash = state.handshake.handshake_hash(),
      .sequence = hello->sequence,
      .head_hash = hello->head_hash,
      .revocation_epoch = hello->revocation_epoch,
      .origin_hash = hello->origin_hash,
      .expires_at_ms = hello->expires_at_ms,
  };
  auto sas_text = link_sas_text(transcript);
  if (!sas_text) return std::unexpected(sas_text.error());
  auto transport = std::move(state.handshake).into_transport();
  if (!transport) return std::unexpected(transport.error());
  // The target's channel is ready before the issuer's: message 3 still has to be delivered for
  // issuer_finish_noise to build the other end.
  return TargetChannel{std::move(*message_3), std::move(*sas_text), std::move(*transport),
                       transcript};
}

Result<Bytes> noise_transport_encrypt(NoiseTransport& transport, ByteView plaintext) {
  if (plaintext.empty() || plaintext.size() > kMaxTransportPlaintext) {
    return fail("invalid Noise transport plaintext length");
  }
  // The buffer fits the result exactly, so the returned size needs no trimming: 100 bytes of
  // plaintext fill 116.
  Bytes ciphertext(plaintext.size() + kNoiseTagSize);
  auto size = transport.encrypt(plaintext, ciphertext);
  if (!size) return std::unexpected(size.error());
  return ciphertext;
}

Result<device_trust::SecureBytes> noise_transport_decrypt(NoiseTransport& transport,
                                                          ByteView ciphertext) {
  // The lower bound also protects the subtraction below, which would wrap around to a huge size
  // for input shorter than the tag.
  if (ciphertext.size() < kMinTransportCiphertext || ciphertext.size() > kMaxTransportCiphertext) {
    return fail("invalid Noise transport ciphertext length");
  }
  device_trust::SecureBytes plaintext(ciphertext.size() - kNoiseTagSize);
  auto size = transport.decrypt(ciphertext, plaintext.span());
  if (!size) return std::unexpected(size.error());
  return plaintext;
}

// The channel is not const because each successful call advances a nonce counter. The target must
// decrypt messages in the order they were encrypted here, as the counter itself is not sent.
Result<Bytes> issuer_channel_encrypt(IssuerChannel& channel, ByteView plaintext) {
  return noise_transport_encrypt(channel.transport, plaintext);
}

Result<device_trust::SecureBytes> issuer_channel_decrypt(IssuerChannel& channel,
                                                         ByteView ciphertext) {
  return noise_transport_decrypt(channel.transport, ciphertext);
}

// Uses the target's own sending key and counter, so traffic in the two directions does not have to
// be ordered against each other.
Result<Bytes> target_channel_encrypt(TargetChannel& channel, ByteView plaintext) {
  return noise_transport_encrypt(channel.transport, plaintext);
}

Result<device_trust::SecureBytes> target_channel_decrypt(TargetChannel& channel,
                                                         ByteView ciphertext) {
  return noise_transport_decrypt(channel.transport, ciphertext);
}

}  // namespace zb::multi_device
