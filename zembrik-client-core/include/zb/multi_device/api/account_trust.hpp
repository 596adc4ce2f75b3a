#pragma once

// The account's trust chain on the server: submitting the genesis of a new account and the
// refresh that fetches the chain and the device list, verifies them itself, stores what it
// verified and returns the devices with the roster.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "zb/base/error.hpp"
#include "zb/crypto/roster/verified_roster.hpp"
#include "zb/device_trust/transition.hpp"
#include "zb/multi_device/api/multi_device_client.hpp"
#include "zb/wire/records/devices.hpp"

namespace zb::multi_device {

// The body of the genesis request for `genesis`, which must be a genesis acted by `device_id`
// ("genesis is not bound to the current device") and carry a valid signature ("invalid local
// genesis signature"). The name is cleaned to 80 characters, the platform to 32.
Result<wire::TrustGenesisRequest> genesis_request(const Uuid& device_id,
                                                  const device_trust::SignedTransition& genesis,
                                                  std::string_view name, std::string_view platform);

// The server must have recorded exactly `genesis` as the account's head: same account,
// sequence 1, epoch 0 and the genesis's own hash ("account trust genesis response mismatch").
// Returns the summary with the head text as received.
Result<wire::TrustSummary> check_genesis_reply(const device_trust::SignedTransition& genesis,
                                               const wire::TrustUpdateResponse& reply);

// POST "/v2/account/trust/genesis". Nothing is sent when the genesis is refused, and nothing is
// stored: the caller's next refresh pins the chain.
boost::asio::awaitable<Result<wire::TrustSummary>> create_account_trust_genesis(
    const MultiDeviceClient& client, const device_trust::SignedTransition& genesis,
    std::string_view name, std::string_view platform);

struct VerifiedAccountDevices {
  std::vector<wire::AccountDevice> devices;  // cleaned and in display order
  crypto::VerifiedRoster roster;             // checkpoint at the chain's head
};

// Display order: the current device first, then by state (active, incomplete, blocked,
// revoked); ties keep their order.
void sort_account_devices(std::vector<wire::AccountDevice>& devices);

// The part of the refresh after both replies have arrived: binds the replies to each other and
// to this device, verifies the chain (from `pinned`, the checkpoint read before the requests,
// or from its genesis), holds the server's view against the verified one, and stores the
// result by compare-and-set against `pinned`. Nothing is stored when any check fails.
Result<VerifiedAccountDevices> accept_account_trust(const store::LocalStore& store,
                                                    const Uuid& device_id,
                                                    const std::optional<crypto::TrustCheckpoint>& pinned,
                                                    const wire::TrustResponse& trust,
                                                    const wire::DevicesResponse& devices);

// GET "/v2/account/trust?after_sequence=N" (N the pinned sequence, 0 without a pin), then GET
// "/v2/account/devices", then accept_account_trust.
boost::asio::awaitable<Result<VerifiedAccountDevices>> refresh_account_trust(
    const MultiDeviceClient& client);

}  // namespace zb::multi_device
