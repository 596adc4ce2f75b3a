/*
 * Brings an existing client database up to date through four migrations that work on the
 * connection they are given. Two of them, the read state seeding and the summary rebuild, run once
 * and record that in client_metadata in the same transaction as their changes. The other two look
 * at the stored schema or rows to see what is left to do, so repeating them does no harm. Read
 * state has to be seeded before summaries are rebuilt, because the rebuild counts unread events
 * against the stored read marks and takes a missing mark as 0.
 */
#include "zb/store/schema.hpp"

#include "own_account_devices.hpp"

namespace zb::store {
namespace {

constexpr std::string_view kSelectCheckpointColumns = "PRAGMA table_info(local_trust_checkpoint)";

// Rows already in the table get NULL for the new column, which the check admits; any other value
// must have length 32.
constexpr const char* kAddRosterSnapshotHash =
    "ALTER TABLE local_trust_checkpoint\n"
    "             ADD COLUMN roster_snapshot_hash BLOB\n"
    "             CHECK (roster_snapshot_hash IS NULL OR length(roster_snapshot_hash) = 32)";

constexpr std::string_view kSelectReadStateMarker =
    "SELECT value FROM client_metadata WHERE key = ?1";

// Marks each known conversation as read up to its last sequence: with last_sequence 42, events
// through 42 count as read and 43 is the first unread one. OR IGNORE skips rows that conflict with
// a stored one instead of failing the whole statement.
constexpr std::string_view kSeedReadState =
    "INSERT OR IGNORE INTO conversation_read_state(\n"
    "            conversation_id, last_read_sequence, updated_at_ms\n"
    "         )\n"
    "         SELECT conversation_id, last_sequence, ?1 FROM local_conversations";

constexpr const char* kClearUnreadCounts =
    "UPDATE conversation_summary_projection SET unread_count=0";

// The upsert matters because a marker row with a value other than "1" counts as not set; a plain
// insert could then conflict with that row after the work was done.
constexpr std::string_view kSetReadStateMarker =
    "INSERT INTO client_metadata(key, value) VALUES (?1, '1')\n"
    "         ON CONFLICT(key) DO UPDATE SET value = excluded.value";

constexpr std::string_view kSelectSummaryMarker = "SELECT value FROM client_metadata WHERE key=?1";

constexpr const char* kClearSummaries = "DELETE FROM conversation_summary_projection";

// One summary per conversation: its newest cached event with that event's decrypted body when
// there is one, and the number of unread events, which leaves out the device's own events,
// those at or below the read mark, and kinds that do not count as new messages.
constexpr const char* kRebuildSummaries =
    "INSERT INTO conversation_summary_projection(\n"
    "    conversation_id, latest_sequence, latest_created_at_ms, latest_client_event_id,\n"
    "    latest_event_kind, latest_body, latest_decrypted, latest_content_kind,\n"
    "    unread_count, cached_event_count\n"
    ")\n"
    "SELECT\n"
    "    c.conversation_id,\n"
    "    COALESCE(latest.server_sequence, 0),\n"
    "    COALESCE(CAST(unixepoch(latest.created_at) AS INTEGER) * 1000, c.created_at_ms),\n"
    "    latest.client_event_id,\n"
    "    latest.event_kind,\n"
    "    COALESCE(latest_body.plaintext, latest.ciphertext),\n"
    "    latest_body.client_event_id IS NOT NULL,\n"
    "    COALESCE(latest_body.content_kind, 'text'),\n"
    "    COALESCE(SUM(CASE\n"
    "        WHEN e.server_sequence > COALESCE(r.last_read_sequence, 0)\n"
    "         AND e.sender_device_id != COALESCE(a.device_id, '')\n"
    "         AND COALESCE(body.content_kind, 'text') NOT IN\n"
    "             ('edit','delete','call_answer','call_reject','call_hangup')\n"
    "        THEN 1 ELSE 0 END), 0),\n"
    "    COUNT(e.server_sequence)\n"
    "FROM local_conversations c\n"
    "LEFT JOIN local_account a ON a.singleton=1\n"
    "LEFT JOIN conversation_read_state r ON r.conversation_id=c.conversation_id\n"
    "LEFT JOIN cached_events e ON e.conversation_id=c.conversation_id\n"
    "LEFT JOIN decrypted_messages body ON body.client_event_id=e.client_event_id\n"
    "LEFT JOIN cached_events latest ON latest.server_sequence=(\n"
    "    SELECT candidate.server_sequence FROM cached_events candidate\n"
    "    WHERE candidate.conversation_id=c.conversation_id\n"
    "    ORDER BY candidate.server_sequence DESC LIMIT 1\n"
    ")\n"
    "LEFT JOIN decrypted_messages latest_body ON "
    "latest_body.client_event_id=latest.client_event_id\n"
    "GROUP BY c.conversation_id";

constexpr std::string_view kSetSummaryMarker =
    "INSERT INTO client_metadata(key,value) VALUES(?1,'1')\n"
    "         ON CONFLICT(key) DO UPDATE SET value=excluded.value";

// Takes the sender of the newest cached event that comes neither from this device nor from a
// listed device of its account. If sequence 9 is from this device, 8 from a listed one and 7 from
// someone else, the sender of 7 is chosen. With no such event, or no local_account row, the peer
// stays NULL and a later run can try again.
constexpr const char* kFillPeerDeviceIds =
    "UPDATE local_conversations\n"
    "SET peer_device_id = (\n"
    "    SELECT cached_events.sender_device_id\n"
    "    FROM cached_events\n"
    "    JOIN local_account ON local_account.singleton = 1\n"
    "    WHERE cached_events.conversation_id = local_conversations.conversation_id\n"
    "      AND cached_events.sender_device_id != local_account.device_id\n"
    "      AND cached_events.sender_device_id NOT IN (SELECT device_id FROM local_account_devices)\n"
    "    ORDER BY cached_events.server_sequence DESC\n"
    "    LIMIT 1\n"
    ")\n"
    "WHERE kind = 'direct'\n"
    "  AND peer_device_id IS NULL";

// A direct conversation stored with a device of this device's own account as its peer takes
// the other account's device among its members instead, or none until discovery sets one.
constexpr const char* kMendSiblingPeers =
    "UPDATE local_conversations\n"
    "SET peer_device_id = (\n"
    "    SELECT m.device_id FROM local_conversation_members m\n"
    "    WHERE m.conversation_id = local_conversations.conversation_id\n"
    "      AND m.device_id NOT IN " ZB_OWN_ACCOUNT_DEVICES "\n"
    "    ORDER BY m.device_id\n"
    "    LIMIT 1\n"
    ")\n"
    "WHERE kind = 'direct'\n"
    "  AND peer_device_id IN " ZB_OWN_ACCOUNT_DEVICES;

// Whether the marker `key` holds exactly "1".
Result<bool> marker_is_set(sqlite::Connection& connection, std::string_view select,
                           std::string_view key) {
  auto statement = connection.prepare(select);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind(1, key); !bound) return std::unexpected(bound.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  // No row is the normal state before the first run, so it means "not set" and is not an error.
  if (!*row) return false;
  auto value = statement->text(0);
  if (!value) return std::unexpected(value.error());
  return *value == "1";
}

Status set_marker(sqlite::Connection& connection, std::string_view upsert, std::string_view key) {
  auto statement = connection.prepare(upsert);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind(1, key); !bound) return bound;
  return statement->run();
}

// Runs `work` and then sets the marker, in one deferred transaction, unless the marker is set.
template <class Work>
Status run_marked_migration(sqlite::Connection& connection, std::string_view select_marker,
                            std::string_view set_marker_sql, std::string_view key, Work&& work) {
  // Reading the marker first means a database already migrated costs one SELECT and opens no
  // transaction.
  auto done = marker_is_set(connection, select_marker, key);
  if (!done) return std::unexpected(done.error());
  if (*done) return {};
  return sqlite::in_transaction(connection, sqlite::TransactionKind::deferred, [&]() -> Status {
    // The marker is written last and only after `work` succeeds. Set earlier or in a separate
    // transaction, it could survive a crash that lost the work, and the migration would then be
    // skipped for good.
    if (auto migrated = work(); !migrated) return migrated;
    return set_marker(connection, set_marker_sql, key);
  });
}

}  // namespace

