/*
 * Keeps encrypted events in the outbox table until the server has acknowledged them. Enqueueing
 * writes the ciphertext, a plaintext copy and the crypto snapshot in one transaction, so the
 * message and the crypto state are stored together. A sender then claims batches and reports each
 * item as failed, rescheduled or sent; claiming and retrying go through queue code shared with the
 * plaintext queue. Marking an item sent also caches the acknowledged event, in the same
 * transaction as the state change.
 */
#include "zb/store/outbox.hpp"

#include "queue_checks.hpp"
#include "queue_engine.hpp"
#include "statement_on_connection.hpp"

namespace zb::store {
namespace {

// The creation time also serves as the first attempt time, so a new item is not delayed beyond it.
// An id that is already queued keeps its row unchanged.
constexpr std::string_view kInsertOutbox =
    "INSERT OR IGNORE INTO outbox(client_event_id, conversation_id, event_kind, ciphertext,\n"
    "    state, next_attempt_at_ms, created_at_ms)\n"
    "VALUES (?1, ?2, ?3, ?4, 'pending', ?5, ?5)";

// Matches on the id alone, whatever the state, so marking an item sent a second time still finds
// its row. RETURNING gives a row only if one was updated, which is how a missing item is noticed.
constexpr std::string_view kMarkSent =
    "UPDATE outbox SET state = 'sent', lease_until_ms = NULL, server_sequence = ?2,\n"
    "    last_error = NULL\n"
    "WHERE client_event_id = ?1 RETURNING 1";

// The sequence comes as two columns, a NULL flag and a value with 0 in place of NULL, so both can
// be read as plain integers.
constexpr std::string_view kSelectStatus =
    "SELECT state, attempt_count, server_sequence IS NULL, COALESCE(server_sequence, 0),\n"
    "    last_error FROM outbox WHERE client_event_id = ?1";

// The three texts are the only states accepted; any other is an error rather than a default state.
Result<QueueState> queue_state_column(const sqlite::Statement& row, int column) {
  auto text = row.text(column);
  if (!text) return std::unexpected(text.error());
  if (*text == "pending") return QueueState::pending;
  if (*text == "in_flight") return QueueState::in_flight;
  if (*text == "sent") return QueueState::sent;
  return fail("invalid queue state at column index " + std::to_string(column));
}

// Reads columns by position, so the query behind detail::kOutboxQueue must return id,
// conversation, event kind, ciphertext and attempt count in that order.
Result<OutboxItem> read_outbox_item(const sqlite::Statement& row) {
  auto id = row.uuid(0);
  if (!id) return std::unexpected(id.error());
  auto conversation = row.uuid(1);
  if (!conversation) return std::unexpected(conversation.error());
  auto kind = row.text(2);
  if (!kind) return std::unexpected(kind.error());
  auto ciphertext = row.blob(3);
  if (!ciphertext) return std::unexpected(ciphertext.error());
  auto attempts = detail::attempt_count_column(row, 4);
  if (!attempts) return std::unexpected(attempts.error());
  return OutboxItem{*id, *conversation, std::move(*kind), std::move(*ciphertext), *attempts};
}

}  // namespace

Status enqueue_outbox_event(const LocalStore& store, const CryptoStateLock& lock,
                            const Uuid& client_event_id, const Uuid& conversation_id,
                            std::string_view event_kind, std::span<const std::uint8_t> ciphertext,
                            std::string_view content_kind, std::span<const std::uint8_t> plaintext,
                            std::span<const std::uint8_t> encrypted_snapshot,
                            std::int64_t now_ms) {
  using namespace detail;
  // All checks are evaluated before the loop starts, and the first failure in list order is
  // returned. This happens before a connection is opened, so bad input never reaches the database.
  for (const Status& check :
       {check_label(event_kind, 96, "event kind must contain 1..=96 bytes"),
        check_payload(ciphertext, kMaxQueuedPayloadBytes, "ciphertext must contain 1..=262144 bytes"),
        check_label(content_kind, 64, "content kind must contain 1..=64 bytes"),
        check_payload(plaintext, kMaxQueuedPayloadBytes, "plaintext must contain 1..=262144 bytes"),
        encrypted_snapshot.empty() ? Status(fail("encrypted crypto snapshot cannot be empty"))
                                   : Status()}) {
    if (!check) return check;
  }
  auto connection = open_store_connection(store);
  if (!connection) return std::unexpected(connection.error());
  return sqlite::in_transaction(*connection, sqlite::TransactionKind::immediate, [&]() -> Status {
    // The time stored comes from this call and not directly from now_ms. It runs inside the
    // transaction, so no other writer can add a row between choosing the time and the insert.
    auto created =
        next_created_at_of_message(*connection, conversation_id, client_event_id, now_ms);
    if (!created) return std::unexpected(created.error());
    auto insert = connection->prepare(kInsertOutbox);
    if (!insert) return std::unexpected(insert.error());
    if (auto bound =
            insert->bind_all(client_event_id, conversation_id, event_kind, ciphertext, *created);
        !bound) {
      return bound;
    }
    if (auto inserted = insert->run(); !inserted) return inserted;
    if (auto copy = store_decrypted_message(*connection, client_event_id, content_kind, plaintext);
        !copy) {
      return copy;
    }
    // The snapshot is written last, under the caller's CryptoStateLock. An error from any earlier
    // step returns before it is reached.
    return write_crypto_snapshot(*connection, lock, encrypted_snapshot);
  });
}

Result<std::vector<OutboxItem>> claim_outbox_batch(const LocalStore& store, std::int64_t now_ms,
                                                   std::uint32_t limit) {
  return detail::claim_queue_batch<OutboxItem>(store, detail::kOutboxQueue, now_ms, limit,
                                               read_outbox_item);
}

Status record_outbox_failure(const LocalStore& store, const Uuid& client_event_id,
                             std::int64_t now_ms, std::string_view error) {
  return detail::record_queue_failure(store, detail::kOutboxQueue, client_event_id, now_ms, error);
}

Status reschedule_outbox_item(const LocalStore& store, const Uuid& client_event_id,
                              std::int64_t now_ms, std::string_view reason) {
  return reschedule_queue_item(store, kOutboxTable, client_event_id, now_ms, reason);
}

Status mark_outbox_sent(const LocalStore& store, const Uuid& client_event_id,
                        const CachedEvent& acknowledged) {
  auto connection = open_store_connection(store);
  if (!connection) return std::unexpected(connection.error());
  return sqlite::in_transaction(*connection, sqlite::TransactionKind::immediate, [&]() -> Status {
    // Ingesting comes first because its range check is what makes the cast of the sequence below
    // valid.
    if (auto cached = ingest_cached_event(*connection, acknowledged); !cached) return cached;
    auto update = connection->prepare(kMarkSent);
    if (!update) return std::unexpected(update.error());
    // The sequence fits: ingesting the event refused any beyond the signed range.
    if (auto bound = update->bind_all(client_event_id,
                                      static_cast<std::int64_t>(acknowledged.server_sequence));
        !bound) {
      return bound;
    }
    // The first step tells whether a row matched; that answer is kept in row while run takes the
    // statement further.
    auto row = update->step();
    if (!row) return std::unexpected(row.error());
    if (auto rest = update->run(); !rest) return rest;
    // An unknown id is an error returned from inside the transaction, after the event was
    // ingested, so the ingest and the update fail as one unit.
    if (!*row) return fail("outbox item does not exist");
    return {};
  });
}

// An unknown id gives an empty optional, not an error, unlike mark_outbox_sent.
Result<std::optional<OutboxStatus>> outbox_item_status(const LocalStore& store,
                                                       const Uuid& client_event_id) {
  auto op = detail::prepare_on_own_connection(store, kSelectStatus);
  if (!op) return std::unexpected(op.error());
  if (auto bound = op->statement.bind_all(client_event_id); !bound) {
    return std::unexpected(bound.error());
  }
  return detail::read_first_row(op->statement, [](sqlite::Statement& row) -> Result<OutboxStatus> {
    auto state = queue_state_column(row, 0);
    if (!state) return std::unexpected(state.error());
    auto attempts = detail::attempt_count_column(row, 1);
    if (!attempts) return std::unexpected(attempts.error());
    auto no_sequence = row.integer(2);
    if (!no_sequence) return std::unexpected(no_sequence.error());
    auto sequence = row.integer(3);
    if (!sequence) return std::unexpected(sequence.error());
    auto last_error = row.optional_text(4);
    if (!last_error) return std::unexpected(last_error.error());
    // The flag decides, not the value: 1 and 0 give no sequence, while 0 and 42 give 42.
    return OutboxStatus{*state, *attempts,
                        *no_sequence != 0 ? std::nullopt : std::optional<std::int64_t>(*sequence),
                        std::move(*last_error)};
  });
}

}  // namespace zb::store
