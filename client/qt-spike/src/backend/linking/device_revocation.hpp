#pragma once

// A trusted device deactivating another active device of its account: a revoke transition that
// extends the pinned head, signed with this device's identity, posted with a proof of the user's
// presence, then the trust refresh that the device list runs.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "backend/linking/account_device_tasks.hpp"
#include "backend/linking/linking_services.hpp"
#include "zb/base/uuid.hpp"
#include "zb/multi_device/api/multi_device_client.hpp"
#include "zb/net/credential_store.hpp"
#include "zb/store/local_store.hpp"

namespace zb::linking {

inline constexpr std::string_view kNoVerifiedDeviceRoster = "verified device roster is unavailable";
inline constexpr std::string_view kNoPinnedRosterForRevocation =
    "verified roster required before revocation";
inline constexpr std::string_view kRevocationNotBound =
    "revocation transition is not bound to the verified roster";
inline constexpr std::string_view kInvalidLocalRevocation = "invalid local revocation signature";
inline constexpr std::string_view kDecodeRevocationResponse = "decode device revocation response";

inline constexpr multi_device::UnreadPhrases kRevokeDeviceCall{"revoke account device",
                                                               "device revocation rejected"};
// The answer is one short boundary.
inline constexpr std::uint64_t kRevocationBodyLimit = 8 * 1024;

// What the bridge hands the task; the task owns it.
struct DeviceRevocationInput {
  store::LocalStore store;
  std::string access_token;
  net::PickleKey pickle_key{};
  Uuid device_id;         // this device, the actor
  Uuid target_device_id;  // the device to revoke
};

// The rows of the trust refresh after the revocation, or the outermost phrase of the failure.
// Nothing is posted before the transition is signed, still extends the pinned head and
// verifies; the presence challenge is the only earlier request. The request is never repeated.
boost::asio::awaitable<DeviceListLoad> revoke_account_device(DeviceRevocationInput input,
                                                             LinkingServices services);

}  // namespace zb::linking
