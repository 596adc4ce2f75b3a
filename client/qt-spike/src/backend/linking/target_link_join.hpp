#pragma once

// The new device's first half of linking: refuse a device that already belongs to an account,
// make or reuse this device's encryption identity, then play the Noise initiator with the
// issuing device through the server's relay until both devices hold the eight words.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "backend/linking/linking_services.hpp"
#include "backend/linking/pending_link_records.hpp"
#include "zb/base/error.hpp"
#include "zb/multi_device/manual_link_code.hpp"
#include "zb/store/local_store.hpp"

namespace zb::linking {

inline constexpr std::string_view kAccountAlreadyActive =
    "На этом устройстве уже активирован аккаунт";
inline constexpr std::string_view kLinkCodeExpired = "Код подключения истёк";
// The `client_metadata` key under which a completion names the device id whose identity it is
// spending, from just before its consume until its local account is stored.
inline constexpr std::string_view kSpentLinkIdentityKey = "link_spent_device_id";

// What the bridge hands the task; the task owns it.
struct TargetLinkInput {
  store::LocalStore store;
  multi_device::ManualLinkCode code;  // parsed, of the default server origin
  std::string device_name;            // trimmed, 1 to 80 characters
};

// The pending link with its words, or the outermost phrase of the failure.
using TargetLinkJoin = std::expected<PendingTargetLink, std::string>;

// Everything that is refused locally is refused before any request: a stored local account, a
// device name that the local account could not keep, an unreadable pickle key. The identity is
// made (and stored) before the first request, so it stays when the relay fails afterwards; a
// stored identity is reused, and one that the pickle key no longer opens is replaced, since no
// account holds it. An identity that a failed completion named as spent (kSpentLinkIdentityKey)
// is replaced too, since the server may already have admitted it: the trust state stored for it
// is dropped and the marker cleared, and the new identity gets a new device id. The task's only
// deadline is the relay's expiry of the link.
boost::asio::awaitable<TargetLinkJoin> join_link_as_target(TargetLinkInput input,
                                                           const LinkingServices& services);

// A copy of the issuer's frame `wanted`, polled for from `after` every 250 ms. It ends only with
// that frame or with the first failing poll; it sends nothing and keeps nothing between calls.
boost::asio::awaitable<Result<Bytes>> wait_for_issuer_relay_frame(
    const multi_device::ManualLinkCode& code, std::uint16_t after, std::uint16_t wanted,
    const LinkingServices& services);

}  // namespace zb::linking
