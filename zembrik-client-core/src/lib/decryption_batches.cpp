/*
 * Records how the decryption of cached events turned out. Events of one kind that have no
 * plaintext are listed for decrypting; plaintexts are then saved together with the crypto
 * snapshot, and failures go into a table of their own. A failure stands while its retry flag is 0
 * and is left out of list_failed_decryptions once its sender is marked for another try.
 * list_undecrypted_events does not look at failures, so a caller that wants to skip them has to
 * combine the two lists.
 */
#include "zb/store/decryption_batches.hpp"

#include <algorithm>
#include <vector>

#include "run_statement.hpp"
#include "statement_on_connection.hpp"
#include "zb/store/notifications.hpp"
#include "zb/store/sync_ingest.hpp"

namespace zb::store {

// The primary key allows one failure per event, which the INSERT OR REPLACE below relies on to
// overwrite an earlier one.
const std::string_view kFailedDecryptionSchema = R"sql(
CREATE TABLE IF NOT EXISTS failed_decryptions (
    client_event_id TEXT PRIMARY KEY,
    sender_device_id TEXT NOT NULL,
    error TEXT NOT NULL,
    failed_at_ms INTEGER NOT NULL,
    retry INTEGER NOT NULL DEFAULT 0
);
)sql";
namespace {

// The left join leaves d.client_event_id NULL for events without a stored plaintext, and the IS
// NULL test keeps just those, in the server's order.
constexpr std::string_view kUndecryptedEvents =
    "SELECT e.client_event_id, e.conversation_id, e.sender_device_id,\n"
    "    e.event_kind, e.ciphertext\n"
    "FROM cached_events e\n"
    "LEFT JOIN decrypted_messages d\n"
    "    ON d.client_event_id = e.client_event_id\n"
    "WHERE e.event_kind = ?1 AND d.client_event_id IS NULL\n"
    "ORDER BY e.server_sequence ASC";

// Columns are read by position, so their order must follow the SELECT above.
Result<UndecryptedEvent> read_undecrypted(const sqlite::Statement& row) {
  auto id = row.uuid(0);
  if (!id) return std::unexpected(id.error());
  auto conversation = row.uuid(1);
  if (!conversation) return std::unexpected(conversation.error());
  auto sender = row.uuid(2);
  if (!sender) return std::unexpected(sender.error());
  auto kind = row.text(3);
  if (!kind) return std::unexpected(kind.error());
  auto ciphertext = row.blob(4);
  if (!ciphertext) return std::unexpected(ciphertext.error());
  return UndecryptedEvent{*id, *conversation, *sender, std::move(*kind), std::move(*ciphertext)};
}

}  // namespace

Result<std::vector<UndecryptedEvent>> list_undecrypted_events(const LocalStore& store,
                                                              std::string_view event_kind) {
  auto op = detail::prepare_on_own_connection(store, kUndecryptedEvents);
  if (!op) return std::unexpected(op.error());
  if (auto bound = op->statement.bind_all(event_kind); !bound) {
    return std::unexpected(bound.error());
  }
  std::vector<UndecryptedEvent> events;
  for (;;) {
    auto row = op->statement.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return events;
    auto event = read_undecrypted(op->statement);
    if (!event) return std::unexpected(event.error());
    events.push_back(std::move(*event));
  }
}

// Plaintexts, held notifications and the snapshot are stored together or not at all. One empty
// plaintext refuses the whole batch, before a connection is opened. The caller holds the lock
// throughout, so no other thread of the process can save a competing snapshot.
Status save_decryption_batch(const LocalStore& store, const CryptoStateLock& lock,
                             std::span<const DecryptedMessage> messages,
                             std::span<const std::uint8_t> encrypted_snapshot) {
  const bool any_empty = std::any_of(messages.begin(), messages.end(),
                                     [](const DecryptedMessage& m) { return m.plaintext.empty(); });
  if (messages.empty() || encrypted_snapshot.empty() || any_empty) {
    return fail("decryption batch and crypto snapshot cannot be empty");
  }
  auto connection = open_store_connection(store);
  if (!connection) return std::unexpected(connection.error());
  return sqlite::in_transaction(*connection, sqlite::TransactionKind::immediate, [&]() -> Status {
    for (const DecryptedMessage& message : messages) {
      if (auto stored = store_decrypted_message(*connection, message.client_event_id,
                                                message.content_kind, message.plaintext);
          !stored) {
        return stored;
      }
    }
    std::vector<Uuid> ids;
    ids.reserve(messages.size());
    for (const DecryptedMessage& message : messages) ids.push_back(message.client_event_id);
    // Runs after the loop above and on the same connection, so it can see the plaintexts that are
    // not committed yet.
    if (auto held = hold_late_notifications(*connection, ids); !held) return held;
    // save_crypto_snapshot would not do here: it opens a second connection, which SQLite does not
    // let write while this transaction holds the write lock.
    return write_crypto_snapshot(*connection, lock, encrypted_snapshot);
  });
}

Status record_failed_decryptions(const LocalStore& store,
                                 std::span<const FailedDecryption> failures) {
  if (failures.empty()) return {};
  auto connection = open_store_connection(store);
  if (!connection) return std::unexpected(connection.error());
  return sqlite::in_transaction(*connection, sqlite::TransactionKind::immediate, [&]() -> Status {
    for (const FailedDecryption& failure : failures) {
      // Replacing the row also sets retry back to 0. An event that failed, was marked with retry =
      // 1 and fails again thus counts as failed once more, with the new error and time.
      if (auto stored = detail::run_statement(
              *connection,
              "INSERT OR REPLACE INTO failed_decryptions (client_event_id, sender_device_id, "
              "error, failed_at_ms, retry) VALUES (?1, ?2, ?3, ?4, 0)",
              failure.client_event_id, failure.sender_device_id, std::string_view(failure.error),
              failure.failed_at_ms);
          !stored) {
        return stored;
      }
    }
    return {};
  });
}

Result<std::set<Uuid>> list_failed_decryptions(const LocalStore& store) {
  auto op = detail::prepare_on_own_connection(store, "SELECT client_event_id FROM failed_decryptions WHERE retry = 0");
  if (!op) return std::unexpected(op.error());
  std::set<Uuid> ids;
  for (;;) {
    auto row = op->statement.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return ids;
    auto id = op->statement.uuid(0);
    if (!id) return std::unexpected(id.error());
    ids.insert(*id);
  }
}

// Rows are flagged and not deleted, so the conversation list, which tests for a row whatever its
// flag, goes on showing the message as undecryptable until a plaintext is there. A sender without
// failures matches no row.
Status retry_failed_decryptions_from(const LocalStore& store, std::span<const Uuid> senders) {
  if (senders.empty()) return {};
  auto connection = open_store_connection(store);
  if (!connection) return std::unexpected(connection.error());
  return sqlite::in_transaction(*connection, sqlite::TransactionKind::immediate, [&]() -> Status {
    for (const Uuid& sender : senders) {
      if (auto deleted = detail::run_statement(
              *connection, "UPDATE failed_decryptions SET retry = 1 WHERE sender_device_id = ?1", sender);
          !deleted) {
        return deleted;
      }
    }
    return {};
  });
}

}  // namespace zb::store
