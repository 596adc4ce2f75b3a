#include "backend/own_message.hpp"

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

// How often a task looks again at a row that another pass holds.
constexpr std::chrono::milliseconds kClaimPollInterval{25};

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
    std::int64_t now_ms, const SendPass& send_again) const {
  const auto started = std::chrono::steady_clock::now();
  const auto limit = std::chrono::milliseconds(store::kQueueLeaseMs);
  const bool had_event = before_ && before_->table == store::kOutboxTable;
  bool sent_again = false;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    const auto row = send_state(store_, client_event_id_);
    if (!row || row->sent || waited >= limit) break;
    if (!row->claimed_at(now_ms + waited.count())) {
      // An event that reached the outbox during the steps may have missed this task's send
      // pass; a second pass claims it unless it is not due (rescheduled) or already taken.
      if (had_event || sent_again || row->table != store::kOutboxTable) break;
      sent_again = true;
      co_await send_again();
      continue;
    }
    timer.expires_after(kClaimPollInterval);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  co_return outcome();
}

}  // namespace zb::backend
