/*
 * Chooses which pairs to check, keeps track of the requests sent and judges the selected pair by
 * how long its remote has been silent. ping_all_candidates and check_keepalive hand their pairs to
 * ping_candidate; send_binding_request files a record before sending, and
 * take_pending_binding_request later finds it by transaction id. Expired records are swept
 * whenever a request is filed or looked up, so the list needs no timer here. Locks are released
 * before anything is sent, so a slow send does not block the other tasks that need them.
 */
#include "agent/agent_checks.hpp"

#include <utility>
#include <vector>

#include "agent/agent_internal.hpp"
#include "agent/agent_selector.hpp"
#include "diagnostics.hpp"
#include "stun/stun_attributes.hpp"
#include "stun/stun_integrity.hpp"
#include "zb/base/saturating.hpp"

namespace zb::ice {

namespace {

// `now` minus `then`, or zero when `then` lies ahead.
Duration elapsed_since(std::int64_t now, std::int64_t then) {
  // With now = 5 and then = 8 this gives 0, not -3: a timestamp set just after `now` was read
  // counts as no time passed.
  return Duration(now > then ? now - then : 0);
}

}  // namespace

boost::asio::awaitable<void> ping_all_candidates(IceAgentState& state) {
  log(LogLevel::Trace, "[{}]: pinging all candidates", role_name(state));
  // Filled under the check list's lock and used after it is released. The shared pointers keep the
  // candidates alive if a restart clears the list in between.
  std::vector<std::pair<std::shared_ptr<Candidate>, std::shared_ptr<Candidate>>> to_ping;
  {
    auto& checklist = state.agent_conn->checklist;
    const auto guard = co_await checklist.lock.acquire();
    if (checklist.value.empty()) {
      log(LogLevel::Warn,
          "[{}]: pingAllCandidates called with no candidate pairs. Connection is not possible yet.",
          role_name(state));
    }
    for (const auto& pair : checklist.value) {
      const CandidatePairState pair_state = pair->state.load();
      // A Waiting pair goes on to the count below and gets its first check in this same round;
      // pairs that are neither Waiting nor InProgress are skipped.
      if (pair_state == CandidatePairState::Waiting) {
        pair->state.store(CandidatePairState::InProgress);
      } else if (pair_state != CandidatePairState::InProgress) {
        continue;
      }
      // Tested before the count goes up: with a limit of 7 and a count starting at 0, rounds that
      // find 0 to 7 each send a check, eight in all, and the round that finds 8 fails the pair.
      if (pair->binding_request_count.load() > state.timings.max_binding_requests) {
        log(LogLevel::Trace, "[{}]: max requests reached for pair {}, marking it as failed",
            role_name(state), *pair);
        pair->state.store(CandidatePairState::Failed);
      } else {
        pair->binding_request_count.fetch_add(1);
        to_ping.emplace_back(pair->local, pair->remote);
      }
    }
  }
  for (const auto& [local, remote] : to_ping) co_await ping_candidate(state, local, remote);
}

boost::asio::awaitable<void> check_keepalive(IceAgentState& state) {
  const auto pair = state.agent_conn->selected_pair.load();
  if (!pair) co_return;
  const Duration interval = state.timings.keepalive_interval;
  if (interval == Duration::zero()) co_return;
  const std::int64_t now = state.context.clock->now();
  const std::int64_t last = state.last_keepalive_at.load();
  // 0 means no keepalive was sent yet.
  if (last != 0 && elapsed_since(now, last) < interval) co_return;
  // Stamped before the ping, so the time spent sending does not stretch the interval, and a call
  // made during the send does not ping again. With an interval of 2 s and a last keepalive at 10
  // s, a call at 11.5 s returns above and one at 12 s pings.
  state.last_keepalive_at.exchange(now);
  co_await ping_candidate(state, pair->local, pair->remote);
}

boost::asio::awaitable<bool> validate_selected_pair(IceAgentState& state) {
  const auto pair = state.agent_conn->selected_pair.load();
  if (!pair) co_return false;
  const Duration silence = elapsed_since(state.context.clock->now(), pair->remote->last_received());
  const AgentTimings& timings = state.timings;
  // The failed timeout counts from the moment of disconnection, so 5 s and 25 s give 30 s of
  // silence. A failed timeout of zero turns the Failed verdict off instead of leaving the
  // disconnected timeout as the total. The saturating sum keeps very long timeouts from wrapping
  // to a negative value.
  const Duration total = timings.failed_timeout == Duration::zero()
                             ? Duration::zero()
                             : Duration(saturating_add(timings.failed_timeout.count(),
                                                       timings.disconnected_timeout.count()));
  // The longer limit is tested first, or a silence of 31 s would stop at Disconnected. With 5 s
  // and 25 s, exactly 5 s is still Connected and 6 s is Disconnected.
  if (total != Duration::zero() && silence > total) {
    co_await update_connection_state(state, IceConnectionState::Failed);
  } else if (timings.disconnected_timeout != Duration::zero() &&
             silence > timings.disconnected_timeout) {
    co_await update_connection_state(state, IceConnectionState::Disconnected);
  } else {
    // This is also how a Disconnected agent recovers once its remote is heard again.
    co_await update_connection_state(state, IceConnectionState::Connected);
  }
  co_return true;
}

boost::asio::awaitable<void> send_binding_request(IceAgentState& state,
                                                  const stun::Message& request,
                                                  const std::shared_ptr<Candidate>& local,
                                                  const std::shared_ptr<Candidate>& remote) {
  log(LogLevel::Trace, "[{}]: ping STUN from {} to {}", role_name(state), *local, *remote);
  // Sweeping on each send keeps the list down to the requests of the last few seconds, even when
  // no response ever comes.
  co_await invalidate_pending_binding_requests(state, state.context.clock->now());
  {
    // Filed before the send, which may suspend: a response that arrives meanwhile must find its
    // record. The record keeps the destination and the use-candidate mark for the handling of that
    // response.
    auto& pending = state.pending_binding_requests;
    const auto guard = co_await pending.lock.acquire();
    pending.value.push_back({state.context.clock->now(), request.transaction_id,
                             remote->socket_address(), request.contains(stun::kAttrUseCandidate)});
  }
  co_await send_stun(state, request, local, remote);
}

boost::asio::awaitable<void> send_binding_success(IceAgentState& state,
                                                  const stun::Message& request,
                                                  const std::shared_ptr<Candidate>& local,
                                                  const std::shared_ptr<Candidate>& remote) {
  const SocketAddr remote_address = remote->socket_address();
  std::string local_pwd;
  {
    // The password is copied so that the lock is not held while the response is sent.
    const auto guard = co_await state.ufrag_pwd.lock.acquire();
    local_pwd = state.ufrag_pwd.value.local_pwd;
  }
  // The request's transaction id is repeated, since the peer matches the response by it.
  stun::Message response{stun::kBindingSuccess, request.transaction_id, {}};
  stun::add_xor_address(response, stun::kAttrXorMappedAddress, remote_address);
  // Integrity comes before the fingerprint, because STUN requires FINGERPRINT to be the last
  // attribute. If signing fails nothing is sent, and the peer's check goes unanswered.
  if (auto signed_up = stun::add_message_integrity(response, stun::short_term_key(local_pwd));
      !signed_up) {
    log(LogLevel::Warn, "[{}]: Failed to handle inbound ICE from: {} to: {} error: {}",
        role_name(state), *remote, *local, signed_up.error().to_string());
    co_return;
  }
  stun::add_fingerprint(response);
  co_await send_stun(state, response, local, remote);
}

boost::asio::awaitable<void> send_stun(IceAgentState& state, const stun::Message& message,
                                       const std::shared_ptr<Candidate>& local,
                                       const std::shared_ptr<Candidate>& remote) {
  const auto bytes = message.encode();
  // A failed send is not passed on: a request's pending record stays and simply expires.
  if (auto sent = co_await local->send_to_candidate(bytes, *remote); !sent) {
    log(LogLevel::Trace, "[{}]: failed to send STUN message: {}", role_name(state),
        sent.error().message());
  }
}

boost::asio::awaitable<void> invalidate_pending_binding_requests(IceAgentState& state,
                                                                 std::int64_t filter_time) {
  auto& pending = state.pending_binding_requests;
  const auto guard = co_await pending.lock.acquire();
  const std::size_t before = pending.value.size();
  // The first comparison keeps records newer than the filter time. A record of second 10 survives
  // a sweep at 13.9 s and is dropped at exactly 14 s.
  std::erase_if(pending.value, [filter_time](const PendingBindingRequest& record) {
    return filter_time >= record.timestamp &&
           Duration(filter_time - record.timestamp) >= kPendingRequestMaxAge;
  });
  if (const std::size_t dropped = before - pending.value.size(); dropped > 0) {
    log(LogLevel::Trace, "[{}]: Discarded {} binding requests because they expired",
        role_name(state), dropped);
  }
}

boost::asio::awaitable<std::optional<PendingBindingRequest>> take_pending_binding_request(
    IceAgentState& state, const stun::TransactionId& id) {
  // The sweep comes first so that a response arriving too late matches nothing. It takes the same
  // lock itself, so it has to finish before the guard below.
  co_await invalidate_pending_binding_requests(state, state.context.clock->now());
  auto& pending = state.pending_binding_requests;
  const auto guard = co_await pending.lock.acquire();
  for (auto record = pending.value.begin(); record != pending.value.end(); ++record) {
    if (record->transaction_id == id) {
      // Copied out first, as erasing destroys the record the iterator points to.
      PendingBindingRequest taken = *record;
      pending.value.erase(record);
      co_return taken;
    }
  }
  co_return std::nullopt;
}

}  // namespace zb::ice
