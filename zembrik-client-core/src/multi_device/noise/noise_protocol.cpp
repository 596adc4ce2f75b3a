/*
 * Carries out a Noise XX handshake and the encrypted transport that follows it, with Curve25519,
 * ChaCha20-Poly1305 and SHA-256 from libsodium. write_message and read_message take turns by
 * next_message_ and walk the tokens of the current message. Each key agreement replaces the
 * chaining key and the cipher key, while the bytes sent are mixed into a running hash that
 * authenticates the next encryption. Both sides must therefore process identical bytes in
 * identical order. After the third message, into_transport splits the chaining key into one cipher
 * state per direction.
 */
#include "zb/multi_device/noise/noise_protocol.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>

namespace zb::multi_device {

// e and s put a public key into the message; the two-letter tokens add no bytes and only change
// the keys through a key agreement.
enum class NoiseHandshake::Token : std::uint8_t { e, s, ee, es, se };

namespace {

using ByteView = std::span<const std::uint8_t>;
using device_trust::secure_wipe;

constexpr std::uint64_t kMaxNonce = ~std::uint64_t{0};  // reserved by the protocol, never used

using Token = NoiseHandshake::Token;

// The XX pattern, message by message; even messages are the initiator's.
const std::initializer_list<Token> kPattern[] = {
    {Token::e},
    {Token::e, Token::ee, Token::s, Token::es},
    {Token::s, Token::se},
};

// The 96-bit nonce of the IETF construction: 32 zero bits, then the counter little-endian.
std::array<std::uint8_t, crypto_aead_chacha20poly1305_ietf_NPUBBYTES> nonce_bytes(
    std::uint64_t counter) {
  // A counter of 258 sets byte 4 to 2 and byte 5 to 1, and the other ten bytes stay zero.
  std::array<std::uint8_t, crypto_aead_chacha20poly1305_ietf_NPUBBYTES> nonce{};
  for (std::size_t i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return nonce;
}

// The parts are hashed one after another as if joined, which spares hkdf2 a temporary buffer. The
// state is wiped at the end because it depends on the key.
void hmac_sha256(ByteView key, std::initializer_list<ByteView> parts,
                 std::span<std::uint8_t, 32> out) {
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, key.data(), key.size());
  for (const ByteView part : parts) crypto_auth_hmacsha256_update(&state, part.data(), part.size());
  crypto_auth_hmacsha256_final(&state, out.data());
  sodium_memzero(&state, sizeof state);
}

// HKDF of the protocol with two outputs: extract under the chaining key, then two expansion
// blocks with empty info.
void hkdf2(const NoiseKey& chaining_key, ByteView input, NoiseKey& first, NoiseKey& second) {
  NoiseKey temp;
  hmac_sha256(chaining_key.bytes, {input}, temp.bytes);
  const std::uint8_t one = 1;
  const std::uint8_t two = 2;
  hmac_sha256(temp.bytes, {ByteView(&one, 1)}, first.bytes);
  // The second block takes the first as input, so the two lines cannot change places.
  hmac_sha256(temp.bytes, {ByteView(first.bytes), ByteView(&two, 1)}, second.bytes);
}

// A public key is held in a NoiseHash simply because both are 32 bytes long.
NoiseHash public_key_of(const NoiseKey& private_key) {
  NoiseHash public_key{};
  crypto_scalarmult_curve25519_base(public_key.data(), private_key.bytes.data());
  return public_key;
}

}  // namespace

void NoiseCipherState::initialize_key(const NoiseKey& key) {
  key_ = key;
  // Each new key starts its own nonce sequence. Both sides reach this at the same token, which
  // keeps their counters equal without sending them.
  nonce_ = 0;
}

Result<std::size_t> NoiseCipherState::encrypt_with_ad(ByteView ad, ByteView plaintext,
                                                      std::span<std::uint8_t> out) {
  const std::size_t size = plaintext.size() + (key_ ? kNoiseTagSize : 0);
  if (out.size() < size) return fail("Noise output buffer too small");
  // Until the first key agreement there is no key, and data passes through unchanged and without a
  // tag.
  if (!key_) {
    std::copy(plaintext.begin(), plaintext.end(), out.begin());
    return size;
  }
  // Refuses instead of wrapping to 0, since a nonce repeated under the same key breaks the
  // encryption.
  if (nonce_ == kMaxNonce) return fail("Noise nonce exhausted");
  const auto nonce = nonce_bytes(nonce_);
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), nullptr, plaintext.data(), plaintext.size(),
                                            ad.data(), ad.size(), nullptr, nonce.data(),
                                            key_->bytes.data());
  ++nonce_;
  return size;
}

