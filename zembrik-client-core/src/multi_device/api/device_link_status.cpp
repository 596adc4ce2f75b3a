#include "zb/multi_device/api/device_link_status.hpp"

namespace zb::multi_device {

namespace {

constexpr EndpointPhrases kLinkStatusCall{"fetch device link", "device link status rejected",
                                          "decode device link status"};
// A link's summary carries a device bundle, a proof and a few short texts.
constexpr std::uint64_t kLinkStatusBodyLimit = 64 * 1024;

}  // namespace

boost::asio::awaitable<Result<wire::DeviceLinkSummary>> fetch_device_link_status(
    const MultiDeviceClient& client, const Uuid& link_id) {
  co_return co_await call_endpoint<wire::DeviceLinkSummary>(
      client, client_request(client, net::HttpMethod::get, "/v2/device-links/" + link_id.to_string()),
      kLinkStatusBodyLimit, kLinkStatusCall);
}

}  // namespace zb::multi_device
