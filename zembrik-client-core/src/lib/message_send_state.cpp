#include <fmt/format.h>

#include <string>

#include "queue_engine.hpp"
#include "statement_on_connection.hpp"
#include "zb/store/durable_queue.hpp"

namespace zb::store {
namespace {

// The latest `column` of the rows `h` of `table` in `state` that are ahead of the row `q` in
// its conversation and hold it back.
std::string latest_ahead(std::string_view table, std::string_view column,
                         std::string_view state) {
  return fmt::format("(SELECT MAX(h.{}) FROM {} h WHERE {} AND h.state = '{}')", column, table,
                     detail::kEarlierInConversation, state);
}

// Over an outbox row, the rows ahead in both the outbox and the texts not yet encrypted.
std::string latest_ahead_of_event(std::string_view column, std::string_view state) {
  const std::string outbox = latest_ahead("outbox", column, state);
  const std::string texts = latest_ahead("pending_plaintext_messages", column, state);
  return fmt::format("MAX(COALESCE({0}, {1}), COALESCE({1}, {0}))", outbox, texts);
}

// The outbox row first: a message whose upload row outlived its hand-over is already there.
// The lease is read only while a pass holds the row. Uploads keep no order, so nothing is
// ahead of an upload row.
const std::string kSelectSendState = fmt::format(
    "SELECT 0, q.state = 'sent', q.attempt_count, q.last_error,\n"
    "    CASE WHEN q.state = 'in_flight' THEN q.lease_until_ms END, q.next_attempt_at_ms,\n"
    "    {}, {}\n"
    "    FROM outbox q WHERE q.client_event_id = ?1\n"
    "UNION ALL SELECT 1, 0, q.attempt_count, q.last_error,\n"
    "    CASE WHEN q.state = 'in_flight' THEN q.lease_until_ms END, q.next_attempt_at_ms,\n"
    "    {}, {}\n"
    "    FROM pending_plaintext_messages q WHERE q.client_event_id = ?1\n"
    "UNION ALL SELECT 2, 0, attempt_count, last_error,\n"
    "    CASE WHEN state = 'in_flight' THEN lease_until_ms END, next_attempt_at_ms, NULL, NULL\n"
    "    FROM pending_upload_messages WHERE client_event_id = ?1\n"
    "ORDER BY 1 LIMIT 1",
    latest_ahead_of_event("lease_until_ms", "in_flight"),
    latest_ahead_of_event("next_attempt_at_ms", "pending"),
    latest_ahead("pending_plaintext_messages", "lease_until_ms", "in_flight"),
    latest_ahead("pending_plaintext_messages", "next_attempt_at_ms", "pending"));

constexpr std::string_view kTables[] = {kOutboxTable, kPendingPlaintextTable, kPendingUploadTable};

Result<MessageSendState> read_send_state(const sqlite::Statement& row) {
  auto table = row.integer(0);
  if (!table) return std::unexpected(table.error());
  auto sent = row.integer(1);
  if (!sent) return std::unexpected(sent.error());
  auto attempts = detail::attempt_count_column(row, 2);
  if (!attempts) return std::unexpected(attempts.error());
  auto last_error = row.optional_text(3);
  if (!last_error) return std::unexpected(last_error.error());
  auto lease = row.optional_integer(4);
  if (!lease) return std::unexpected(lease.error());
  auto due = row.integer(5);
  if (!due) return std::unexpected(due.error());
  auto ahead_lease = row.optional_integer(6);
  if (!ahead_lease) return std::unexpected(ahead_lease.error());
  auto ahead_due = row.optional_integer(7);
  if (!ahead_due) return std::unexpected(ahead_due.error());
  return MessageSendState{kTables[*table], *sent != 0, *attempts, std::move(*last_error),
                          *lease, *due, *ahead_lease, *ahead_due};
}

}  // namespace

Result<std::optional<MessageSendState>> message_send_state(const LocalStore& store,
                                                           const Uuid& client_event_id) {
  auto op = detail::prepare_on_own_connection(store, kSelectSendState);
  if (!op) return std::unexpected(op.error());
  if (auto bound = op->statement.bind(1, client_event_id); !bound) {
    return std::unexpected(bound.error());
  }
  if (auto bound = op->statement.bind(4, std::int64_t{kQueueOrderHoldAttempts}); !bound) {
    return std::unexpected(bound.error());
  }
  return detail::read_first_row(op->statement, read_send_state);
}

}  // namespace zb::store
