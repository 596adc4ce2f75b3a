#pragma once

// The delivery roster held against the accounts' own signed trust chains. The server names the
// devices of every account in a conversation; only a device that its account's verified chain
// holds as active, with the same identity keys, is encrypted for or decrypted from. This
// device's own account answers to this device's own pinned chain. Each peer account's chain is
// verified once and pinned in the store; the pin is reused, without a request, for as long as
// the rosters name its head, and moves only by a verified suffix. Only the accounts of the
// devices this device holds for the conversation take part: in a direct chat this device's own
// account and the one other account of its peer, in a group those of its members; while the
// members are unknown, the own account alone.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "zb/base/clock.hpp"
#include "zb/base/error.hpp"
#include "zb/base/uuid.hpp"
#include "zb/crypto/roster/verified_roster.hpp"
#include "zb/delivery/delivery_roster.hpp"
#include "zb/net/api_client.hpp"
#include "zb/wire/records/devices.hpp"

namespace zb::delivery {

inline constexpr std::string_view kDeviceNotInChain =
    "delivery roster device is not an active device of its account's verified trust chain";
inline constexpr std::string_view kDeviceKeyMismatch =
    "delivery roster device keys differ from its account's verified trust chain";
inline constexpr std::string_view kBoundaryNotHead =
    "delivery roster boundary is not the account's verified trust head";
inline constexpr std::string_view kAccountNotMember =
    "delivery roster account is not a member of the conversation";
inline constexpr std::string_view kPeerTrustBindingMismatch =
    "peer account trust response binding mismatch";

// A chain of a few hundred transitions at about 500 characters each.
inline constexpr std::uint64_t kPeerTrustChainBodyLimit = 8 * 1024 * 1024;

// An account, or one device of it, that the roster named and its verified chain did not back.
struct PeerTrustRefusal {
  Uuid account_id;
  std::optional<Uuid> device_id;  // absent: the account's chain or boundary was refused
  Error error;
};

struct TrustedDeliveryRoster {
  VerifiedDeliveryRoster roster;  // the server's boundaries; only the devices the chains back
  std::vector<PeerTrustRefusal> refusals;
  std::uint32_t chain_requests = 0;  // account chains fetched for this roster
  // Whether a device of an account other than this device's own is kept.
  bool reaches_another_account = false;
};

// The account's roster after the server's chain reply: from `pinned` by the reply's suffix
// (the pinned head must not be rolled back or forked: the texts of the chain verification), or
// the whole chain from its genesis. The reply's head must be the verified one.
Result<crypto::VerifiedRoster> verify_peer_chain(const std::optional<crypto::VerifiedRoster>& pinned,
                                                 const Uuid& account_id,
                                                 const wire::TrustResponse& reply);

// Whether the roster's boundary names exactly `checkpoint`.
bool boundary_names(const wire::V2EventRoster& boundary, const crypto::TrustCheckpoint& checkpoint);

// The devices of one account that `verified` holds as active with the same two identity keys
// go to `trusted`; every other one is refused. A device whose bundle does not decode is passed
// on unchecked: nothing can be encrypted for it, and the encryption reports its fault.
std::vector<PeerTrustRefusal> check_account_devices(const crypto::VerifiedRoster* verified,
                                                    const Uuid& account_id,
                                                    std::span<const wire::DeliveryDevice> devices,
                                                    std::vector<wire::DeliveryDevice>& trusted);

// Holds every account of the server's `roster` that lists a device (other than this one)
// against its verified chain. This device's own account: its own pinned chain, its boundary
// behind that head refused as a rollback. A peer account: the pin when the boundary names it,
// else the chain fetched from the server (GET "/v2/accounts/{id}/trust?after_sequence=N", N
// the pinned sequence or 0) and verified, and the pin moved. An account that is not a member
// of the conversation, as above, gets nothing. Each refused account keeps its
// refusal in the store for the interface, under the roster's conversation, until a roster of
// that conversation verifies it. Fails only when the store fails or a chain request gets no
// answer (so that an offline row waits).
boost::asio::awaitable<Result<TrustedDeliveryRoster>> trust_delivery_roster(
    const net::ApiClient& client, wire::DeliveryRoster roster,
    const Clock& clock = SystemClock::instance());

// fetch_delivery_roster_record, then trust_delivery_roster.
boost::asio::awaitable<Result<TrustedDeliveryRoster>> fetch_trusted_delivery_roster(
    const net::ApiClient& client, Uuid conversation_id, const Clock& clock = SystemClock::instance());

// For senders: the trusted roster, or the first refusal when it leaves no device of another
// account to encrypt for (then only this account's own devices would get the content).
boost::asio::awaitable<Result<VerifiedDeliveryRoster>> fetch_roster_to_encrypt_for(
    const net::ApiClient& client, Uuid conversation_id, const Clock& clock = SystemClock::instance());

}  // namespace zb::delivery
