#pragma once

// The trusted device's first half of linking a new device: make sure the account's trust head
// is pinned (posting the account's genesis when none is), check that the verified chain leaves
// room for one more active device, prove the user's presence, create the link on the server,
// post the manual code once, then answer the new device's Noise handshake through the relay
// until both devices hold the eight words.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "backend/linking/linking_services.hpp"
#include "backend/linking/pending_link_records.hpp"
#include "zb/base/uuid.hpp"
#include "zb/crypto/roster/verified_roster.hpp"
#include "zb/multi_device/api/multi_device_client.hpp"
#include "zb/net/credential_store.hpp"
#include "zb/store/local_store.hpp"
#include "zb/wire/records/device_links.hpp"

namespace zb::linking {

inline constexpr std::string_view kNoLocalAccount = "local account is unavailable";
inline constexpr std::string_view kNoDeviceIdentity = "local device identity is unavailable";
inline constexpr std::string_view kNoPinnedRoster = "verified roster required before linking";
inline constexpr std::string_view kInvalidLinkExpiry = "invalid device link expiry";
inline constexpr std::string_view kInvalidLinkResponse = "invalid device link response";
inline constexpr std::string_view kDesktopUiUnavailable = "desktop UI is unavailable";
inline constexpr std::string_view kNoTrustCheckpoint = "verified trust checkpoint is unavailable";
inline constexpr std::string_view kHandshakeExpired = "Noise handshake expired";
// The account already holds as many active devices as it may.
inline constexpr std::string_view kDeviceLimitReached = "device limit reached";

inline constexpr multi_device::EndpointPhrases kCreateLinkCall{
    "create device link", "device link rejected", "decode device link"};
// The answer is a short record; anything near this size is not one.
inline constexpr std::uint64_t kCreateLinkBodyLimit = 8 * 1024;
// One second beyond the lifetime asked for, for the server's rounding.
inline constexpr std::int64_t kLinkExpiryWindowMs = 121'000;

// What the bridge hands the task; the task owns it.
struct DeviceLinkInput {
  store::LocalStore store;
  std::string access_token;
  std::string name;      // typed for the new device; used only by a genesis
  std::string platform;  // likewise
  Uuid device_id;        // this device
  net::PickleKey pickle_key{};
};

// Posts the created link to the interface; false when it was not queued.
using DeviceLinkProgress = std::function<bool(IssuedDeviceLink)>;

struct CreatedDeviceLink {
  IssuedDeviceLink link;
  IssuerHandshake handshake;
};

// The link and its finished handshake, or the outermost phrase of the failure.
using DeviceLinkCreation = std::expected<CreatedDeviceLink, std::string>;

// The server's answer must be RFC 3339 ("invalid device link expiry"), name the link sent in
// the state "pending", expire in (reference, reference + 121 s], and repeat the pinned head
// ("invalid device link response"; a head hash that does not decode fails with the decoder's
// text). Gives the expiry in Unix ms.
Result<std::int64_t> check_created_link(const wire::DeviceLinkCreated& answer, const Uuid& link_id,
                                        const crypto::TrustCheckpoint& pinned,
                                        std::int64_t reference_ms);

// Whether the account's verified chain, as this device stored it, leaves room for one more
// active device; true while none is stored, as a genesis then comes first.
Result<bool> account_has_room(const store::LocalStore& store);

// Posts `progress` exactly once, when the link exists and before the relay is polled; no
// request is retried, and nothing done before a failure is undone.
boost::asio::awaitable<DeviceLinkCreation> create_device_link(DeviceLinkInput input,
                                                              const LinkingServices& services,
                                                              DeviceLinkProgress progress);

}  // namespace zb::linking
