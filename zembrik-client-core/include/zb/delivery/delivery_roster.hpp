#pragma once

// The verified delivery roster of a conversation: the trust-chain boundary of every account
// taking part, which each outgoing event carries, and the recipient devices with their device
// bundles, without this device.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string_view>
#include <vector>

#include "zb/base/error.hpp"
#include "zb/base/uuid.hpp"
#include "zb/net/api_client.hpp"
#include "zb/wire/records/delivery.hpp"

namespace zb::delivery {

struct VerifiedDeliveryRoster {
  // One per account, in the server's order; each `head_hash` exactly as received.
  std::vector<wire::V2EventRoster> rosters;
  // Every account's devices but this one, ascending by device id, each device once.
  std::vector<wire::DeliveryDevice> devices;
};

// A roster of 127 devices with their bundles is about 30 KiB; this leaves room for long ids.
inline constexpr std::uint64_t kDeliveryRosterBodyLimit = 1024 * 1024;

// GET "/v2/conversations/{id}/delivery-roster" and the checks below. A transport failure is
// the HTTP client's error unchanged; statuses map to the texts the user sees.
boost::asio::awaitable<Result<VerifiedDeliveryRoster>> fetch_delivery_roster(
    const net::ApiClient& client, Uuid conversation_id);

// The request and the checks of fetch_delivery_roster, with the server's record kept whole:
// each account with its boundary and its devices.
boost::asio::awaitable<Result<wire::DeliveryRoster>> fetch_delivery_roster_record(
    const net::ApiClient& client, Uuid conversation_id);

// The checks of a 2xx body: a `DeliveryRoster` for `conversation_id` with at least one
// account, every trust head 32 bytes of strict base64url.
Result<wire::DeliveryRoster> read_delivery_roster(std::string_view body,
                                                  const Uuid& conversation_id);
// The boundaries in the server's order, and the devices without `own_device_id`, sorted by id
// and de-duplicated, the first listing of a device kept.
VerifiedDeliveryRoster shape_delivery_roster(wire::DeliveryRoster roster,
                                             const Uuid& own_device_id);

// Both of the above on a 2xx body.
Result<VerifiedDeliveryRoster> verify_delivery_roster(std::string_view body,
                                                      const Uuid& conversation_id,
                                                      const Uuid& own_device_id);

}  // namespace zb::delivery