Result<std::size_t> NoiseCipherState::decrypt_with_ad(ByteView ad, ByteView ciphertext,
                                                      std::span<std::uint8_t> out) {
  if (!key_) {
    if (out.size() < ciphertext.size()) return fail("Noise payload buffer too small");
    std::copy(ciphertext.begin(), ciphertext.end(), out.begin());
    return ciphertext.size();
  }
  // Must come before the subtraction, which would wrap around for input shorter than the tag.
  if (ciphertext.size() < kNoiseTagSize) return fail("Noise message too short");
  const std::size_t size = ciphertext.size() - kNoiseTagSize;
  if (out.size() < size) return fail("Noise payload buffer too small");
  if (nonce_ == kMaxNonce) return fail("Noise nonce exhausted");
  const auto nonce = nonce_bytes(nonce_);
  // On failure the output is wiped and the nonce stays as it was, so within a transport the
  // genuine message with that counter can still be decrypted afterwards.
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), nullptr, nullptr, ciphertext.data(),
                                                ciphertext.size(), ad.data(), ad.size(),
                                                nonce.data(), key_->bytes.data()) != 0) {
    secure_wipe(out.first(size));
    return fail("Noise decryption failed");
  }
  ++nonce_;
  return size;
}

Result<std::size_t> NoiseTransport::encrypt(ByteView plaintext, std::span<std::uint8_t> out) {
  // The limit applies to the ciphertext, so the tag is counted in before anything is encrypted.
  if (plaintext.size() + kNoiseTagSize > kNoiseMaxMessageSize) return fail("Noise message too long");
  return sending_.encrypt_with_ad({}, plaintext, out);
}

Result<std::size_t> NoiseTransport::decrypt(ByteView ciphertext, std::span<std::uint8_t> out) {
  if (ciphertext.size() > kNoiseMaxMessageSize) return fail("Noise message too long");
  return receiving_.decrypt_with_ad({}, ciphertext, out);
}

// The public keys are computed from the parameters and not from the members, so the result does
// not depend on the order in which the members are declared.
NoiseHandshake::NoiseHandshake(NoiseRole role, const NoiseKey& static_private,
                               const NoiseKey& ephemeral_private)
    : role_(role),
      static_private_(static_private),
      static_public_(public_key_of(static_private)),
      ephemeral_private_(ephemeral_private),
      ephemeral_public_(public_key_of(ephemeral_private)) {}

Result<NoiseHandshake> NoiseHandshake::create(std::string_view protocol_name, NoiseRole role,
                                              ByteView prologue, const NoiseKey& static_private,
                                              const NoiseKey& ephemeral_private) {
  if (protocol_name != kNoiseProtocolName) return fail("unsupported Noise protocol");
  NoiseHandshake handshake(role, static_private, ephemeral_private);
  // A name of exactly the hash length is the initial hash itself.
  static_assert(kNoiseProtocolName.size() == sizeof(NoiseHash));
  std::memcpy(handshake.hash_.data(), protocol_name.data(), protocol_name.size());
  // The chaining key starts out equal to the hash; from here on key agreements change the one and
  // mix_hash the other.
  std::copy(handshake.hash_.begin(), handshake.hash_.end(), handshake.chaining_key_.bytes.begin());
  // Runs for an empty prologue too, which still changes the hash, so both sides must do it.
  handshake.mix_hash(prologue);
  return handshake;
}

