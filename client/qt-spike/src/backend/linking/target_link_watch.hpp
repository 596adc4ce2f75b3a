#pragma once

// The new device's view of a link while its user compares the words: whether the trusted
// device has ended the link meanwhile, and its own way to end it when the user goes back. Both
// authenticate with the link code's capability, as every request of the new device before its
// consume does.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <utility>
#include <stop_token>

#include "backend/linking/account_device_tasks.hpp"
#include "backend/linking/linking_services.hpp"
#include "zb/multi_device/manual_link_code.hpp"

namespace zb::linking {

// How often the watch asks the relay; the user learns of the other side's end within it.
inline constexpr std::chrono::milliseconds kLinkWatchInterval{1000};

// How a watch ended: asked to stop, or the link can no longer finish.
enum class TargetLinkEnd : std::uint8_t { stopped, cancelled, expired };
// The end of a watch; one that could not start ends as stopped, with the reason.
struct TargetLinkWatch {
  TargetLinkWatch(TargetLinkEnd how) : end(how) {}
  explicit TargetLinkWatch(std::string why) : failure(std::move(why)) {}

  TargetLinkEnd end = TargetLinkEnd::stopped;
  std::string failure;
};

// The link to watch, whose expiry the issuer's hello announced (Unix ms).
struct TargetLinkWatchInput {
  multi_device::ManualLinkCode code;
  std::int64_t expires_at_ms = 0;
  std::stop_token stop;
};

// Asks the relay for the issuer's frames after the handshake every kLinkWatchInterval until
// `stop` is requested or the link is over: a link the server calls closed (409) or unknown
// (404) was cancelled; one it calls gone (410), or whose expiry has passed on this device's
// clock, expired. Any other answer is waited out, so one lost request never ends a link that
// still runs. Only the status is read.
boost::asio::awaitable<TargetLinkWatch> watch_target_link(TargetLinkWatchInput input,
                                                        const LinkingServices& services);

// DELETE "/v2/device-links/{link id}" with the capability and no body; only 200 to 299 succeed,
// and the answer's body is dropped unread.
boost::asio::awaitable<DeviceLinkCancellation> cancel_link_as_target(
    multi_device::ManualLinkCode code);

}  // namespace zb::linking
