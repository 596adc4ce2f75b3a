#pragma once

// One pass over the pending upload queue: each claimed voice note or file is sealed, its blobs
// uploaded, and its content record handed to the roster fan-out as one outbox event; then the
// row and its staging file are removed. The row's lease is renewed while the row is processed
// (after every blob and every back-off wait, and on a timer in between), so that a long upload
// keeps its row from a second sender.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "zb/base/clock.hpp"
#include "zb/base/error.hpp"
#include "zb/base/random.hpp"
#include "zb/delivery/blob_upload.hpp"
#include "zb/net/api_client.hpp"

namespace zb::delivery {

inline constexpr std::uint32_t kPendingUploadBatch = 8;
inline constexpr std::string_view kInvalidUploadRecipients =
    "verified upload roster has invalid recipient count";
inline constexpr std::string_view kUnsupportedUploadKind = "unsupported pending upload kind";
inline constexpr std::string_view kUploadLeaseLost = "pending upload lease was lost";

struct PendingUploadOptions {
  // Measures the time since the pass began; a renewal's time is `now_ms` moved on by it.
  const Clock* clock = &SystemClock::instance();
  // How often the lease is renewed during one long request; well inside its 30 seconds.
  std::chrono::milliseconds lease_renewal_interval{10'000};
  Sleeper sleep = steady_sleep;  // the upload's back-off waits
  RandomSource* random = &SystemRandom::instance();
};

// The number of rows finished (handed to the fan-out now, or found already in the outbox). A
// failed row is rescheduled when it failed for want of a network, else recorded as a counted
// failure; only a failing claim, reschedule or failure record ends the pass with an error.
boost::asio::awaitable<Result<std::uint32_t>> process_pending_uploads(
    const net::ApiClient& client, std::int64_t now_ms, std::uint32_t limit,
    const PendingUploadOptions& options = {});

}  // namespace zb::delivery