// For a responder at message 1 both comparisons are false, hence equal, and it is its turn. The
// end of the handshake is not considered here, so callers test is_finished first.
bool NoiseHandshake::my_turn() const {
  const bool initiator_turn = next_message_ % 2 == 0;
  return initiator_turn == (role_ == NoiseRole::initiator);
}

// Replaces the hash with SHA-256 of the old hash followed by the data. The old value is read
// before the final step overwrites it.
void NoiseHandshake::mix_hash(ByteView data) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_update(&state, hash_.data(), hash_.size());
  crypto_hash_sha256_update(&state, data.data(), data.size());
  crypto_hash_sha256_final(&state, hash_.data());
}

Status NoiseHandshake::mix_key_dh(const NoiseKey& private_key, const NoiseHash& public_key) {
  NoiseKey shared;
  // libsodium reports an error when the shared secret is all zeros, as certain invalid public keys
  // cause. The chaining key and cipher are still untouched at that point.
  if (crypto_scalarmult_curve25519(shared.bytes.data(), private_key.bytes.data(),
                                   public_key.data()) != 0) {
    return fail("Noise key agreement failed");
  }
  NoiseKey next_chaining_key;
  NoiseKey cipher_key;
  hkdf2(chaining_key_, shared.bytes, next_chaining_key, cipher_key);
  chaining_key_ = next_chaining_key;
  // Also resets the nonce to 0, so the next encrypted item starts a fresh count under the new key.
  cipher_.initialize_key(cipher_key);
  return {};
}

Result<std::size_t> NoiseHandshake::encrypt_and_hash(ByteView plaintext,
                                                     std::span<std::uint8_t> out) {
  auto size = cipher_.encrypt_with_ad(hash_, plaintext, out);
  // The ciphertext is mixed in, not the plaintext, so that the reader can hash the very bytes it
  // received. It happens after encryption because the old hash is the associated data.
  if (size) mix_hash(out.first(*size));
  return size;
}

Result<std::size_t> NoiseHandshake::decrypt_and_hash(ByteView ciphertext,
                                                     std::span<std::uint8_t> out) {
  auto size = cipher_.decrypt_with_ad(hash_, ciphertext, out);
  if (size) mix_hash(ciphertext);
  return size;
}

// A call out of turn changes nothing and may be followed by a correct one. An error while writing
// marks the handshake as failed, because hash and keys may already have moved on and no longer
// match the other side.
Result<std::size_t> NoiseHandshake::write_message(ByteView payload, std::span<std::uint8_t> out) {
  if (failed_) return fail("Noise handshake already failed");
  if (is_finished() || !my_turn()) return fail("Noise handshake message out of turn");
  auto size = write_tokens(payload, out);
  if (size && *size > kNoiseMaxMessageSize) size = fail("Noise message too long");
  if (!size) {
    failed_ = true;
    return size;
  }
  ++next_message_;
  return size;
}

// The remote key a token needs must have arrived by then; the pattern ensures this by placing s
// before es in message 2 and before se in message 3.
Status NoiseHandshake::mix_key_dh(Token token) {
  // "es" is always the initiator's ephemeral with the responder's static key, "se" the
  // initiator's static with the responder's ephemeral; each side holds one half of each pair.
  const bool initiator = role_ == NoiseRole::initiator;
  switch (token) {
    case Token::ee: return mix_key_dh(ephemeral_private_, remote_ephemeral_);
    case Token::es:
      return initiator ? mix_key_dh(ephemeral_private_, remote_static_)
                       : mix_key_dh(static_private_, remote_ephemeral_);
    case Token::se:
      return initiator ? mix_key_dh(static_private_, remote_ephemeral_)
                       : mix_key_dh(ephemeral_private_, remote_static_);
    case Token::e:
    case Token::s: break;
  }
  return fail("Noise token is not a key agreement");
}

