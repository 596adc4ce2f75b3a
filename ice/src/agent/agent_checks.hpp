#pragma once

// The check machinery both roles share: rounds of binding requests over the check list,
// keepalives and the health verdict on the selected pair, sending requests and success
// responses, and the pending requests with their 4-second expiry. Durations are measured on the
// agent's monotonic clock. Nothing here returns an error: trouble goes to the log.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "agent/agent_state.hpp"
#include "stun/stun_message.hpp"

namespace zb::ice {

// How long a request waits for its response.
inline constexpr std::chrono::seconds kPendingRequestMaxAge{4};

// One round: Waiting pairs become InProgress; a pair that has carried more checks than
// `max_binding_requests` becomes Failed, every other InProgress pair gets a check, sent once the
// check list is released.
boost::asio::awaitable<void> ping_all_candidates(IceAgentState& state);

// Pings the selected pair when `keepalive_interval` has passed since the last keepalive (at once
// for the first); never with an interval of zero.
boost::asio::awaitable<void> check_keepalive(IceAgentState& state);

// Moves the state by the silence of the selected pair's remote candidate: Failed beyond
// disconnected + failed timeout (when the failed timeout is not zero), Disconnected beyond the
// disconnected timeout (when not zero), else Connected. False when no pair is selected.
boost::asio::awaitable<bool> validate_selected_pair(IceAgentState& state);

// Records the request as pending, then sends it; there is no retransmission.
boost::asio::awaitable<void> send_binding_request(IceAgentState& state,
                                                  const stun::Message& request,
                                                  const std::shared_ptr<Candidate>& local,
                                                  const std::shared_ptr<Candidate>& remote);

// Answers `request` with a Binding success carrying the remote's address, keyed with the local
// password.
boost::asio::awaitable<void> send_binding_success(IceAgentState& state,
                                                  const stun::Message& request,
                                                  const std::shared_ptr<Candidate>& local,
                                                  const std::shared_ptr<Candidate>& remote);

boost::asio::awaitable<void> send_stun(IceAgentState& state, const stun::Message& message,
                                       const std::shared_ptr<Candidate>& local,
                                       const std::shared_ptr<Candidate>& remote);

// Drops the records that are 4 s old or older at `filter_time` (monotonic nanoseconds); a
// record newer than the filter time stays.
boost::asio::awaitable<void> invalidate_pending_binding_requests(IceAgentState& state,
                                                                 std::int64_t filter_time);

// Takes out the oldest unexpired record of `id`; each record matches once.
boost::asio::awaitable<std::optional<PendingBindingRequest>> take_pending_binding_request(
    IceAgentState& state, const stun::TransactionId& id);

}  // namespace zb::ice
