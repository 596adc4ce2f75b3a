#pragma once

// The new device's second half of linking, once its user has confirmed the words: claim the
// link, run the target's half of the key setup, acknowledge it, check the pending ADMIT
// against the authenticated channel, consume the link, check the credentials' boundary against
// the ADMIT, then store the session, the verified trust state and the local account.
//
// A completion leaves the device either linked or not linked at all. The local account row is
// what activates a device at its next start, so it is written last; any failure before it
// leaves the device without an account and reports the failure. Just before the consume the
// task records in the store that its identity is being spent (kSpentLinkIdentityKey): the
// server may admit that identity from then on, so after a later failure the next join gives
// it up and starts over with a new one (see join_link_as_target).

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>
#include <string_view>

#include "backend/linking/linking_services.hpp"
#include "backend/linking/pending_link_records.hpp"
#include "zb/base/error.hpp"
#include "zb/device_trust/link_objects.hpp"
#include "zb/device_trust/transition.hpp"
#include "zb/net/credential_store.hpp"
#include "zb/store/local_account.hpp"
#include "zb/store/local_store.hpp"
#include "zb/wire/records/session.hpp"

namespace zb::linking {

inline constexpr std::string_view kNoTargetIdentity =
    "Идентификатор целевого устройства недоступен";
inline constexpr std::string_view kClaimBindingMismatch =
    "target claim transcript binding mismatch";
inline constexpr std::string_view kAdmitChannelMismatch =
    "ADMIT не соответствует аутентифицированному каналу";
inline constexpr std::string_view kBoundaryMismatch = "linked-device credential boundary mismatch";

// What a completed link leaves, as stored, for the bridge to apply.
struct LinkedDeviceOutcome {
  store::LocalAccount account;  // the link's account, the consumed device id, the given name
  wire::StoredSession session;  // version 1, from the consume's credentials
  net::PickleKey pickle_key{};
};

// The outcome, or the outermost phrase of the failure.
using TargetLinkCompletion = std::expected<LinkedDeviceOutcome, std::string>;

// The nine checks of the pending ADMIT against the channel: account, actor, subject, both
// subject keys, parent hash, sequence (head + 1), epoch and binding (T).
Status check_admit_against_channel(const device_trust::TrustTransition& admit,
                                   const device_trust::LinkTranscript& transcript,
                                   const device_trust::DeviceBundle& identity,
                                   const device_trust::Digest32& transcript_hash);

// The consume's credentials against the ADMIT: device id, sequence, head hash (the ADMIT's
// transition hash; a text that is not base64url of 32 bytes fails with the decoder's text)
// and epoch. `committed_at` is not read.
Status check_credential_boundary(const wire::LinkedDeviceCredentials& credentials,
                                 const device_trust::SignedTransition& admit);

// The whole second half. The pending link is consumed whatever the outcome, and its secrets
// go with it. Every request goes to the code's origin; none carries "Authorization" before the
// consume has answered. The device's encryption state is only read, never stored.
boost::asio::awaitable<TargetLinkCompletion> complete_link_as_target(
    store::LocalStore store, PendingTargetLink link, const LinkingServices& services);

}  // namespace zb::linking