// With 32-byte keys and 16-byte tags, message 2 takes 32 + 48 + 16 = 96 bytes plus its payload,
// and message 3 takes 48 + 16 = 64 bytes plus its payload.
Result<std::size_t> NoiseHandshake::write_tokens(ByteView payload, std::span<std::uint8_t> out) {
  std::size_t used = 0;
  for (const Token token : kPattern[next_message_]) {
    switch (token) {
      case Token::e:
        if (out.size() < ephemeral_public_.size()) return fail("Noise output buffer too small");
        // Writing at the start of the buffer is right because e is the first token wherever it
        // occurs, so used is still 0.
        std::copy(ephemeral_public_.begin(), ephemeral_public_.end(), out.begin());
        mix_hash(ephemeral_public_);
        used += ephemeral_public_.size();
        break;
      case Token::s: {
        auto size = encrypt_and_hash(static_public_, out.subspan(used));
        if (!size) return size;
        used += *size;
        break;
      }
      case Token::ee:
      case Token::es:
      case Token::se:
        if (auto mixed = mix_key_dh(token); !mixed) return std::unexpected(mixed.error());
        break;
    }
  }
  // The payload comes last, under the key of the latest agreement. Once a key exists, even an
  // empty payload adds a 16-byte tag.
  auto size = encrypt_and_hash(payload, out.subspan(used));
  if (!size) return size;
  return used + *size;
}

Result<std::size_t> NoiseHandshake::read_message(ByteView message, std::span<std::uint8_t> payload_out) {
  if (failed_) return fail("Noise handshake already failed");
  if (is_finished() || my_turn()) return fail("Noise handshake message out of turn");
  // An overlong message counts as a failed read and ends the handshake, unlike a message out of
  // turn.
  auto size = message.size() > kNoiseMaxMessageSize ? fail("Noise message too long")
                                                    : read_tokens(message, payload_out);
  if (!size) {
    failed_ = true;
    return size;
  }
  ++next_message_;
  return size;
}

Result<std::size_t> NoiseHandshake::read_tokens(ByteView message, std::span<std::uint8_t> payload_out) {
  std::size_t used = 0;
  for (const Token token : kPattern[next_message_]) {
    switch (token) {
      case Token::e:
        if (message.size() < remote_ephemeral_.size()) return fail("Noise message too short");
        std::copy_n(message.begin(), remote_ephemeral_.size(), remote_ephemeral_.begin());
        mix_hash(remote_ephemeral_);
        used += remote_ephemeral_.size();
        break;
      case Token::s: {
        // In both messages that carry it, the static key follows a key agreement, so it takes 32 +
        // 16 = 48 bytes.
        const std::size_t size = remote_static_.size() + (cipher_.has_key() ? kNoiseTagSize : 0);
        if (message.size() - used < size) return fail("Noise message too short");
        auto read = decrypt_and_hash(message.subspan(used, size), remote_static_);
        if (!read) return read;
        used += size;
        break;
      }
      case Token::ee:
      case Token::es:
      case Token::se:
        if (auto mixed = mix_key_dh(token); !mixed) return std::unexpected(mixed.error());
        break;
    }
  }
  // Everything left over is the payload. If payload_out is too small for it the read fails, which
  // noise_link.cpp relies on to refuse overlong payloads.
  return decrypt_and_hash(message.subspan(used), payload_out);
}

Result<NoiseTransport> NoiseHandshake::into_transport() && {
  if (failed_ || !is_finished()) return fail("Noise handshake not finished");
  NoiseKey initiator_key;
  NoiseKey responder_key;
  // Both sides hold the same chaining key and derive the same two keys. The first always serves
  // the direction from initiator to responder, so the roles below only decide which one is used
  // for sending.
  hkdf2(chaining_key_, {}, initiator_key, responder_key);
  NoiseCipherState initiator_to_responder;
  NoiseCipherState responder_to_initiator;
  initiator_to_responder.initialize_key(initiator_key);
  responder_to_initiator.initialize_key(responder_key);
  if (role_ == NoiseRole::initiator) {
    return NoiseTransport(std::move(initiator_to_responder), std::move(responder_to_initiator));
  }
  return NoiseTransport(std::move(responder_to_initiator), std::move(initiator_to_responder));
}

}  // namespace zb::multi_device
