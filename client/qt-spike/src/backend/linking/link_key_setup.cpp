/*
 * Runs both halves of the key setup between two devices: each step encodes a link message, frames
 * it, seals it on the Noise channel and hands it to the relay, then polls for the peer's reply,
 * opens it and checks it before the next step. The two halves mirror each other, so a change to
 * the order, the relay sequence numbers or the hashed inputs on one side needs the same change on
 * the other. The handshake is the state that lasts across steps: its nonces move with the
 * messages, so seals and opens must follow the exchange's order. The first error ends a half.
 */
#include "backend/linking/link_key_setup.hpp"

#include <sodium.h>

#include <algorithm>
#include <utility>
#include <variant>

#include "backend/linking/link_support.hpp"
#include "backend/linking/target_link_join.hpp"
#include "zb/base/base64.hpp"
#include "zb/device_trust/link_messages.hpp"
#include "zb/device_trust/mdtp_hash.hpp"
#include "zb/multi_device/api/issuer_relay.hpp"
#include "zb/multi_device/noise/noise_link.hpp"
#include "zb/multi_device/noise/noise_relay_client.hpp"
#include "zb/wire/datetime.hpp"

namespace zb::linking {
namespace {

namespace asio = boost::asio;
namespace dt = device_trust;
namespace md = multi_device;

// Both role names are hashed into the proofs, so they are part of the protocol: a device with
// other bytes here computes other proofs and the exchange ends in a mismatch.
constexpr std::string_view kIssuerRole = "issuer";
constexpr std::string_view kTargetRole = "target";

// Turns a trust-layer code into the Error that Result carries, so encoder and decoder refusals
// leave by the same path as channel and relay failures.
std::unexpected<Error> refused(dt::DeviceTrustError code) {
  return std::unexpected(dt::to_error(code));
}

// The order of the inputs is part of the hash. With T, challenge and H equal, the issuer's proof
// ends in "issuer", "target" and the target's in "target", "issuer", so a proof echoed back to its
// maker does not pass as the peer's.
dt::Digest32 key_setup_proof(const dt::Digest32& transcript_hash, dt::ByteView challenge,
                             const dt::Digest32& head_hash, std::string_view prover,
                             std::string_view verifier) {
  return dt::mdtp_hash(dt::labels::key_setup, {transcript_hash, challenge, head_hash,
                                               dt::text_bytes(prover), dt::text_bytes(verifier)});
}

// Compares in constant time, so that the duration of a failed digest or proof check does not show
// how many leading bytes matched.
bool same(dt::ByteView a, dt::ByteView b) {
  return dt::constant_time_equal(a, b);
}

// The seal and open overloads differ only in the handshake type, which picks the issuer's or the
// target's channel. They let open_link_message be written once for both sides.
Result<Bytes> seal(IssuerHandshake& channel, dt::ByteView frame) {
  return md::issuer_channel_encrypt(channel, frame);
}
Result<Bytes> seal(TargetHandshake& channel, dt::ByteView frame) {
  return md::target_channel_encrypt(channel, frame);
}
// The plaintext is returned in SecureBytes because it can hold the credential, the challenge or a
// proof.
Result<dt::SecureBytes> open(IssuerHandshake& channel, dt::ByteView ciphertext) {
  return md::issuer_channel_decrypt(channel, ciphertext);
}
Result<dt::SecureBytes> open(TargetHandshake& channel, dt::ByteView ciphertext) {
  return md::target_channel_decrypt(channel, ciphertext);
}

// The issuer's frames: type and sequence are the message's type.
template <class Message>
Result<dt::SecureBytes> issuer_frame(const Message& message, const Uuid& link_id,
                                     const dt::Digest32& transcript_hash) {
  auto encoded = dt::encode_link_message(message, link_id, transcript_hash);
  if (!encoded) return refused(encoded.error());
  auto frame = dt::encode_transport_frame(Message::type, Message::type, encoded->span());
  if (!frame) return refused(frame.error());
  return std::move(*frame);
}

// Unlike issuer_frame, this takes the frame number from the encoded bytes through
// encode_key_setup_frame, so a message of a kind the target does not send is refused before it can
// be sealed.
template <class Message>
Result<dt::SecureBytes> target_frame(const Message& message, const Uuid& link_id,
                                     const dt::Digest32& transcript_hash) {
  auto encoded = dt::encode_link_message(message, link_id, transcript_hash);
  if (!encoded) return refused(encoded.error());
  auto frame = encode_key_setup_frame(encoded->span());
  if (!frame) return refused(frame.error());
  return std::move(*frame);
}

// The peer's message of type `Message` from its ciphertext: opened on the channel, then
// checked as the frame and link message awaited next for this link and transcript.
template <class Message, class Channel>
Result<Message> open_link_message(Channel& channel, dt::ByteView ciphertext, const Uuid& link_id,
                                  const dt::Digest32& transcript_hash) {
  // The channel's nonce has moved on once this succeeds, even if a check below then refuses the
  // message; the same ciphertext cannot be opened again on this channel.
  auto frame = open(channel, ciphertext);
  if (!frame) return failed(frame);
  auto payload = dt::decode_transport_frame(Message::type, Message::type, link_id, transcript_hash,
                                            frame->span());
  if (!payload) return refused(payload.error());
  auto message = dt::decode_link_message(*payload);
  if (!message) return refused(message.error());
  // The decoded message is a variant whose kind comes from the payload. get_if turns an unexpected
  // kind into an error, where std::get would throw.
  auto* typed = std::get_if<Message>(&*message);
  if (typed == nullptr) return refused(dt::DeviceTrustError::FrameTypeMismatch);
  return std::move(*typed);
}

// Reads a credential of exactly 32 bytes: 43 characters of unpadded base64url give 32 bytes and
// pass, while 42 give 31 and 44 give 33, and both are refused.
Result<dt::Secret32> decode_credential(const SecretText& text) {
  auto bytes = base64_decode(text.view(), Base64::url_unpadded);
  if (!bytes) return failed(bytes);
  dt::Secret32 credential;
  // The length is judged before the copy, since a longer input would run past the fixed array. The
  // result is kept in a flag so that the decoded buffer is wiped on both paths before the function
  // returns.
  const bool exact = bytes->size() == credential.bytes.size();
  if (exact) std::ranges::copy(*bytes, credential.bytes.begin());
  dt::secure_wipe(*bytes);
  if (!exact) return fail(std::string(kInvalidBase64urlLength));
  return credential;
}

// The issuer's side of the relay, bound as its transcript says.
struct IssuerRelay {
  // These are references, not copies: the client, link id, transcript hashes and services must
  // outlive every coroutine that is given this relay. run_issuer_key_setup keeps it in its own
  // frame while it awaits them.
  const md::MultiDeviceClient& client;
  const Uuid& link_id;
  const dt::Digest32& capability_hash;
  const dt::Digest32& origin_hash;
  const LinkingServices& services;
};

// The sequence is the relay's frame number, which is separate from the type inside the sealed
// frame. The clock is read at each call, so a send after a long wait carries the current time.
asio::awaitable<Status> send_to_target(const IssuerRelay& relay, std::uint16_t sequence,
                                       Bytes ciphertext) {
  auto sent = co_await md::send_issuer_relay_frame(
      relay.client, relay.link_id, sequence, std::move(ciphertext), relay.capability_hash,
      relay.origin_hash, now_unix_ms(relay.services.clock));
  if (!sent) co_return failed(sent);
  co_return Status{};
}

// The target's frame `wanted`, polled for from `after` every 250 ms until it is listed or a
// poll fails.
asio::awaitable<Result<Bytes>> wait_for_target_relay_frame(const IssuerRelay& relay,
                                                           std::uint16_t after,
                                                           std::uint16_t wanted) {
  while (true) {
    // The starting point stays at `after` for each poll. With after 2 and wanted 3, a reply that
    // lists no frame 3 leads to the same question again, and frames with other numbers are passed
    // over without an error.
    auto polled =
        co_await md::poll_issuer_relay(relay.client, relay.link_id, after, relay.capability_hash,
                                       relay.origin_hash, now_unix_ms(relay.services.clock));
    if (!polled) co_return failed(polled);
    const auto frame = std::ranges::find(polled->frames, wanted, &md::RelayPeerFrame::sequence);
    if (frame != polled->frames.end()) co_return std::move(frame->data);
    co_await relay.services.sleeper(kRelayPollInterval);
  }
}

// The target reaches the relay through its link code, where the issuer uses its client and the two
// transcript hashes.
asio::awaitable<Status> send_to_issuer(const PendingTargetLink& pending, std::uint16_t sequence,
                                       Bytes ciphertext, const LinkingServices& services) {
  auto sent = co_await md::send_target_relay_frame(pending.code, sequence, std::move(ciphertext),
                                                   now_unix_ms(services.clock));
  if (!sent) co_return failed(sent);
  co_return Status{};
}

}  // namespace

// Called on both sides: the issuer makes the proof of message 3 with it, and the target recomputes
// it to check that message.
dt::Digest32 issuer_key_setup_proof(const dt::Digest32& transcript_hash, dt::ByteView challenge,
                                    const dt::Digest32& head_hash) {
  return key_setup_proof(transcript_hash, challenge, head_hash, kIssuerRole, kTargetRole);
}

// Called on both sides with the roles swapped: the target answers with this proof in message 4,
// and the issuer recomputes it from its own challenge.
dt::Digest32 target_key_setup_proof(const dt::Digest32& transcript_hash, dt::ByteView challenge,
                                    const dt::Digest32& head_hash) {
  return key_setup_proof(transcript_hash, challenge, head_hash, kTargetRole, kIssuerRole);
}

// The target sends this digest and the issuer recomputes it from its own copy, which shows that
// the credential arrived intact without sending it back.
dt::Digest32 bootstrap_acknowledgement(const dt::Secret32& credential) {
  dt::Digest32 digest{};
  crypto_hash_sha256(digest.data(), credential.bytes.data(), credential.bytes.size());
  return digest;
}

Result<Bytes> encode_issuer_message(std::optional<Bytes>& sealed_credential_frame,
                                    const dt::Secret32& credential, std::int64_t expires_at_ms,
                                    const Uuid& link_id, const dt::Digest32& transcript_hash,
                                    IssuerHandshake& handshake) {
  // A filled slot wins over the other arguments: the credential and expiry are not looked at and
  // the handshake is not touched. Sealing again would use up another nonce and give different
  // bytes from those the target may already have opened.
  if (sealed_credential_frame) return *sealed_credential_frame;
  // A time before 1970 survives the unsigned field: -1 travels as 18446744073709551615, and the
  // target's cast back gives -1 again, which its expiry check refuses.
  const dt::BootstrapCredentialMessage message{credential,
                                               static_cast<std::uint64_t>(expires_at_ms)};
  auto frame = issuer_frame(message, link_id, transcript_hash);
  if (!frame) return failed(frame);
  auto sealed = seal(handshake, frame->span());
  if (!sealed) return failed(sealed);
  // The slot is filled only after the seal succeeded, so a failure above leaves it empty.
  sealed_credential_frame = *sealed;
  return std::move(*sealed);
}

dt::TrustResult<dt::SecureBytes> encode_key_setup_frame(dt::ByteView link_message) {
  // The type byte can be read only if the message is longer than its offset, so a length equal to
  // the offset is refused too.
  if (link_message.size() <= dt::kLinkMessageTypeOffset) {
    return dt::refuse(dt::DeviceTrustError::InvalidCanonicalObject);
  }
  const std::uint8_t type = link_message[dt::kLinkMessageTypeOffset];
  if (type != dt::BootstrapAckMessage::type && type != dt::TargetKeySetupMessage::type) {
    return dt::refuse(dt::DeviceTrustError::InvalidCanonicalObject);
  }
  return dt::encode_transport_frame(type, type, link_message);
}

// The reference arguments are used across suspensions, so the caller must keep them alive until
// this completes. The slot covers message 1 alone: a further run draws a new challenge and seals
// the later messages anew.
asio::awaitable<Status> run_issuer_key_setup(
    const md::MultiDeviceClient& client, const Uuid& link_id, const dt::Digest32& transcript_hash,
    const dt::Digest32& head_hash, IssuerHandshake& handshake,
    const ApprovalAnswer& approval_answer, std::optional<Bytes>& sealed_credential_frame,
    const LinkingServices& services) {
  const dt::Digest32& t = transcript_hash;
  // The credential and expiry are parsed before anything is sealed or sent, so a malformed answer
  // leaves the channel, the slot and the relay untouched.
  auto credential = decode_credential(approval_answer.bootstrap_credential);
  if (!credential) co_return failed(credential);
  auto expiry = wire::parse_datetime(approval_answer.expires_at, wire::DateTimeForm::strict);
  if (!expiry) co_return failed(expiry);
  const IssuerRelay relay{client, link_id, handshake.transcript.capability_hash,
                          handshake.transcript.origin_hash, services};

  auto delivery = encode_issuer_message(sealed_credential_frame, *credential, expiry->unix_ms(),
                                        link_id, t, handshake);
  if (!delivery) co_return failed(delivery);
  auto delivered = co_await send_to_target(relay, 2, std::move(*delivery));
  if (!delivered) co_return delivered;

  // Each side numbers its own relay frames, so the target's frame 3 answers the issuer's frame 2,
  // and the issuer's next frame is also a 3.
  auto ack_frame = co_await wait_for_target_relay_frame(relay, 2, 3);
  if (!ack_frame) co_return failed(ack_frame);
  auto ack = open_link_message<dt::BootstrapAckMessage>(handshake, *ack_frame, link_id, t);
  if (!ack) co_return failed(ack);
  // The challenge goes out only after this check, so a peer that did not receive this credential
  // gets no further.
  if (!same(ack->credential_digest, bootstrap_acknowledgement(*credential))) {
    co_return fail(std::string(kAcknowledgementMismatch));
  }

  dt::Secret32 challenge;
  services.random.fill(challenge.bytes);
  // The proof uses the caller's head_hash, while the target checks it against the head in its own
  // transcript. If the two differ, the target stops here with kIssuerProofMismatch.
  const dt::IssuerKeySetupMessage offer{challenge.bytes,
                                        issuer_key_setup_proof(t, challenge.bytes, head_hash)};
  auto offer_frame = issuer_frame(offer, link_id, t);
  if (!offer_frame) co_return failed(offer_frame);
  auto sealed_offer = seal(handshake, offer_frame->span());
  if (!sealed_offer) co_return failed(sealed_offer);
  auto offered = co_await send_to_target(relay, 3, std::move(*sealed_offer));
  if (!offered) co_return offered;

  auto response_frame = co_await wait_for_target_relay_frame(relay, 3, 4);
  if (!response_frame) co_return failed(response_frame);
  auto response =
      open_link_message<dt::TargetKeySetupMessage>(handshake, *response_frame, link_id, t);
  if (!response) co_return failed(response);
  // Both comparisons are made before the branch, and one text covers both, so the failure does not
  // tell which value was wrong. The expected proof is built from the challenge kept here, not from
  // the echoed one.
  const bool echoed = same(response->key_setup_value, challenge.bytes);
  const bool proven =
      same(response->target_proof, target_key_setup_proof(t, challenge.bytes, head_hash));
  if (!echoed || !proven) co_return fail(std::string(kTargetResponseMismatch));

  // The ADMIT is announced as the one right after the transcript's head: a transcript at sequence
  // 7 gives 8.
  const dt::KeySetupConfirmMessage confirmation{handshake.target_bundle_hash, head_hash,
                                                handshake.transcript.sequence + 1};
  auto confirmation_frame = issuer_frame(confirmation, link_id, t);
  if (!confirmation_frame) co_return failed(confirmation_frame);
  auto sealed_confirmation = seal(handshake, confirmation_frame->span());
  if (!sealed_confirmation) co_return failed(sealed_confirmation);
  co_return co_await send_to_target(relay, 4, std::move(*sealed_confirmation));
}

// Works on the handshake inside `pending`, whose nonces move with each message, so `pending` must
// stay alive and must not be used for another exchange meanwhile.
asio::awaitable<Result<TargetKeySetup>> run_target_key_setup(PendingTargetLink& pending,
                                                             const dt::Digest32& transcript_hash,
                                                             const LinkingServices& services) {
  const dt::Digest32& t = transcript_hash;
  const Uuid& link_id = pending.code.link_id;
  TargetHandshake& channel = pending.handshake;
  const dt::Digest32& head_hash = channel.transcript.head_hash;
  TargetKeySetup setup;

  // Asks for what follows the issuer's relay frame 1 and waits for frame 2, which carries message
  // 1.
  auto delivery_frame = co_await wait_for_issuer_relay_frame(pending.code, 1, 2, services);
  if (!delivery_frame) co_return failed(delivery_frame);
  auto delivery =
      open_link_message<dt::BootstrapCredentialMessage>(channel, *delivery_frame, link_id, t);
  if (!delivery) co_return failed(delivery);
  setup.bootstrap_credential = delivery->credential;
  // Kept unsigned by the message; a value with the top bit set lies before 1970.
  setup.credential_expires_at_ms = static_cast<std::int64_t>(delivery->expires_at_ms);
  // Equality counts as expired: with the clock at 1000 ms, an expiry of 1000 is refused and 1001
  // passes. The check stands before the acknowledgement, so an expired credential is not confirmed
  // to the issuer.
  if (setup.credential_expires_at_ms <= now_unix_ms(services.clock)) {
    co_return fail(std::string(kCredentialExpired));
  }
  setup.bootstrap_acknowledgement =
      dt::Secret32(bootstrap_acknowledgement(setup.bootstrap_credential));

  const dt::BootstrapAckMessage ack{setup.bootstrap_acknowledgement.bytes};
  auto ack_frame = target_frame(ack, link_id, t);
  if (!ack_frame) co_return failed(ack_frame);
  auto sealed_ack = seal(channel, ack_frame->span());
  if (!sealed_ack) co_return failed(sealed_ack);
  auto acknowledged = co_await send_to_issuer(pending, 3, std::move(*sealed_ack), services);
  if (!acknowledged) co_return failed(acknowledged);

  auto offer_frame = co_await wait_for_issuer_relay_frame(pending.code, 2, 3, services);
  if (!offer_frame) co_return failed(offer_frame);
  auto offer = open_link_message<dt::IssuerKeySetupMessage>(channel, *offer_frame, link_id, t);
  if (!offer) co_return failed(offer);
  // The issuer must prove itself first: the target's own proof is computed and sent only after
  // this check. The received challenge is an input, so a challenge altered apart from its proof
  // fails here as well.
  if (!same(offer->issuer_proof, issuer_key_setup_proof(t, offer->key_setup_value, head_hash))) {
    co_return fail(std::string(kIssuerProofMismatch));
  }
  setup.challenge = dt::Secret32(offer->key_setup_value);
  setup.issuer_proof = dt::Secret32(offer->issuer_proof);
  setup.target_proof = dt::Secret32(target_key_setup_proof(t, offer->key_setup_value, head_hash));

  // Echoes the challenge beside the proof because the issuer compares both.
  const dt::TargetKeySetupMessage response{setup.challenge.bytes, setup.target_proof.bytes};
  auto response_frame = target_frame(response, link_id, t);
  if (!response_frame) co_return failed(response_frame);
  auto sealed_response = seal(channel, response_frame->span());
  if (!sealed_response) co_return failed(sealed_response);
  auto responded = co_await send_to_issuer(pending, 4, std::move(*sealed_response), services);
  if (!responded) co_return failed(responded);

  auto confirmation_frame = co_await wait_for_issuer_relay_frame(pending.code, 3, 4, services);
  if (!confirmation_frame) co_return failed(confirmation_frame);
  auto confirmation =
      open_link_message<dt::KeySetupConfirmMessage>(channel, *confirmation_frame, link_id, t);
  if (!confirmation) co_return failed(confirmation);
  // The ADMIT sequence of the third field is not read: the pending ADMIT is checked on its own.
  if (!same(confirmation->target_bundle_hash, channel.transcript.target_bundle_hash) ||
      !same(confirmation->head_hash, head_hash)) {
    co_return fail(std::string(kConfirmationMismatch));
  }
  // The caller gets the collected secrets only after the confirmation matched; each earlier return
  // drops the partly filled setup.
  co_return std::move(setup);
}

}  // namespace zb::linking
