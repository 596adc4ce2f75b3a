#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "zb/base/error.hpp"
#include "zb/device_trust/secure_bytes.hpp"

namespace zb::multi_device {

// Noise_XX_25519_ChaChaPoly_SHA256: X25519 key agreement, ChaCha20-Poly1305 (IETF) with the
// 64-bit message counter as the nonce, SHA-256 and HKDF over HMAC-SHA256.
inline constexpr std::string_view kNoiseProtocolName = "Noise_XX_25519_ChaChaPoly_SHA256";
inline constexpr std::size_t kNoiseKeySize = 32;
inline constexpr std::size_t kNoiseTagSize = 16;
inline constexpr std::size_t kNoiseMaxMessageSize = 65535;

using NoiseKey = device_trust::Secret32;
using NoiseHash = std::array<std::uint8_t, 32>;

enum class NoiseRole { initiator, responder };

// One direction of encryption: a key (absent before the first key mixing) and its message
// counter. A failed decryption leaves the counter where it was.
class NoiseCipherState {
 public:
  bool has_key() const { return key_.has_value(); }
  void initialize_key(const NoiseKey& key);
  // Writes the ciphertext (plaintext plus the tag once a key is set) into `out`, which must be
  // at least that long; gives its length.
  Result<std::size_t> encrypt_with_ad(std::span<const std::uint8_t> ad,
                                      std::span<const std::uint8_t> plaintext,
                                      std::span<std::uint8_t> out);
  Result<std::size_t> decrypt_with_ad(std::span<const std::uint8_t> ad,
                                      std::span<const std::uint8_t> ciphertext,
                                      std::span<std::uint8_t> out);

 private:
  std::optional<NoiseKey> key_;
  std::uint64_t nonce_ = 0;
};

// The two directions left by a finished handshake.
class NoiseTransport {
 public:
  NoiseTransport(NoiseCipherState sending, NoiseCipherState receiving)
      : sending_(std::move(sending)), receiving_(std::move(receiving)) {}

  Result<std::size_t> encrypt(std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out);
  Result<std::size_t> decrypt(std::span<const std::uint8_t> ciphertext, std::span<std::uint8_t> out);

 private:
  NoiseCipherState sending_;
  NoiseCipherState receiving_;
};

// The handshake of the XX pattern:
//   -> e
//   <- e, ee, s, es
//   -> s, se
// Both key pairs are given by the caller, so runs with fixed keys are reproducible. A failed
// write or read ends the handshake: every later call fails.
class NoiseHandshake {
 public:
  // Only kNoiseProtocolName is known; any other name fails.
  static Result<NoiseHandshake> create(std::string_view protocol_name, NoiseRole role,
                                       std::span<const std::uint8_t> prologue,
                                       const NoiseKey& static_private,
                                       const NoiseKey& ephemeral_private);

  // Writes the next message with `payload` into `out`; gives its length.
  Result<std::size_t> write_message(std::span<const std::uint8_t> payload,
                                    std::span<std::uint8_t> out);
  // Reads the peer's next message; its payload goes into `payload_out`, which must hold it.
  // Gives the payload's length.
  Result<std::size_t> read_message(std::span<const std::uint8_t> message,
                                   std::span<std::uint8_t> payload_out);

  bool is_finished() const { return next_message_ == kMessageCount; }
  const NoiseHash& handshake_hash() const { return hash_; }
  // Splits the finished handshake into its transport keys.
  Result<NoiseTransport> into_transport() &&;

  enum class Token : std::uint8_t;  // the handshake pattern's tokens, defined with the pattern

 private:
  static constexpr int kMessageCount = 3;

  NoiseHandshake(NoiseRole role, const NoiseKey& static_private, const NoiseKey& ephemeral_private);

  bool my_turn() const;
  void mix_hash(std::span<const std::uint8_t> data);
  Status mix_key_dh(const NoiseKey& private_key, const NoiseHash& public_key);
  Status mix_key_dh(Token token);
  Result<std::size_t> encrypt_and_hash(std::span<const std::uint8_t> plaintext,
                                       std::span<std::uint8_t> out);
  Result<std::size_t> decrypt_and_hash(std::span<const std::uint8_t> ciphertext,
                                       std::span<std::uint8_t> out);
  Result<std::size_t> write_tokens(std::span<const std::uint8_t> payload, std::span<std::uint8_t> out);
  Result<std::size_t> read_tokens(std::span<const std::uint8_t> message,
                                  std::span<std::uint8_t> payload_out);

  NoiseRole role_;
  int next_message_ = 0;
  bool failed_ = false;
  NoiseHash hash_{};
  NoiseKey chaining_key_;
  NoiseCipherState cipher_;
  NoiseKey static_private_;
  NoiseHash static_public_{};
  NoiseKey ephemeral_private_;
  NoiseHash ephemeral_public_{};
  NoiseHash remote_static_{};
  NoiseHash remote_ephemeral_{};
};

}  // namespace zb::multi_device
