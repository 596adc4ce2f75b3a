/*
 * Polls the relay for the state of one link while the new device waits, and sends the request that
 * ends the link from this side. Each poll's status passes through end_of, which yields either an
 * end or nothing, and nothing means another round. The watch and the cancellation build separate
 * HTTP clients and share no state, so neither needs the other to have run.
 */
#include "backend/linking/target_link_watch.hpp"

#include <utility>

#include "backend/linking/link_requests.hpp"
#include "zb/base/base64.hpp"
#include "zb/multi_device/api/multi_device_client.hpp"
#include "zb/multi_device/noise/noise_relay_client.hpp"

namespace zb::linking {
namespace {

namespace asio = boost::asio;
namespace md = multi_device;

// After the handshake the issuer's next frame is number 2, which only an approval sends.
constexpr std::uint16_t kHandshakeFrames = 1;

std::optional<TargetLinkEnd> end_of(const Result<net::HttpResponse>& response) {
  if (!response) return std::nullopt;
  if (response->status == 404 || response->status == 409) return TargetLinkEnd::cancelled;
  if (response->status == 410) return TargetLinkEnd::expired;
  return std::nullopt;
}

}  // namespace

asio::awaitable<TargetLinkWatch> watch_target_link(TargetLinkWatchInput input,
                                                 const LinkingServices& services) {
  auto client = net::HttpClient::build(md::kMultiDeviceClientSettings);
  if (!client) co_return TargetLinkWatch(client.error().outermost_phrase());
  while (!input.stop.stop_requested()) {
    co_await services.sleeper(kLinkWatchInterval);
    if (input.stop.stop_requested()) break;
    // Checked before the request, so expiry is noticed even while the relay cannot be reached; the
    // exact millisecond of expiry already counts as expired.
    if (now_unix_ms(services.clock) >= input.expires_at_ms) co_return TargetLinkEnd::expired;
    auto response = co_await (*client)->send(
        md::relay_poll_request(input.code.origin, input.code.link_id, md::RelayRole::target,
                               kHandshakeFrames, {input.code.capability, std::nullopt}),
        kLinkRequestBodyLimit);
    // A stop requested during the poll does not hide its answer: a 409 still ends the watch as
    // cancelled, while a 200 leads back to the loop condition, which sees the stop.
    if (const auto end = end_of(response)) co_return *end;
  }
  co_return TargetLinkEnd::stopped;
}

asio::awaitable<DeviceLinkCancellation> cancel_link_as_target(md::ManualLinkCode code) {
  auto client = net::HttpClient::build(md::kMultiDeviceClientSettings);
  if (!client) co_return std::unexpected(client.error().outermost_phrase());
  net::HttpRequest request(net::HttpMethod::delete_,
                           code.origin + "/v2/device-links/" + code.link_id.to_string());
  request.set_secret_header("x-link-capability",
                            base64_encode(code.capability.view(), Base64::url_unpadded));
  auto cancelled =
      co_await md::call_endpoint_unread(**client, std::move(request), kLinkRequestBodyLimit,
                                        md::SuccessRule::only_success, kCancelLinkCall);
  if (!cancelled) co_return std::unexpected(cancelled.error().outermost_phrase());
  co_return DeviceLinkCancellation{};
}

}  // namespace zb::linking
