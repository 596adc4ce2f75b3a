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
// How often in a row a task runs its steps again at once for a row that it finds ready after
// its steps while no other pass takes or holds the row meanwhile; after that it looks again
// only once a poll interval has passed.
constexpr int kStepRunsAfterAWait = 3;

}  // namespace

OwnMessage::OwnMessage(store::LocalStore store, const Uuid& client_event_id)
    : store_(std::move(store)),
      client_event_id_(client_event_id),
      before_(send_state(store_, client_event_id)) {}

OwnMessageOutcome OwnMessage::outcome_of(
    const std::optional<store::MessageSendState>& after) const {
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
  const auto pause = [&]() -> boost::asio::awaitable<void> {
    timer.expires_after(kClaimPollInterval);
    co_await timer.async_wait(boost::asio::use_awaitable);
  };
  // The row as last read; none when no queue holds it.
  std::optional<store::MessageSendState> row;
  for (;;) {
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    // A read that failed tells nothing about the row: the task looks again after a while.
    auto read = store::message_send_state(store_, client_event_id_);
    if (read) row = std::move(*read);
    if (waited >= limit || (read && (!row || row->sent))) break;
    const std::int64_t now = now_ms + waited.count();
    if (read && !row->claimed_at(now) && !row->held_at(now)) {
      // Left unclaimed although a claim would take it: it was held back behind a row that
      // another pass has sent meanwhile, or reached the outbox after this task's send pass
      // had claimed its batch.
      if (!row->due_at(now_ms)) break;
      // Other passes may take the conversation's earlier rows one after another while the
      // task's steps run, unseen by its looks in between: a row that stays ready is taken
      // again after each poll interval once the quick runs are used up.
      if (runs_left > 0) {
        --runs_left;
      } else {
        co_await pause();
      }
      co_await run_steps_again();
      continue;
    }
    // Another pass is at work on the conversation: quick sends take turns at its rows, so the
    // runs lost to them do not count.
    if (read) runs_left = kStepRunsAfterAWait;
    co_await pause();
  }
  co_return outcome_of(row);
}

}  // namespace zb::backend
