#pragma once

// What this device has verified of the other accounts it writes to and reads from: one pin per
// peer account (the checkpoint of its verified trust chain with the roster it gave, under a
// commitment), moved only from the checkpoint a caller verified from; and the last refusal of
// each account's devices or chain in each conversation, kept until a roster of that
// conversation verifies for the account, so that the interface can say that a contact's
// device failed verification.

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
  Uuid conversation_id;  // the conversation whose roster was refused
  Uuid account_id;
  std::optional<Uuid> device_id;  // the refused device, when one device was refused
  std::string error;              // the refusal's outermost phrase
  std::int64_t recorded_at_ms = 0;

  friend bool operator==(const PeerTrustAlert&, const PeerTrustAlert&) = default;
};

// Keeps `alert` as its account's latest refusal in its conversation, replacing the one before.
Status record_peer_trust_alert(const LocalStore& store, const PeerTrustAlert& alert);
// Every standing refusal, newest first.
Result<std::vector<PeerTrustAlert>> list_peer_trust_alerts(const LocalStore& store);
// The standing refusals of one conversation, newest first.
Result<std::vector<PeerTrustAlert>> list_conversation_trust_alerts(const LocalStore& store,
                                                                   const Uuid& conversation_id);
// Forgets the account's refusal in the conversation (a roster of it verified the account).
Status clear_peer_trust_alert(const LocalStore& store, const Uuid& conversation_id,
                              const Uuid& account_id);

// Drops the account's pin; this device's own account is held to its own pinned chain, never
// to a pin of this kind.
Status forget_peer_account_pin(const LocalStore& store, const Uuid& account_id);

}  // namespace zb::store
