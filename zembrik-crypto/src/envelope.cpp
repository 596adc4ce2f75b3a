/*
 * Carries content between two devices inside Olm messages. Sending wraps the body in a record
 * naming conversation, event, sender and recipient, encrypts that record with the peer's newest
 * session and puts the result in an outer envelope with both devices' ids and Curve25519 keys.
 * Receiving goes the other way and compares the names twice, on the envelope before decryption and
 * on the content after it. Both directions work on the sessions in the shared crypto state and
 * change them, so a snapshot encoded earlier no longer matches. The last functions decode base64
 * fields of sync and delivery records.
 */
#include "zb/crypto/envelope.hpp"

#include "zb/crypto/key_bundle.hpp"
#include "zb/crypto/key_text.hpp"
#include "zb/wire/wire.hpp"

namespace zb::crypto {
namespace {

// The span only refers to the text, which has to outlive it.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Bytes to_bytes(std::string_view text) {
  const auto view = bytes_of(text);
  return {view.begin(), view.end()};
}

// The account's Curve25519 identity key exactly as the implementation writes it.
Result<std::string> own_curve25519_text(const CryptoState& state) {
  auto keys = state.account.identity_keys();
  if (!keys) return std::unexpected(keys.error());
  return std::move(keys->curve25519);
}

// An entry with an empty list counts as no session, because the caller goes on to take the last
// element.
bool has_session(const CryptoState& state, const Uuid& peer) {
  const auto it = state.sessions.find(peer);
  return it != state.sessions.end() && !it->second.empty();
}

}  // namespace

std::string encode_olm_envelope(const OlmEnvelope& envelope) {
  return wire::write(envelope);
}

std::string encode_bound_content(const BoundContent& content) {
  return wire::write(content);
}

Result<OlmMessage> olm_message_from_record(const OlmMessageRecord& record) {
  // Must come before the mapping below, which tests only for 0: type 0 gives a pre-key message and
  // 1 a normal one, but 2 would otherwise pass as normal.
  if (record.type > 1) return fail("unknown Olm message type");
  // The Olm message is ciphertext, no secret: the table-driven decoder serves.
  auto body = base64_decode_public(
      record.body, record.body.ends_with('=') ? Base64::std_padded : Base64::std_unpadded);
  if (!body) return std::unexpected(std::move(body.error()).wrap("decode Olm message body"));
  return OlmMessage{record.type == 0 ? OlmMessageType::pre_key : OlmMessageType::normal,
                    std::move(*body)};
}

Result<OlmEnvelope> read_olm_envelope(std::span<const std::uint8_t> bytes) {
  auto envelope = wire::in_context(wire::read<OlmEnvelope>(bytes), "read Olm envelope");
  if (!envelope) return envelope;
  // The message is decoded only to reject a bad type or body here; the result is dropped and the
  // envelope keeps its text form.
  if (auto message = olm_message_from_record(envelope->olm_message); !message) {
    return std::unexpected(message.error());
  }
  return envelope;
}

Result<OlmMessage> read_olm_message_record(std::span<const std::uint8_t> bytes) {
  auto record =
      wire::in_context(wire::read<OlmMessageRecord>(bytes), "read Olm message record");
  if (!record) return std::unexpected(record.error());
  return olm_message_from_record(*record);
}

Result<BoundContent> read_bound_content(std::span<const std::uint8_t> bytes) {
  return wire::in_context(wire::read<BoundContent>(bytes), "read bound content");
}

Result<Bytes> encrypt_for_trusted_device(CryptoState& state,
                                         const device_trust::DeviceBundle& target,
                                         const Uuid& conversation_id, const Uuid& client_event_id,
                                         std::string_view content_kind,
                                         std::span<const std::uint8_t> body, RandomSource& random) {
  // A device holds no session with itself, and an empty body is refused before a session is
  // created or advanced.
  if (target.device_id == state.device_id || body.empty()) {
    return fail("invalid trusted-device encryption target");
  }
  // Only the first message to a peer uses up its fallback key here; later ones reuse the stored
  // session. A new session stays in the state even if a later step fails.
  if (!has_session(state, target.device_id)) {
    auto session =
        Session::create_outbound(state.account, target.olm_key, target.fallback_key, random);
    if (!session) {
      return std::unexpected(
          std::move(session.error()).wrap("create trusted-device outbound Olm session"));
    }
    add_peer_session(state, target.device_id, std::move(*session));
  }

  const BoundContent content{kEnvelopeVersion, conversation_id,  state.device_id,
                             target.device_id, client_event_id, std::string(content_kind),
                             Bytes(body.begin(), body.end())};
  const std::string plaintext = encode_bound_content(content);

  const auto found = state.sessions.find(target.device_id);
  if (found == state.sessions.end() || found->second.empty()) {
    return fail("trusted-device Olm session missing after creation");
  }
  // The newest session sends, and its chain advances inside the state, not in a copy.
  auto message = found->second.back().encrypt(bytes_of(plaintext), random);
  if (!message) {
    return std::unexpected(
        std::move(message.error()).wrap("encrypt trusted-device bound content with Olm"));
  }

  auto own_key = own_curve25519_text(state);
  if (!own_key) {
    return std::unexpected(std::move(own_key.error()).wrap("encode trusted-device Olm envelope"));
  }
  // Both keys are written as unpadded base64 text, since the recipient compares them as strings:
  // the sender's with the key it already knows, the recipient's with its own account's.
  const OlmEnvelope envelope{
      kEnvelopeVersion,
      state.device_id,
      std::move(*own_key),
      target.device_id,
      encode_key_text(target.olm_key),
      OlmMessageRecord{static_cast<std::uint64_t>(message->type),
                       base64_encode(message->body, Base64::std_unpadded)}};
  return to_bytes(encode_olm_envelope(envelope));
}

