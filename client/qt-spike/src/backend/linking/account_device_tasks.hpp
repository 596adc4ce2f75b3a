#pragma once

// The devices screen's three small tasks: the account's device list, loaded only together with
// the verified trust chain, and the status and the cancellation of the link this device issued.
// Each takes its own copies, the services included, and hands back one result: its value, or
// the outermost phrase of its failure. None of them touches the pending link records.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "backend/linking/linking_services.hpp"
#include "zb/base/uuid.hpp"
#include "zb/multi_device/api/multi_device_client.hpp"
#include "zb/store/local_store.hpp"
#include "zb/wire/records/device_links.hpp"
#include "zb/wire/records/devices.hpp"

namespace zb::linking {

inline constexpr multi_device::UnreadPhrases kCancelLinkCall{"cancel device link",
                                                             "device link cancellation rejected"};

// What the bridge hands each task.
struct AccountDeviceInput {
  store::LocalStore store;
  std::string access_token;
  Uuid device_id;  // this device
};

using DeviceListLoad = std::expected<std::vector<wire::AccountDevice>, std::string>;
using DeviceLinkStatus = std::expected<wire::DeviceLinkSummary, std::string>;
using DeviceLinkCancellation = std::expected<void, std::string>;

// The trust refresh: the rows it verified and stored, cleaned and in display order.
boost::asio::awaitable<DeviceListLoad> load_device_list(AccountDeviceInput input,
                                                        LinkingServices services);

// GET "/v2/device-links/{link id}", the summary as the server gave it.
boost::asio::awaitable<DeviceLinkStatus> poll_device_link_status(AccountDeviceInput input,
                                                                 Uuid link_id,
                                                                 LinkingServices services);

// DELETE "/v2/device-links/{link id}" with the bearer and no body; only 200 to 299 succeed,
// and the answer's body is dropped unread.
boost::asio::awaitable<DeviceLinkCancellation> delete_device_link(AccountDeviceInput input,
                                                                  Uuid link_id,
                                                                  LinkingServices services);

}  // namespace zb::linking
