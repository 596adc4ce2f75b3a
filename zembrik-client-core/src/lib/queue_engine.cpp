#include "queue_engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "zb/base/saturating.hpp"

namespace zb::store {

// A claim walks the pending rows in claim order and stops once its batch is full; the order
// rule searches a conversation's rows by state in creation order. The claims name them.
const std::string_view kQueueClaimIndexes = R"sql(
CREATE INDEX IF NOT EXISTS outbox_claim_order
ON outbox(state, created_at_ms, client_event_id);

CREATE INDEX IF NOT EXISTS outbox_conversation_state
ON outbox(conversation_id, state, created_at_ms, client_event_id);

CREATE INDEX IF NOT EXISTS pending_plaintext_claim_order
ON pending_plaintext_messages(state, created_at_ms, client_event_id);

CREATE INDEX IF NOT EXISTS pending_plaintext_conversation_state
ON pending_plaintext_messages(conversation_id, state, created_at_ms, client_event_id);

CREATE INDEX IF NOT EXISTS pending_upload_claim_order
ON pending_upload_messages(state, created_at_ms, client_event_id);
)sql";

namespace detail {

namespace {

// An earlier row `h` of the conversation that holds `q` back: taken by another pass, or not due
// yet. Each state is its own search of the conversation's rows in that state, so that neither
// walks the rows that are ready with `q` (claimed ahead of it) or sent long ago.
std::string held_by_earlier_in(std::string_view table, std::string_view index) {
  return fmt::format(
      "EXISTS(SELECT 1 FROM {0} h INDEXED BY {1} WHERE h.state = 'in_flight' AND {2})\n"
      "    OR EXISTS(SELECT 1 FROM {0} h INDEXED BY {1} WHERE h.state = 'pending' AND {2}\n"
      "        AND h.next_attempt_at_ms > ?1)",
      table, index, kEarlierInConversation);
}

}  // namespace

// The texts, replies, edits and deletions of a conversation reach the server in the order
// they were made: a ready row waits while an earlier row of its conversation is taken by
// another pass or waits for its next attempt; a ready row ahead of it is claimed with it,
// earlier in the batch. An event also waits for the conversation's earlier texts that are not
// encrypted yet (a text row is pending or in flight, so both states are searched). Uploads keep
// no order, so a long file does not hold the texts after it, and neither does call signalling.
const QueueTable kOutboxQueue{
    "outbox", "outbox_claim_order",
    "client_event_id, conversation_id, event_kind, ciphertext, attempt_count",
    fmt::format("NOT {} AND ({} OR EXISTS(SELECT 1 FROM pending_plaintext_messages h\n"
                "    INDEXED BY pending_plaintext_conversation_state\n"
                "    WHERE h.state IN ('pending', 'in_flight') AND {}))",
                kCallSignalOfQ, held_by_earlier_in("outbox", "outbox_conversation_state"),
                kEarlierInConversation)};
const QueueTable kPlaintextQueue{
    "pending_plaintext_messages", "pending_plaintext_claim_order",
    "client_event_id,conversation_id,content_kind,plaintext,attempt_count,created_at_ms",
    held_by_earlier_in("pending_plaintext_messages", "pending_plaintext_conversation_state")};
const QueueTable kUploadQueue{
    "pending_upload_messages", "pending_upload_claim_order",
    "client_event_id,conversation_id,content_kind,staged_path,file_name,mime,"
    "duration_ms IS NULL,COALESCE(duration_ms,0),preview_body,attempt_count,created_at_ms",
    ""};

namespace {

constexpr std::array<const QueueTable*, 3> kQueues = {&kOutboxQueue, &kPlaintextQueue,
                                                       &kUploadQueue};

Result<bool> returns_row(sqlite::Statement& statement) {
  auto row = statement.step();
  if (!row) return row;
  if (auto rest = statement.run(); !rest) return std::unexpected(rest.error());
  return *row;
}

}  // namespace

Result<const QueueTable*> find_queue_table(std::string_view name) {
  for (const QueueTable* table : kQueues) {
    if (table->name == name) return table;
  }
  return fail("unsupported durable queue table");
}

Result<std::uint32_t> attempt_count_column(const sqlite::Statement& row, int column) {
  auto count = row.integer(column);
  if (!count) return std::unexpected(count.error());
  if (*count < 0 || *count > std::numeric_limits<std::uint32_t>::max()) {
    return fail(fmt::format("invalid attempt count {} at column index {}, expected an unsigned "
                            "32-bit number",
                            *count, column));
  }
  return static_cast<std::uint32_t>(*count);
}

// The walk follows the claim order's index, so that SQLite neither sorts every ready row nor
// reads past the batch; the searches of the order rule name theirs too, so that no plan can
// fall back on a scan of the conversation's rows.
std::string ready_rows_selection(const QueueTable& table) {
  return fmt::format(
      "SELECT q.client_event_id FROM {} AS q INDEXED BY {}\n"
      "WHERE q.state = 'pending' AND q.attempt_count < ?3 AND q.next_attempt_at_ms <= ?1{}\n"
      "ORDER BY q.created_at_ms, q.client_event_id LIMIT ?2",
      table.name, table.claim_order_index,
      table.held_back.empty() ? "" : "\n    AND NOT (" + table.held_back + ")");
}

Result<std::vector<std::string>> lease_ready_rows(sqlite::Connection& connection,
                                                  const QueueTable& table, std::int64_t now_ms,
                                                  std::uint32_t limit) {
  const std::int64_t clamped = std::clamp<std::uint32_t>(limit, 1, kQueueMaxBatch);
  auto requeue = connection.prepare(
      fmt::format("UPDATE {} SET state = 'pending', lease_until_ms = NULL\n"
                  "WHERE state = 'in_flight' AND lease_until_ms <= ?1",
                  table.name));
  if (!requeue) return std::unexpected(requeue.error());
  if (auto run = requeue->bind_all(now_ms); !run) return std::unexpected(run.error());
  if (auto run = requeue->run(); !run) return std::unexpected(run.error());

  auto select = connection.prepare(ready_rows_selection(table));
  if (!select) return std::unexpected(select.error());
  if (auto bound = select->bind_all(now_ms, clamped, std::int64_t{kQueueAttemptLimit}); !bound) {
    return std::unexpected(bound.error());
  }
  if (!table.held_back.empty()) {
    if (auto bound = select->bind(4, std::int64_t{kQueueOrderHoldAttempts}); !bound) {
      return std::unexpected(bound.error());
    }
  }
  std::vector<std::string> ids;
  for (;;) {
    auto row = select->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto id = select->text(0);
    if (!id) return std::unexpected(id.error());
    ids.push_back(std::move(*id));
  }

  for (const std::string& id : ids) {
    auto lease = connection.prepare(
        fmt::format("UPDATE {} SET state = 'in_flight', lease_until_ms = ?2, last_error = NULL\n"
                    "WHERE client_event_id = ?1 AND state = 'pending'",
                    table.name));
    if (!lease) return std::unexpected(lease.error());
    if (auto bound = lease->bind_all(std::string_view(id), saturating_add(now_ms, kQueueLeaseMs));
        !bound) {
      return std::unexpected(bound.error());
    }
    if (auto run = lease->run(); !run) return std::unexpected(run.error());
  }
  return ids;
}

Result<sqlite::Statement> prepare_item_read(sqlite::Connection& connection,
                                            const QueueTable& table) {
  return connection.prepare(fmt::format("SELECT {} FROM {} WHERE client_event_id = ?1",
                                        table.item_columns, table.name));
}

Status record_queue_failure(const LocalStore& store, const QueueTable& table,
                            const Uuid& client_event_id, std::int64_t now_ms,
                            std::string_view error) {
  auto connection = open_store_connection(store);
  if (!connection) return std::unexpected(connection.error());
  // The read and the write run in one transaction so that two failures recorded at once
  // count two attempts.
  return sqlite::in_transaction(*connection, sqlite::TransactionKind::immediate, [&]() -> Status {
    auto read = connection->prepare(
        fmt::format("SELECT attempt_count FROM {} WHERE client_event_id = ?1", table.name));
    if (!read) return std::unexpected(read.error());
    if (auto bound = read->bind_all(client_event_id); !bound) return bound;
    auto row = read->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return fail("query returned no rows");
    auto failures = attempt_count_column(*read, 0);
    if (!failures) return std::unexpected(failures.error());
    const std::uint32_t count = saturating_add(*failures, 1);

    // A sent outbox row is never set back by a late failure.
    auto update = connection->prepare(fmt::format(
        "UPDATE {} SET state = 'pending', attempt_count = ?4, lease_until_ms = NULL,\n"
        "    next_attempt_at_ms = ?2, last_error = ?3\n"
        "WHERE client_event_id = ?1 AND state != 'sent'",
        table.name));
    if (!update) return std::unexpected(update.error());
    if (auto bound = update->bind_all(
            client_event_id, saturating_add(now_ms, queue_backoff_delay_ms(*failures)),
            std::string_view(sanitize_error_text(error)), std::int64_t{count});
        !bound) {
      return bound;
    }
    return update->run();
  });
}

Status reschedule_in(const LocalStore& store, const QueueTable& table,
                     const Uuid& client_event_id, std::int64_t now_ms, std::string_view reason) {
  auto connection = open_store_connection(store);
  if (!connection) return std::unexpected(connection.error());
  auto update = connection->prepare(fmt::format(
      "UPDATE {} SET state='pending',lease_until_ms=NULL,next_attempt_at_ms=?2,last_error=?3\n"
      "WHERE client_event_id=?1 AND state!='sent'",
      table.name));
  if (!update) return std::unexpected(update.error());
  if (auto bound =
          update->bind_all(client_event_id, saturating_add(now_ms, kQueueRescheduleDelayMs),
                           std::string_view(sanitize_error_text(reason)));
      !bound) {
    return bound;
  }
  return update->run();
}

}  // namespace detail

