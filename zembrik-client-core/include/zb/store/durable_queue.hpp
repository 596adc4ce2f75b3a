#pragma once

// The rules the three durable send queues (the outbox, the pending plaintexts and the pending
// uploads) share: row states, 30-second leases, claim order, failures with exponential
// back-off, an attempt limit, rescheduling without penalty, manual retry and the creation
// time that orders a conversation's rows. Times are Unix milliseconds given by the caller.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zb/base/error.hpp"
#include "zb/base/uuid.hpp"
#include "zb/store/local_store.hpp"

namespace zb::store {

enum class QueueState { pending, in_flight, sent };

inline constexpr std::uint32_t kQueueAttemptLimit = 10;
// A row holds the later rows of its conversation back until it has been refused this often.
inline constexpr std::uint32_t kQueueOrderHoldAttempts = 3;
inline constexpr std::uint32_t kQueueMaxBatch = 64;
inline constexpr std::int64_t kQueueLeaseMs = 30'000;
inline constexpr std::int64_t kQueueBackoffBaseMs = 500;
inline constexpr std::uint32_t kQueueBackoffMaxShift = 7;
inline constexpr std::int64_t kQueueBackoffCeilingMs = 60'000;
inline constexpr std::int64_t kQueueRescheduleDelayMs = 5'000;
inline constexpr std::size_t kQueueErrorTextChars = 160;

// The indexes that the claims search, created after the schema; the text views a string
// literal, so its data is NUL-terminated.
extern const std::string_view kQueueClaimIndexes;

inline constexpr std::string_view kOutboxTable = "outbox";
inline constexpr std::string_view kPendingPlaintextTable = "pending_plaintext_messages";
inline constexpr std::string_view kPendingUploadTable = "pending_upload_messages";

// Line feeds and carriage returns become one space each; the first 160 characters (Unicode
// scalar values) are kept.
std::string sanitize_error_text(std::string_view text);

// The delay before the next attempt after `failures_before` earlier failures.
std::int64_t queue_backoff_delay_ms(std::uint32_t failures_before);

// The creation time of a new row of `conversation_id`, inside the inserting transaction:
// later than every row of the conversation in the three queues, and not before `now_ms`.
Result<std::int64_t> next_queue_created_at(sqlite::Connection& connection,
                                           const Uuid& conversation_id, std::int64_t now_ms);

// Makes a row of `table` (one of the three queue tables) claimable again 5 seconds from now
// without counting an attempt. A sent outbox row stays sent; an unknown id is no error.
Status reschedule_queue_item(const LocalStore& store, std::string_view table,
                             const Uuid& client_event_id, std::int64_t now_ms,
                             std::string_view reason);

// Gives a claimed row back untouched: pending again with its due time, attempts and error
// as they were. A row that is not in flight, or an unknown id, is left alone.
Status release_queue_item(const LocalStore& store, std::string_view table,
                          const Uuid& client_event_id);

// Extends the lease of a row that is still being worked on to 30 seconds from now. True when
// the row was in flight with a lease that had not run out; false when the lease is lost (the
// row may be claimed by another sender) or the row is gone.
Result<bool> renew_queue_lease(const LocalStore& store, std::string_view table,
                               const Uuid& client_event_id, std::int64_t now_ms);

// Resets an exhausted row (10 or more failed attempts, not sent) of any queue to be claimed
// at once; true when a row was reset.
Result<bool> retry_failed_send(const LocalStore& store, const Uuid& client_event_id,
                               std::int64_t now_ms);

// The statement with which a claim of `table` selects its ready rows, for a look at SQLite's
// plan of it; "unsupported durable queue table" for another name.
Result<std::string> claim_selection_sql(std::string_view table);

// The rows of the three queues that will still be sent: pending or in flight, not exhausted.
Result<std::uint64_t> count_pending_sends(const LocalStore& store);

// Where a message stands in the queues: the row that holds it (its outbox row once it has one,
// else its plaintext or upload row), whether that row was sent, its attempts and last error,
// and the lease of a pass that holds it.
struct MessageSendState {
  std::string_view table;  // kOutboxTable, kPendingPlaintextTable or kPendingUploadTable
  bool sent = false;
  std::uint32_t attempt_count = 0;
  std::optional<std::string> last_error;
  // While a pass has claimed the row: when its lease runs out.
  std::optional<std::int64_t> lease_until_ms;
  // When the row is due for its next attempt.
  std::int64_t next_attempt_at_ms = 0;
  // Of the earlier rows of its conversation that hold it back: the latest lease of those that
  // a pass has claimed, and the latest due time of those that wait for their next attempt.
  std::optional<std::int64_t> ahead_lease_until_ms;
  std::optional<std::int64_t> ahead_due_at_ms;

  // Claimed by a pass whose lease has not run out at `now_ms`: that pass decides the outcome.
  bool claimed_at(std::int64_t now_ms) const { return lease_until_ms && *lease_until_ms > now_ms; }
  // An earlier row of its conversation is claimed by a pass: it goes out once that row has.
  bool held_at(std::int64_t now_ms) const {
    return ahead_lease_until_ms && *ahead_lease_until_ms > now_ms;
  }
  // Due at `now_ms`, and no earlier row of its conversation waits for a later attempt: a
  // claim then takes it unless a pass holds it or a row ahead of it.
  bool due_at(std::int64_t now_ms) const {
    return !sent && attempt_count < kQueueAttemptLimit && next_attempt_at_ms <= now_ms &&
           !(ahead_due_at_ms && *ahead_due_at_ms > now_ms);
  }
  // Not sent and no longer claimed: only the user's retry sends it again.
  bool exhausted() const { return !sent && attempt_count >= kQueueAttemptLimit; }

  friend bool operator==(const MessageSendState&, const MessageSendState&) = default;
};

// None when no queue holds the message.
Result<std::optional<MessageSendState>> message_send_state(const LocalStore& store,
                                                           const Uuid& client_event_id);

}  // namespace zb::store