// SQLite has no "ADD COLUMN IF NOT EXISTS", and adding a column twice is an error, so the column
// list is searched first. For a table that does not exist the list is empty, and the ALTER then
// reports the error.
Status migrate_trust_checkpoint_column(sqlite::Connection& connection) {
  auto columns = connection.prepare(kSelectCheckpointColumns);
  if (!columns) return std::unexpected(columns.error());
  for (;;) {
    auto row = columns->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    // Column 1 of table_info holds the column name; column 0 is its position.
    auto name = columns->text(1);
    if (!name) return std::unexpected(name.error());
    if (*name == "roster_snapshot_hash") return {};
  }
  return connection.execute(kAddRosterSnapshotHash);
}

Status migrate_read_state_v1(sqlite::Connection& connection, const Clock& clock) {
  return run_marked_migration(connection, kSelectReadStateMarker, kSetReadStateMarker,
                              kReadStateMarker, [&]() -> Status {
                                auto seed = connection.prepare(kSeedReadState);
                                if (!seed) return std::unexpected(seed.error());
                                // One clock reading is bound for the whole statement, so the
                                // seeded rows share the same updated_at_ms.
                                if (auto bound = seed->bind(1, clock.now_ms()); !bound)
                                  return bound;
                                if (auto seeded = seed->run(); !seeded) return seeded;
                                // The seeded marks leave nothing unread, so the stored counts go
                                // to zero in the same transaction and the two agree.
                                return connection.execute(kClearUnreadCounts);
                              });
}

Status migrate_summary_projection_v1(sqlite::Connection& connection) {
  return run_marked_migration(connection, kSelectSummaryMarker, kSetSummaryMarker,
                              kSummaryProjectionMarker, [&]() -> Status {
                                // The rebuild is a plain INSERT with a row for each conversation,
                                // so rows left in place would collide with the new ones or
                                // duplicate them.
                                if (auto cleared = connection.execute(kClearSummaries); !cleared) {
                                  return cleared;
                                }
                                // With a read mark of 10 and cached events 9 and 11 (texts from
                                // the peer), 12 (own) and 13 (an edit from the peer), the row gets
                                // latest_sequence 13, unread_count 1 and cached_event_count 4. A
                                // conversation without cached events still gets a row, with
                                // sequence and counts 0 and its own creation time. Event times are
                                // whole seconds times 1000, so fractions are dropped. A latest
                                // event without a decrypted body keeps its ciphertext, with
                                // latest_decrypted 0.
                                return connection.execute(kRebuildSummaries);
                              });
}

Status migrate_peer_device_ids(sqlite::Connection& connection) {
  // Has to run before the fill, which touches only NULL peers. A conversation whose peer was one
  // of the account's own devices and that lists no other member becomes NULL here, and the fill
  // can then find a peer from its cached events.
  if (auto mended = connection.execute(kMendSiblingPeers); !mended) return mended;
  return connection.execute(kFillPeerDeviceIds);
}

}  // namespace zb::store