Result<std::string> claim_selection_sql(std::string_view table) {
  auto queue = detail::find_queue_table(table);
  if (!queue) return std::unexpected(queue.error());
  return detail::ready_rows_selection(**queue);
}

// --- shared operations -----------------------------------------------------------------------

std::string sanitize_error_text(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kQueueErrorTextChars * 4));
  std::size_t characters = 0;
  for (const char byte : text) {
    const bool starts_character = (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
    if (starts_character && ++characters > kQueueErrorTextChars) break;
    out.push_back(byte == '\n' || byte == '\r' ? ' ' : byte);
  }
  return out;
}

std::int64_t queue_backoff_delay_ms(std::uint32_t failures_before) {
  const std::uint32_t shift = std::min(failures_before, kQueueBackoffMaxShift);
  return std::min(kQueueBackoffBaseMs << shift, kQueueBackoffCeilingMs);
}

namespace {

// The creation time after every row of the conversation in the three queues, except the rows
// of `excluded` when one is given.
Result<std::int64_t> created_after_conversation_rows(sqlite::Connection& connection,
                                                     const Uuid& conversation_id,
                                                     const Uuid* excluded, std::int64_t now_ms) {
  auto statement = connection.prepare(
      "SELECT COUNT(*), COALESCE(MAX(created_at_ms), 0) FROM (\n"
      "    SELECT created_at_ms, client_event_id FROM outbox WHERE conversation_id=?1\n"
      "    UNION ALL SELECT created_at_ms, client_event_id FROM pending_plaintext_messages\n"
      "      WHERE conversation_id=?1\n"
      "    UNION ALL SELECT created_at_ms, client_event_id FROM pending_upload_messages\n"
      "      WHERE conversation_id=?1)\n"
      "WHERE client_event_id IS NOT ?2");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind(1, conversation_id); !bound) return std::unexpected(bound.error());
  if (auto bound = excluded ? statement->bind(2, *excluded) : statement->bind_null(2); !bound) {
    return std::unexpected(bound.error());
  }
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  auto rows = statement->integer(0);
  if (!rows) return std::unexpected(rows.error());
  if (*rows == 0) return now_ms;
  auto newest = statement->integer(1);
  if (!newest) return std::unexpected(newest.error());
  return std::max(now_ms, saturating_add(*newest, 1));
}

}  // namespace

