#include "backend/delivery/own_message.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <utility>

namespace zb::backend {
namespace {

// The state of the message's row, none when no queue holds it or it cannot be read.
std::optional<store::MessageSendState> send_state(const store::LocalStore& store,
                                                  const Uuid& client_event_id) {
  auto state = store::message_send_state(store, client_event_id);
  return state ? std::move(*state) : std::nullopt;
}

// Whether the steps counted a failed attempt: the row's count rose, or the message reached a
// new queue whose row has counted one.
bool attempt_counted(const std::optional<store::MessageSendState>& before,
                     const store::MessageSendState& after) {
  const bool same_row = before && before->table == after.table;
  return after.attempt_count > (same_row ? before->attempt_count : 0);
}

// How often a task looks again at a row that another pass holds, or holds back.
constexpr std::chrono::milliseconds kClaimPollInterval{25};
// How often in a row a task runs its steps again for a row that it finds ready after its steps
// while no other pass takes or holds the row meanwhile.
constexpr int kStepRunsAfterAWait = 3;

}  // namespace

OwnMessage::OwnMessage(store::LocalStore store, const Uuid& client_event_id)
    : store_(std::move(store)),
      client_event_id_(client_event_id),
      before_(send_state(store_, client_event_id)) {}

OwnMessageOutcome OwnMessage::outcome() const {
  const auto after = send_state(store_, client_event_id_);
  if (!after) return MessageDelivered{false};
  if (after->sent) return MessageDelivered{true};
  if (after->last_error && (after->exhausted() || attempt_counted(before_, *after))) {
    return *after->last_error;
  }
  return MessageDelivered{false};
}

boost::asio::awaitable<OwnMessageOutcome> OwnMessage::settled_outcome(
    std::int64_t now_ms, const SendPass& run_steps_again) const {
  const auto started = std::chrono::steady_clock::now();
  const auto limit = std::chrono::milliseconds(store::kQueueLeaseMs);
  int runs_left = kStepRunsAfterAWait;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    const auto row = send_state(store_, client_event_id_);
    if (!row || row->sent || waited >= limit) break;
    const std::int64_t now = now_ms + waited.count();
    if (!row->claimed_at(now) && !row->held_at(now)) {
      // Left unclaimed although a claim would take it: it was held back behind a row that
      // another pass has sent meanwhile, or reached the outbox after this task's send pass
      // had claimed its batch.
      if (!row->due_at(now_ms) || runs_left == 0) break;
      --runs_left;
      co_await run_steps_again();
      continue;
    }
    // Another pass is at work on the conversation: quick sends take turns at its rows, so the
    // runs lost to them do not count.
    runs_left = kStepRunsAfterAWait;
    timer.expires_after(kClaimPollInterval);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  co_return outcome();
}

}  // namespace zb::backend
