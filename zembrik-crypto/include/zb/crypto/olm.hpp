#pragma once

// Small owning wrappers over the Olm implementation's account and session objects. Each
// object lives in a buffer of its own that is cleared and wiped when the wrapper goes; every
// failure of the implementation comes back as an error value whose cause is its error name
// ("BAD_MESSAGE_MAC", "BAD_ACCOUNT_KEY", ...).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zb/base/base64.hpp"
#include "zb/base/error.hpp"
#include "zb/base/random.hpp"
#include "zb/crypto/key_text.hpp"
#include "zb/crypto/pickle_key.hpp"
#include "zb/device_trust/secure_bytes.hpp"
#include "zb/wire/record.hpp"

// The implementation's own object types, declared here so that its header stays private.
struct OlmAccount;
struct OlmSession;

namespace zb::crypto {

enum class OlmMessageType : std::uint8_t { pre_key = 0, normal = 1 };

// One Olm message: its type and its bytes in the encoding of the Olm protocol.
struct OlmMessage {
  OlmMessageType type = OlmMessageType::normal;
  Bytes body;

  friend bool operator==(const OlmMessage&, const OlmMessage&) = default;
};

// The account's two identity public keys as key texts, as the implementation writes them.
struct IdentityKeyTexts {
  std::string curve25519;
  std::string ed25519;

  static constexpr auto wire() {
    return wire::record<IdentityKeyTexts>(
        "IdentityKeyTexts", wire::required("curve25519", &IdentityKeyTexts::curve25519),
        wire::required("ed25519", &IdentityKeyTexts::ed25519));
  }
};

namespace detail {
struct ClearAccount {
  void operator()(::OlmAccount* account) const;
};
struct ClearSession {
  void operator()(::OlmSession* session) const;
};
}  // namespace detail

// An Olm account: the Ed25519 and Curve25519 identity key pairs and the fallback keys.
class Account {
 public:
  static Result<Account> create(RandomSource& random);
  // Restores an account from `pickle` as `pickle()` wrote it under the same key.
  static Result<Account> unpickle(std::string_view pickle, const PickleKey& key);

  Result<std::string> pickle(const PickleKey& key) const;
  Result<IdentityKeyTexts> identity_keys() const;

  Status generate_fallback_key(RandomSource& random);
  // The fallback key's public key text while it has not been marked as published.
  Result<std::optional<std::string>> unpublished_fallback_key() const;
  void mark_keys_as_published();

  // An Ed25519 signature of exactly `message` by the identity signing key.
  Result<Signature> sign(std::span<const std::uint8_t> message) const;

 private:
  friend class Session;
  Account();

 public:
  Account(Account&&) noexcept = default;
  // The handle lives inside `memory_`: the old handle is cleared while its memory still exists,
  // and only then is the memory replaced (the buffer itself moves, so the new handle stays valid).
  Account& operator=(Account&& other) noexcept {
    handle_ = std::move(other.handle_);
    memory_ = std::move(other.memory_);
    return *this;
  }

 private:
  device_trust::SecureBytes memory_;
  std::unique_ptr<::OlmAccount, detail::ClearAccount> handle_;
};

// A double-ratchet session with one peer device.
class Session {
 public:
  // Starts a session towards a peer from its Curve25519 identity key and one of its one-time
  // keys (this system uses the peer's fallback key).
  static Result<Session> create_outbound(const Account& account, const PublicKey& peer_identity_key,
                                         const PublicKey& peer_one_time_key, RandomSource& random);
  // Accepts the session that a peer's pre-key message starts. The implementation checks that
  // the message comes from `peer_identity_key` and was made for one of the account's keys;
  // the message itself is then decrypted with `decrypt`.
  static Result<Session> create_inbound(Account& account, const PublicKey& peer_identity_key,
                                        const OlmMessage& pre_key_message);
  static Result<Session> unpickle(std::string_view pickle, const PickleKey& key);

  Result<std::string> pickle(const PickleKey& key) const;

  // Encrypting advances the sending chain; the first messages are pre-key messages until the
  // peer has answered.
  Result<OlmMessage> encrypt(std::span<const std::uint8_t> plaintext, RandomSource& random);
  // Decrypting advances the receiving chain; a message that fails to decrypt leaves the
  // session as it was.
  Result<device_trust::SecureBytes> decrypt(const OlmMessage& message);

 private:
  Session();

 public:
  Session(Session&&) noexcept = default;
  // The handle lives inside `memory_`: the old handle is cleared while its memory still exists,
  // and only then is the memory replaced (the buffer itself moves, so the new handle stays valid).
  Session& operator=(Session&& other) noexcept {
    handle_ = std::move(other.handle_);
    memory_ = std::move(other.memory_);
    return *this;
  }

 private:
  device_trust::SecureBytes memory_;
  std::unique_ptr<::OlmSession, detail::ClearSession> handle_;
};

}  // namespace zb::crypto
