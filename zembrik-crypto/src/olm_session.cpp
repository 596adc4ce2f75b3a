/*
 * Wraps a libolm session, the encrypted channel between two devices. A session starts outbound
 * from the peer's public keys, inbound from a pre-key message, or from a stored pickle; after
 * that, encrypt and decrypt change its state. Message bodies are raw bytes on the outside and
 * base64 text towards libolm, so they are converted at this border. Buffers that libolm reads
 * messages and pickles from are overwritten, which is why texts are copied or rebuilt before a
 * call.
 */
#include "olm_support.hpp"
#include "zb/crypto/olm.hpp"

namespace zb::crypto {
namespace {

Error session_error(const ::OlmSession* session) {
  return Error(olm_session_last_error(session));
}

// The implementation reads and writes messages as unpadded standard base64; a message is
// ciphertext, no secret, so the table-driven codec serves.
std::string message_text(const OlmMessage& message) {
  return base64_encode_public(message.body, Base64::std_unpadded);
}

}  // namespace

void detail::ClearSession::operator()(::OlmSession* session) const {
  olm_clear_session(session);
}

// As with the account, the handle points into memory_, so memory_ has to be initialised first and
// must not change its address while the handle lives.
Session::Session() : memory_(olm_session_size()), handle_(olm_session(memory_.data())) {}

Result<Session> Session::create_outbound(const Account& account, const PublicKey& peer_identity_key,
                                         const PublicKey& peer_one_time_key, RandomSource& random) {
  Session session;
  const std::string identity = encode_key_text(peer_identity_key);
  const std::string one_time = encode_key_text(peer_one_time_key);
  // The amount of randomness is libolm's to decide, so the length is asked for rather than fixed
  // here.
  auto seed = detail::random_bytes(
      random, olm_create_outbound_session_random_length(session.handle_.get()));
  if (detail::olm_failed(olm_create_outbound_session(
          session.handle_.get(), account.handle_.get(), identity.data(), identity.size(),
          one_time.data(), one_time.size(), seed.data(), seed.size()))) {
    return std::unexpected(session_error(session.handle_.get()));
  }
  return session;
}

Result<Session> Session::create_inbound(Account& account, const PublicKey& peer_identity_key,
                                        const OlmMessage& pre_key_message) {
  if (pre_key_message.type != OlmMessageType::pre_key) {
    return fail("an inbound session starts only from a pre-key message");
  }
  // Given the peer key, the implementation can read through a missing field of a malformed
  // pre-key message; without it, it first checks that every field is there. So the message
  // is opened once without the peer key (refusing malformed ones) and then with it, which
  // reads the same fields and also checks the sender's identity key.
  {
    Session probe;
    // The probe gets its own text, because libolm decodes it in place and would leave nothing
    // usable for the second attempt.
    std::string probe_input = message_text(pre_key_message);
    if (detail::olm_failed(olm_create_inbound_session(probe.handle_.get(), account.handle_.get(),
                                                      probe_input.data(), probe_input.size()))) {
      return std::unexpected(session_error(probe.handle_.get()));
    }
  }
  Session session;
  const std::string identity = encode_key_text(peer_identity_key);
  std::string input = message_text(pre_key_message);
  // Fails when the identity key inside the message differs from the one given, so a message from
  // another device does not open a session under this peer's name.
  if (detail::olm_failed(olm_create_inbound_session_from(
          session.handle_.get(), account.handle_.get(), identity.data(), identity.size(),
          input.data(), input.size()))) {
    return std::unexpected(session_error(session.handle_.get()));
  }
  return session;
}

Result<Session> Session::unpickle(std::string_view pickle, const PickleKey& key) {
  Session session;
  std::string input = detail::scratch_copy(pickle);
  if (detail::olm_failed(olm_unpickle_session(session.handle_.get(), key.bytes().data(),
                                              key.bytes().size(), input.data(), input.size()))) {
    return std::unexpected(session_error(session.handle_.get()));
  }
  return session;
}

Result<std::string> Session::pickle(const PickleKey& key) const {
  std::string out(olm_pickle_session_length(handle_.get()), '\0');
  const std::size_t length = olm_pickle_session(handle_.get(), key.bytes().data(),
                                                key.bytes().size(), out.data(), out.size());
  if (detail::olm_failed(length)) return std::unexpected(session_error(handle_.get()));
  out.resize(length);
  return out;
}

// Encrypting advances the ratchet, so a pickle taken before this call is out of date afterwards
// and the session must be stored again.
Result<OlmMessage> Session::encrypt(std::span<const std::uint8_t> plaintext, RandomSource& random) {
  // The type is not part of the text that olm_encrypt writes, yet decrypt needs it, so it is asked
  // for separately and travels beside the body.
  const std::size_t type = olm_encrypt_message_type(handle_.get());
  if (detail::olm_failed(type)) return std::unexpected(session_error(handle_.get()));
  auto seed = detail::random_bytes(random, olm_encrypt_random_length(handle_.get()));
  // Both this length and the random length depend on the current session state, so they are asked
  // for before olm_encrypt moves it on.
  std::string text(olm_encrypt_message_length(handle_.get(), plaintext.size()), '\0');
  const std::size_t length = olm_encrypt(handle_.get(), plaintext.data(), plaintext.size(),
                                         seed.data(), seed.size(), text.data(), text.size());
  if (detail::olm_failed(length)) return std::unexpected(session_error(handle_.get()));
  text.resize(length);
  auto body = base64_decode_public(text, Base64::std_unpadded);
  if (!body) return std::unexpected(body.error().wrap("read Olm message"));
  return OlmMessage{
      type == OLM_MESSAGE_TYPE_PRE_KEY ? OlmMessageType::pre_key : OlmMessageType::normal,
      std::move(*body)};
}

Result<device_trust::SecureBytes> Session::decrypt(const OlmMessage& message) {
  const std::string text = message_text(message);
  // Passes the enumerator straight to libolm, so the values of OlmMessageType must equal libolm's
  // message type numbers.
  const auto type = static_cast<std::size_t>(message.type);
  std::string input = detail::scratch_copy(text);
  const std::size_t max_length =
      olm_decrypt_max_plaintext_length(handle_.get(), type, input.data(), input.size());
  if (detail::olm_failed(max_length)) return std::unexpected(session_error(handle_.get()));
  device_trust::SecureBytes buffer(max_length);
  // The length query above has already decoded the text in place, so olm_decrypt needs a fresh
  // copy.
  input = detail::scratch_copy(text);
  const std::size_t length =
      olm_decrypt(handle_.get(), type, input.data(), input.size(), buffer.data(), buffer.size());
  if (detail::olm_failed(length)) return std::unexpected(session_error(handle_.get()));
  // The query gave an upper bound, since cipher padding counts towards it. Only the bytes really
  // written are returned.
  return device_trust::SecureBytes(buffer.span().first(length));
}

}  // namespace zb::crypto
