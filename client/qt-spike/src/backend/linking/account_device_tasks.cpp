/*
 * Runs three requests about the account's devices and device links through the same steps: build a
 * client from the input, await one call, return its value or its error's outermost phrase. The
 * tasks share no state; input and services are taken by value, so the coroutine frame keeps them
 * alive across each suspension. A client that cannot be built ends the task before a request goes
 * out.
 */
#include "backend/linking/account_device_tasks.hpp"

#include <utility>

#include "backend/linking/link_requests.hpp"
#include "zb/multi_device/api/account_trust.hpp"
#include "zb/multi_device/api/device_link_status.hpp"

namespace zb::linking {
namespace {

namespace asio = boost::asio;
namespace md = multi_device;

// Moves the store and the token out of `input`, so it may be called once per input; afterwards
// only the device id there is still good to read.
Result<md::MultiDeviceClient> client_of(AccountDeviceInput& input,
                                        const LinkingServices& services) {
  return md::new_multi_device_client(std::move(input.store), services.origin,
                                     std::move(input.access_token), input.device_id);
}

}  // namespace

asio::awaitable<DeviceListLoad> load_device_list(AccountDeviceInput input,
                                                 LinkingServices services) {
  auto client = client_of(input, services);
  if (!client) co_return std::unexpected(client.error().outermost_phrase());
  auto refreshed = co_await md::refresh_account_trust(*client);
  // A failed refresh gives the error alone, with no older list in its place.
  if (!refreshed) co_return std::unexpected(refreshed.error().outermost_phrase());
  co_return std::move(refreshed->devices);
}

asio::awaitable<DeviceLinkStatus> poll_device_link_status(AccountDeviceInput input, Uuid link_id,
                                                          LinkingServices services) {
  auto client = client_of(input, services);
  if (!client) co_return std::unexpected(client.error().outermost_phrase());
  auto summary = co_await md::fetch_device_link_status(*client, link_id);
  if (!summary) co_return std::unexpected(summary.error().outermost_phrase());
  co_return std::move(*summary);
}

asio::awaitable<DeviceLinkCancellation> delete_device_link(AccountDeviceInput input, Uuid link_id,
                                                           LinkingServices services) {
  auto client = client_of(input, services);
  if (!client) co_return std::unexpected(client.error().outermost_phrase());
  net::HttpRequest request = md::client_request(*client, net::HttpMethod::delete_,
                                                "/v2/device-links/" + link_id.to_string());
  // The answer's body carries nothing the caller needs, so success is judged by the status alone
  // and the result below is an empty value.
  auto cancelled =
      co_await md::call_endpoint_unread(*client->http, std::move(request), kLinkRequestBodyLimit,
                                        md::SuccessRule::only_success, kCancelLinkCall);
  if (!cancelled) co_return std::unexpected(cancelled.error().outermost_phrase());
  co_return DeviceLinkCancellation{};
}

}  // namespace zb::linking
