/*
 * Holds messages that are not encrypted yet and moves them to the outbox once they are. An item is
 * enqueued as plaintext, claimed in a batch, encrypted by the caller, and then promoted, which
 * inserts the outbox row and deletes the pending one in a single transaction. The client event id
 * stays the same throughout, so it identifies the message in both tables. Promotion acts only on
 * an item still in flight, so claiming has to come first.
 */
#include "zb/store/plaintext_queue.hpp"

#include "queue_checks.hpp"
#include "queue_engine.hpp"
#include "run_statement.hpp"
#include "zb/store/sync_ingest.hpp"

namespace zb::store {
namespace {

using detail::run_statement;

// The creation time is also the first attempt time. Enqueueing an id that is already pending
// leaves its row as it is.
constexpr std::string_view kInsertPlaintext =
    "INSERT OR IGNORE INTO pending_plaintext_messages(client_event_id, conversation_id,\n"
    "    content_kind, plaintext, state, next_attempt_at_ms, created_at_ms)\n"
    "VALUES(?1,?2,?3,?4,'pending',?5,?5)";

// EXISTS gives 0 both for a row that is gone and for one in another state, so promotion treats the
// two alike.
constexpr std::string_view kStillInFlight =
    "SELECT EXISTS(SELECT 1 FROM pending_plaintext_messages\n"
    "    WHERE client_event_id=?1 AND state='in_flight')";

constexpr std::string_view kInsertPromoted =
    "INSERT OR IGNORE INTO outbox(client_event_id, conversation_id, event_kind, ciphertext,\n"
    "    state, next_attempt_at_ms, created_at_ms) VALUES(?1,?2,?3,?4,'pending',?5,?6)";

constexpr std::string_view kDeletePlaintext =
    "DELETE FROM pending_plaintext_messages WHERE client_event_id=?1";

Status check_content_kind(std::string_view content_kind) {
  return detail::check_label(content_kind, 64, "content kind must contain 1..=64 bytes");
}

// Reads columns by position, as the query behind detail::kPlaintextQueue returns them. The
// creation time in column 5 is needed later, when promotion copies it to the outbox row.
Result<PendingPlaintextItem> read_plaintext_item(const sqlite::Statement& row) {
  auto id = row.uuid(0);
  if (!id) return std::unexpected(id.error());
  auto conversation = row.uuid(1);
  if (!conversation) return std::unexpected(conversation.error());
  auto kind = row.text(2);
  if (!kind) return std::unexpected(kind.error());
  auto plaintext = row.blob(3);
  if (!plaintext) return std::unexpected(plaintext.error());
  auto attempts = detail::attempt_count_column(row, 4);
  if (!attempts) return std::unexpected(attempts.error());
  auto created = row.integer(5);
  if (!created) return std::unexpected(created.error());
  return PendingPlaintextItem{*id, *conversation, std::move(*kind), std::move(*plaintext),
                              *attempts, *created};
}

Result<bool> still_in_flight(sqlite::Connection& connection, const Uuid& client_event_id) {
  auto statement = connection.prepare(kStillInFlight);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind_all(client_event_id); !bound) {
    return std::unexpected(bound.error());
  }
  // SELECT EXISTS always yields exactly one row, so only a failed step has to be handled before
  // column 0 is read.
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  auto exists = statement->integer(0);
  if (!exists) return std::unexpected(exists.error());
  return *exists != 0;
}

}  // namespace

// Takes neither a CryptoStateLock nor a snapshot, since nothing is encrypted here. The input is
// checked before a connection is opened.
Status enqueue_pending_plaintext(const LocalStore& store, const Uuid& client_event_id,
                                 const Uuid& conversation_id, std::string_view content_kind,
                                 std::span<const std::uint8_t> plaintext, std::int64_t now_ms) {
  if (auto checked = check_content_kind(content_kind); !checked) return checked;
  if (auto checked = detail::check_payload(plaintext, detail::kMaxQueuedPayloadBytes,
                                           "plaintext must contain 1..=262144 bytes");
      !checked) {
    return checked;
  }
  auto connection = open_store_connection(store);
  if (!connection) return std::unexpected(connection.error());
  return sqlite::in_transaction(*connection, sqlite::TransactionKind::immediate, [&]() -> Status {
    // The creation time is chosen inside the immediate transaction, so no other writer can queue a
    // message between this call and the insert.
    auto created = next_queue_created_at(*connection, conversation_id, now_ms);
    if (!created) return std::unexpected(created.error());
    if (auto inserted = run_statement(*connection, kInsertPlaintext, client_event_id,
                                      conversation_id, content_kind, plaintext, *created);
        !inserted) {
      return inserted;
    }
    // The same text is also stored as a decrypted message, so it can be read from there before the
    // message is encrypted.
    return store_decrypted_message(*connection, client_event_id, content_kind, plaintext);
  });
}

