#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "zb/base/base64.hpp"
#include "zb/base/error.hpp"
#include "zb/base/uuid.hpp"
#include "zb/crypto/key_records.hpp"
#include "zb/crypto/olm.hpp"
#include "zb/crypto/pickle_key.hpp"
#include "zb/device_trust/link_objects.hpp"

namespace zb::crypto {

// The device's encryption state in memory, decoded from the stored snapshot for one operation
// and owned by it; never shared between threads.
struct CryptoState {
  Account account;
  DeviceKeyBundle public_bundle;                  // this device's own signed bundle
  std::map<Uuid, std::vector<Session>> sessions;  // per peer device, oldest first
  std::map<Uuid, DeviceKeyBundle> peer_pins;
  Uuid device_id;
};

inline constexpr std::uint8_t kCryptoSnapshotVersion = 1;

// Sessions kept per peer device: the newest ones, enough to open messages still in flight
// from sessions the peer has since replaced. A peer that starts session after session cannot
// grow the state, or the cost of saving it with every message, without limit.
inline constexpr std::size_t kMaxSessionsPerPeer = 4;

// Appends `session` as the peer's newest and drops its oldest beyond the limit.
void add_peer_session(CryptoState& state, const Uuid& peer_device_id, Session session);

// The `EncryptedSnapshot` JSON of the state; the account and every session are pickled and
// encrypted under `key`, which itself is not part of the snapshot.
Result<Bytes> encode_crypto_snapshot(const CryptoState& state, const PickleKey& key);
// Reads, checks and restores a snapshot; nothing partial is returned on failure.
Result<CryptoState> decode_crypto_snapshot(std::span<const std::uint8_t> snapshot,
                                           const PickleKey& key);

// This device's keys, decoded from its public bundle.
Result<device_trust::DeviceBundle> local_identity_keys(const CryptoState& state);
// Six groups of four hexadecimal digits that both devices of a pair compute alike.
Result<std::string> pinned_peer_fingerprint(const CryptoState& state, const Uuid& peer_device_id);
// An Ed25519 signature of exactly `message` by the device's identity key.
Result<Signature> sign_with_device_identity(const CryptoState& state,
                                            std::span<const std::uint8_t> message);

}  // namespace zb::crypto