Result<device_trust::SecureBytes> decrypt_from_peer(CryptoState& state, const Uuid& peer_device_id,
                                                    std::string_view peer_curve25519,
                                                    const OlmMessage& message) {
  // Newest first, as that is the session the peer most likely used. A failed attempt leaves a
  // session unchanged, so trying the next one is harmless. A pre-key message of a session already
  // stored is also caught here, so it does not start a second one.
  if (const auto it = state.sessions.find(peer_device_id); it != state.sessions.end()) {
    for (auto session = it->second.rbegin(); session != it->second.rend(); ++session) {
      if (auto plaintext = session->decrypt(message)) return plaintext;
    }
  }
  // Only a pre-key message carries what is needed to start a session, so a normal one ends here.
  if (message.type == OlmMessageType::normal) {
    return fail("no Olm session can decrypt the normal message");
  }
  auto peer_key = decode_curve25519_key(peer_curve25519);
  if (!peer_key) {
    return std::unexpected(std::move(peer_key.error()).wrap("invalid peer Curve25519 identity"));
  }
  auto inbound = Session::create_inbound(state.account, *peer_key, message);
  if (!inbound) return std::unexpected(std::move(inbound.error()).wrap("create inbound Olm session"));
  auto plaintext = inbound->decrypt(message);
  if (!plaintext) {
    return std::unexpected(std::move(plaintext.error()).wrap("create inbound Olm session"));
  }
  // Stored only once the message has decrypted, so a pre-key message that fails adds no session
  // and cannot push an older one out of the peer's list.
  add_peer_session(state, peer_device_id, std::move(*inbound));
  return plaintext;
}

Result<BoundContent> decrypt_trusted_device_envelope(CryptoState& state,
                                                     const device_trust::DeviceBundle& sender,
                                                     std::span<const std::uint8_t> envelope_bytes,
                                                     const Uuid& expected_conversation_id,
                                                     const Uuid& expected_client_event_id) {
  // Built from the bundle the caller supplies, not from the envelope, so the key that the envelope
  // states is only ever compared with it.
  const std::string expected_sender_key = encode_key_text(sender.olm_key);
  // The record, then its message decoded once.
  auto envelope = with_context(
      wire::in_context(wire::read<OlmEnvelope>(envelope_bytes), "read Olm envelope"),
      "decode trusted-device Olm envelope");
  if (!envelope) return std::unexpected(envelope.error());
  auto message = with_context(olm_message_from_record(envelope->olm_message),
                              "decode trusted-device Olm envelope");
  if (!message) return std::unexpected(message.error());

  auto own_key = own_curve25519_text(state);
  if (!own_key) return std::unexpected(own_key.error());
  // Done before decryption, so that an envelope for another device, or one naming another sender,
  // leaves the sessions untouched.
  if (envelope->version != kEnvelopeVersion || envelope->sender_device_id != sender.device_id ||
      envelope->recipient_device_id != state.device_id ||
      envelope->sender_curve25519 != expected_sender_key ||
      envelope->recipient_curve25519 != *own_key) {
    return fail("trusted-device Olm envelope identity binding mismatch");
  }

  auto plaintext = decrypt_from_peer(state, sender.device_id, expected_sender_key, *message);
  if (!plaintext) return std::unexpected(plaintext.error());

  auto content =
      with_context(read_bound_content(plaintext->span()), "decode trusted bound E2EE content");
  if (!content) return content;
  // The envelope's fields are outside the encryption, so the names are checked again on the
  // decrypted record, now with the conversation and event the caller expects. Content sealed for
  // event A but delivered as event B fails here. The session has already advanced by then and is
  // not rolled back.
  if (content->version != kEnvelopeVersion ||
      content->conversation_id != expected_conversation_id ||
      content->sender_device_id != envelope->sender_device_id ||
      content->recipient_device_id != state.device_id ||
      content->client_event_id != expected_client_event_id) {
    return fail("trusted decrypted E2EE content binding mismatch");
  }
  return content;
}

Result<std::vector<DecodedSyncEvent>> decode_event_ciphertexts(
    std::span<const wire::SyncV2Event> events) {
  std::vector<DecodedSyncEvent> decoded;
  decoded.reserve(events.size());
  for (const auto& event : events) {
    // Event envelopes use the URL alphabet, unlike the message body inside them, which is standard
    // base64. One event that does not decode fails the whole batch.
    auto bytes = with_context(base64_decode_public(event.ciphertext, Base64::url_unpadded),
                              "decode v2 event envelope");
    if (!bytes) return std::unexpected(bytes.error());
    // Each event is kept next to its bytes, in input order.
    decoded.push_back({event, std::move(*bytes)});
  }
  return decoded;
}

Result<device_trust::DeviceBundle> decode_sender_delivery_bundle(
    const wire::DeliveryDevice& device) {
  auto bytes = with_context(base64_decode(device.key_bundle, Base64::url_unpadded),
                            "decode sender delivery key bundle");
  if (!bytes) return std::unexpected(bytes.error());
  auto bundle = decode_delivery_key_bundle(*bytes);
  if (!bundle) return bundle;
  // The bundle carries a device id of its own; without this comparison, a bundle of device B could
  // be returned for a record that names device A.
  if (bundle->device_id != device.device_id) {
    return fail("sender delivery bundle binding mismatch");
  }
  return bundle;
}

}  // namespace zb::crypto