Result<std::int64_t> next_queue_created_at(sqlite::Connection& connection,
                                           const Uuid& conversation_id, std::int64_t now_ms) {
  return created_after_conversation_rows(connection, conversation_id, nullptr, now_ms);
}

namespace detail {

Result<std::int64_t> next_created_at_of_message(sqlite::Connection& connection,
                                                const Uuid& conversation_id,
                                                const Uuid& client_event_id, std::int64_t now_ms) {
  return created_after_conversation_rows(connection, conversation_id, &client_event_id, now_ms);
}

}  // namespace detail

Status reschedule_queue_item(const LocalStore& store, std::string_view table,
                             const Uuid& client_event_id, std::int64_t now_ms,
                             std::string_view reason) {
  auto queue = detail::find_queue_table(table);
  if (!queue) return std::unexpected(queue.error());
  return detail::reschedule_in(store, **queue, client_event_id, now_ms, reason);
}

Status release_queue_item(const LocalStore& store, std::string_view table,
                          const Uuid& client_event_id) {
  auto queue = detail::find_queue_table(table);
  if (!queue) return std::unexpected(queue.error());
  auto connection = open_store_connection(store);
  if (!connection) return std::unexpected(connection.error());
  auto update = connection->prepare(
      fmt::format("UPDATE {} SET state = 'pending', lease_until_ms = NULL\n"
                  "WHERE client_event_id = ?1 AND state = 'in_flight'",
                  (*queue)->name));
  if (!update) return std::unexpected(update.error());
  if (auto bound = update->bind_all(client_event_id); !bound) return bound;
  return update->run();
}

