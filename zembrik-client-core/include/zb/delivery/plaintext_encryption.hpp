#pragma once

// The pending-plaintext queue drained into the outbox: each due text, reply, edit or deletion
// is encrypted for every device of its conversation's delivery roster and replaced by one
// outbox event in one transaction.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string_view>

#include "zb/base/error.hpp"
#include "zb/base/random.hpp"
#include "zb/net/api_client.hpp"

namespace zb::delivery {

inline constexpr std::uint32_t kPlaintextBatchSize = 32;
// The reason a row keeps while it waits for the network, without an attempt counted.
inline constexpr std::string_view kOfflineReason = "offline; waiting for network";

// Claims up to `batch_size` due rows and settles each one: promoted into the outbox, or handed
// back to the queue (rescheduled when the network was away, a failure recorded otherwise).
// Returns the number promoted. A row is encrypted for 1 to 127 recipient devices, like a
// fan-out; a payload beyond the outbox's limit fails that row like any other refusal. Only a
// failure of the queue itself ends the run with an error.
// `now_ms` is the one time of the whole run. The roster of each row is fetched and held
// against its accounts' verified trust chains (fetch_roster_to_encrypt_for) before the
// encryption-state lock is taken.
boost::asio::awaitable<Result<std::uint64_t>> encrypt_pending_plaintext(
    const net::ApiClient& client, std::int64_t now_ms, std::uint32_t batch_size,
    RandomSource& random = SystemRandom::instance());

}  // namespace zb::delivery
