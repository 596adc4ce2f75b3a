/*
 * Fetches a conversation's delivery roster over HTTP, checks it, and flattens it into one trust
 * boundary per account plus a single list of recipient devices. A reply body passes through
 * `read_delivery_roster`, which checks it, and then `shape_delivery_roster`, which cannot fail and
 * relies on those checks. `fetch_delivery_roster` runs both steps on a fresh reply, and
 * `verify_delivery_roster` runs them on a body already at hand. Nothing is kept between calls.
 */
#include "zb/delivery/delivery_roster.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "zb/base/base64.hpp"

namespace zb::delivery {
namespace {

constexpr std::size_t kHeadHashBytes = 32;

// The caller passes each status that is not a success, so codes without a text of their own keep
// their number: 503 gives "delivery roster rejected with HTTP 503".
Error status_error(unsigned status) {
  switch (status) {
    case 401:
    case 403:
      return Error("authorization expired; sign in again");
    case 404:
      return Error("conversation is no longer available");
    case 409:
      return Error("recipient device is unavailable; ask the recipient to open or update the app");
    default:
      return Error(fmt::format("delivery roster rejected with HTTP {}", status));
  }
}

// Checks the form only: 32 bytes make 43 characters of unpadded base64url, and the length is
// tested after decoding.
Status check_head_hash(const std::string& head_hash) {
  auto decoded = base64_decode(head_hash, Base64::url_unpadded);
  if (!decoded) return std::unexpected(std::move(decoded.error()).wrap("decode delivery trust head"));
  if (decoded->size() != kHeadHashBytes) return fail("delivery trust head has invalid length");
  return {};
}

}  // namespace

Result<wire::DeliveryRoster> read_delivery_roster(std::string_view body,
                                                  const Uuid& conversation_id) {
  auto roster = wire::in_context(wire::read<wire::DeliveryRoster>(body),
                                 "decode verified delivery roster");
  if (!roster) return std::unexpected(std::move(roster.error()));
  // A roster for another conversation and one without accounts give the same error. Accounts
  // without devices pass, so the device list may still end up empty.
  if (roster->conversation_id != conversation_id || roster->accounts.empty()) {
    return fail("verified delivery roster binding mismatch");
  }
  // One malformed head hash refuses the whole roster; no account is dropped silently.
  for (const wire::DeliveryAccount& account : roster->accounts) {
    if (auto checked = check_head_hash(account.boundary.head_hash); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
  }
  return roster;
}

// Takes the roster by value so that hashes and devices can be moved out. Boundaries keep the
// account order, and an account whose devices are all left out still contributes its boundary.
VerifiedDeliveryRoster shape_delivery_roster(wire::DeliveryRoster roster,
                                             const Uuid& own_device_id) {
  VerifiedDeliveryRoster verified;
  for (wire::DeliveryAccount& account : roster.accounts) {
    verified.rosters.push_back({account.account_id, account.boundary.sequence,
                                std::move(account.boundary.head_hash),
                                account.boundary.revocation_epoch});
    for (wire::DeliveryDevice& device : account.devices) {
      // Only this very device is skipped; other devices of the same account remain recipients.
      if (device.device_id != own_device_id) verified.devices.push_back(std::move(device));
    }
  }
  // Stable, so that of several listings of one device the first one stays.
  std::ranges::stable_sort(verified.devices, {}, &wire::DeliveryDevice::device_id);
  // `unique` drops adjacent repeats only, so it depends on the sort above: ids 7, 3, 7 become 3,
  // 7, 7 and then 3, 7.
  const auto repeated = std::ranges::unique(verified.devices, {}, &wire::DeliveryDevice::device_id);
  verified.devices.erase(repeated.begin(), repeated.end());
  return verified;
}

Result<VerifiedDeliveryRoster> verify_delivery_roster(std::string_view body,
                                                      const Uuid& conversation_id,
                                                      const Uuid& own_device_id) {
  auto roster = read_delivery_roster(body, conversation_id);
  if (!roster) return std::unexpected(std::move(roster.error()));
  return shape_delivery_roster(std::move(*roster), own_device_id);
}

// The id is taken by value, so the coroutine holds its own copy across the wait; `client` is a
// reference and must outlive the call.
boost::asio::awaitable<Result<wire::DeliveryRoster>> fetch_delivery_roster_record(
    const net::ApiClient& client, Uuid conversation_id) {
  auto request = net::authorized_request(
      client, net::HttpMethod::get,
      fmt::format("/v2/conversations/{}/delivery-roster", conversation_id.to_string()));
  auto response = co_await client.http_client->send(std::move(request), kDeliveryRosterBodyLimit);
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (!response->is_success()) co_return std::unexpected(status_error(response->status));
  co_return read_delivery_roster(response->body, conversation_id);
}

boost::asio::awaitable<Result<VerifiedDeliveryRoster>> fetch_delivery_roster(
    const net::ApiClient& client, Uuid conversation_id) {
  auto roster = co_await fetch_delivery_roster_record(client, conversation_id);
  if (!roster) co_return std::unexpected(std::move(roster.error()));
  co_return shape_delivery_roster(std::move(*roster), client.device_id);
}

}  // namespace zb::delivery