Result<bool> renew_queue_lease(const LocalStore& store, std::string_view table,
                               const Uuid& client_event_id, std::int64_t now_ms) {
  auto queue = detail::find_queue_table(table);
  if (!queue) return std::unexpected(queue.error());
  auto connection = open_store_connection(store);
  if (!connection) return std::unexpected(connection.error());
  auto update = connection->prepare(
      fmt::format("UPDATE {} SET lease_until_ms = ?2\n"
                  "WHERE client_event_id = ?1 AND state = 'in_flight' AND lease_until_ms > ?3\n"
                  "RETURNING 1",
                  (*queue)->name));
  if (!update) return std::unexpected(update.error());
  if (auto bound = update->bind_all(client_event_id,
                                    saturating_add(now_ms, kQueueLeaseMs), now_ms);
      !bound) {
    return std::unexpected(bound.error());
  }
  return detail::returns_row(*update);
}

Result<bool> retry_failed_send(const LocalStore& store, const Uuid& client_event_id,
                               std::int64_t now_ms) {
  static constexpr std::array<std::string_view, 3> kResets = {
      "UPDATE pending_plaintext_messages SET state='pending',attempt_count=0,"
      "next_attempt_at_ms=?2,lease_until_ms=NULL,last_error=NULL\n"
      "WHERE client_event_id=?1 AND attempt_count>=?3 RETURNING 1",
      "UPDATE pending_upload_messages SET state='pending',attempt_count=0,"
      "next_attempt_at_ms=?2,lease_until_ms=NULL,last_error=NULL\n"
      "WHERE client_event_id=?1 AND attempt_count>=?3 RETURNING 1",
      "UPDATE outbox SET state='pending',attempt_count=0,"
      "next_attempt_at_ms=?2,lease_until_ms=NULL,last_error=NULL\n"
      "WHERE client_event_id=?1 AND state!='sent' AND attempt_count>=?3 RETURNING 1",
  };
  auto connection = open_store_connection(store);
  if (!connection) return std::unexpected(connection.error());
  return sqlite::in_transaction(
      *connection, sqlite::TransactionKind::immediate, [&]() -> Result<bool> {
        bool reset = false;
        for (const std::string_view sql : kResets) {
          auto update = connection->prepare(sql);
          if (!update) return std::unexpected(update.error());
          if (auto bound =
                  update->bind_all(client_event_id, now_ms, std::int64_t{kQueueAttemptLimit});
              !bound) {
            return std::unexpected(bound.error());
          }
          auto changed = detail::returns_row(*update);
          if (!changed) return changed;
          reset = reset || *changed;
        }
        return reset;
      });
}

Result<std::uint64_t> count_pending_sends(const LocalStore& store) {
  auto connection = open_store_connection(store);
  if (!connection) return std::unexpected(connection.error());
  auto statement = connection->prepare(
      "SELECT (SELECT COUNT(*) FROM pending_plaintext_messages WHERE attempt_count < ?1)\n"
      "     + (SELECT COUNT(*) FROM pending_upload_messages WHERE attempt_count < ?1)\n"
      "     + (SELECT COUNT(*) FROM outbox WHERE state!='sent' AND attempt_count < ?1)");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind_all(std::int64_t{kQueueAttemptLimit}); !bound) {
    return std::unexpected(bound.error());
  }
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  auto count = statement->integer(0);
  if (!count) return std::unexpected(count.error());
  if (*count < 0) return fail("pending send count overflow");
  return static_cast<std::uint64_t>(*count);
}

}  // namespace zb::store