Result<std::vector<PendingPlaintextItem>> claim_pending_plaintexts(const LocalStore& store,
                                                                   std::int64_t now_ms,
                                                                   std::uint32_t limit) {
  return detail::claim_queue_batch<PendingPlaintextItem>(store, detail::kPlaintextQueue, now_ms,
                                                         limit, read_plaintext_item);
}

Status record_plaintext_failure(const LocalStore& store, const Uuid& client_event_id,
                                std::int64_t now_ms, std::string_view error) {
  return detail::record_queue_failure(store, detail::kPlaintextQueue, client_event_id, now_ms,
                                      error);
}

Status reschedule_pending_plaintext(const LocalStore& store, const Uuid& client_event_id,
                                    std::int64_t now_ms, std::string_view reason) {
  return reschedule_queue_item(store, kPendingPlaintextTable, client_event_id, now_ms, reason);
}

// Succeeds without writing anything, the snapshot included, when the item is no longer in flight.
// Success therefore does not prove that this call queued the ciphertext.
Status promote_plaintext_to_outbox(const LocalStore& store, const CryptoStateLock& lock,
                                   const PendingPlaintextItem& item,
                                   std::span<const std::uint8_t> ciphertext,
                                   std::span<const std::uint8_t> encrypted_snapshot) {
  if (auto checked = detail::check_payload(ciphertext, detail::kMaxQueuedPayloadBytes,
                                           "ciphertext must contain 1..=262144 bytes");
      !checked) {
    return checked;
  }
  if (encrypted_snapshot.empty()) return fail("encrypted crypto snapshot cannot be empty");
  auto connection = open_store_connection(store);
  if (!connection) return std::unexpected(connection.error());
  return sqlite::in_transaction(*connection, sqlite::TransactionKind::immediate, [&]() -> Status {
    // Checked inside the immediate transaction, so the state cannot change between this test and
    // the writes below. Without it, a second promotion of the same item would store another
    // snapshot.
    auto in_flight = still_in_flight(*connection, item.client_event_id);
    if (!in_flight) return std::unexpected(in_flight.error());
    if (!*in_flight) return {};
    // The first attempt time and the creation time are both the item's original creation time, not
    // the time of promotion, so waiting for encryption does not make a message look newer than it
    // is.
    if (auto inserted =
            run_statement(*connection, kInsertPromoted, item.client_event_id,
                          item.conversation_id, kPromotedEventKind, ciphertext,
                          item.created_at_ms, item.created_at_ms);
        !inserted) {
      return inserted;
    }
    if (auto copy = store_decrypted_message(*connection, item.client_event_id, item.content_kind,
                                            item.plaintext);
        !copy) {
      return copy;
    }
    // The snapshot belongs in the same transaction as the ciphertext, and an error here returns
    // before the pending row is deleted.
    if (auto saved = write_crypto_snapshot(*connection, lock, encrypted_snapshot); !saved) {
      return saved;
    }
    return run_statement(*connection, kDeletePlaintext, item.client_event_id);
  });
}

// Groups by conversation, not by the event's own id. Items keep their input order within a group,
// while the groups are ordered by conversation id: A1, B1, A2 becomes A with A1 and A2, and B with
// B1.
std::map<Uuid, std::vector<PendingPlaintextItem>> group_records_by_id(
    std::vector<PendingPlaintextItem> items) {
  std::map<Uuid, std::vector<PendingPlaintextItem>> groups;
  for (PendingPlaintextItem& item : items) {
    groups[item.conversation_id].push_back(std::move(item));
  }
  return groups;
}

}  // namespace zb::store
