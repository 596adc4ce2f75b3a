#pragma once

// One send pass over the outbox: each due row is posted to "/v2/events"; acknowledged rows
// are marked sent and kept in the local event cache, the others go back to the queue.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string_view>

#include "zb/base/clock.hpp"
#include "zb/base/error.hpp"
#include "zb/net/api_client.hpp"

namespace zb::delivery {

struct OutboxSendReport {
  std::uint64_t sent = 0;    // acknowledged and marked sent
  std::uint64_t failed = 0;  // handed back by a failure record or a reschedule
  bool authorization_failed = false;  // the pass stopped at HTTP 401 or 403

  friend bool operator==(const OutboxSendReport&, const OutboxSendReport&) = default;
};

inline constexpr std::uint32_t kOutboxBatchSize = 32;
inline constexpr std::uint64_t kSendAcknowledgementBodyLimit = 64 * 1024;

// The texts a row keeps after a failure.
inline constexpr std::string_view kLegacyPayloadBlocked =
    "legacy outbox payload blocked: v2 re-encryption required";
inline constexpr std::string_view kAuthorizationFailed = "authorization failed";
inline constexpr std::string_view kDecodeAcknowledgement = "decode v2 send acknowledgement";
inline constexpr std::string_view kAcknowledgementWithoutRosters =
    "v2 send acknowledgement omitted roster boundaries";
inline constexpr std::string_view kLocalAccountUnavailable = "local account is unavailable";

// Claims up to 32 due rows and posts them one at a time, in queue order. A row that can never
// succeed as it stands (a payload that does not decode, an acknowledgement that does not, is
// longer than the limit or omits the roster boundaries, no local account to record it under)
// gets a failure recorded
// and the pass goes on. The pass stops early only at HTTP 401 or 403, and ends with an error
// only when the queue itself fails. `now_ms` is the one time of the pass; `clock` gives the
// cached event's time.
boost::asio::awaitable<Result<OutboxSendReport>> send_outbox_events(
    const net::QuickApiClient& client, std::int64_t now_ms,
    const Clock& clock = SystemClock::instance());

// The plain-request part of a full client, for a pass that the holder of one runs.
net::QuickApiClient quick_client_of(const net::ApiClient& client);

}  // namespace zb::delivery
