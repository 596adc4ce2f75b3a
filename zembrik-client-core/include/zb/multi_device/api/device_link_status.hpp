#pragma once

#include <boost/asio/awaitable.hpp>

#include "zb/base/error.hpp"
#include "zb/base/uuid.hpp"
#include "zb/multi_device/api/multi_device_client.hpp"
#include "zb/wire/records/device_links.hpp"

namespace zb::multi_device {

// GET "/v2/device-links/{link id}": the server's view of one link, returned unexamined.
boost::asio::awaitable<Result<wire::DeviceLinkSummary>> fetch_device_link_status(
    const MultiDeviceClient& client, const Uuid& link_id);

}  // namespace zb::multi_device
