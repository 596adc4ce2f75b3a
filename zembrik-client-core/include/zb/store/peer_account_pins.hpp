#pragma once

// What this device has verified of the other accounts it writes to and reads from: one pin per
// peer account (the checkpoint of its verified trust chain with the roster it gave, under a
// commitment), moved only from the checkpoint a caller verified from; and the last refusal of
// each account's devices or chain, kept so that the interface can say that a contact's devices
// changed without verification.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zb/base/error.hpp"
#include "zb/base/uuid.hpp"
#include "zb/crypto/roster/verified_roster.hpp"
#include "zb/store/local_store.hpp"

namespace zb::store {

// The two tables of the peer account pins, created with the store when missing.
extern const std::string_view kPeerTrustSchema;

// The pinned roster of `account_id`; absent while the account was never verified.
Result<std::optional<crypto::VerifiedRoster>> load_peer_account_pin(const LocalStore& store,
                                                                    const Uuid& account_id);

// The active device `device_id` of a pinned roster; absent while no pinned account lists it
// as active. A device listed by two accounts is refused ("peer device is pinned by two
// accounts").
Result<std::optional<crypto::VerifiedDevice>> find_pinned_peer_device(const LocalStore& store,
                                                                      const Uuid& device_id);

// Pins `roster` for its account: a first pin only while none is stored (`previous` absent), a
// later one only while the stored checkpoint is still `previous` ("peer account trust pin
// changed while pinning"). The caller has verified `roster` from `previous`.
Status save_peer_account_pin(const LocalStore& store,
                             const std::optional<crypto::TrustCheckpoint>& previous,
                             const crypto::VerifiedRoster& roster);

struct PeerTrustAlert {
  Uuid account_id;
  std::optional<Uuid> device_id;  // the refused device, when one device was refused
  std::string error;              // the refusal's outermost phrase
  std::int64_t recorded_at_ms = 0;

  friend bool operator==(const PeerTrustAlert&, const PeerTrustAlert&) = default;
};

// Keeps `alert` as its account's latest refusal, replacing the one before.
Status record_peer_trust_alert(const LocalStore& store, const PeerTrustAlert& alert);
// Every account's latest refusal, newest first.
Result<std::vector<PeerTrustAlert>> list_peer_trust_alerts(const LocalStore& store);
// Forgets the account's refusal (the user has seen it).
Status clear_peer_trust_alert(const LocalStore& store, const Uuid& account_id);

}  // namespace zb::store
