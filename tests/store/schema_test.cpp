// The schema of a new database file: its exact text, its tables and indexes as SQLite keeps
// them, the connection settings and the markers.

#include "zb/store/schema.hpp"

#include <gtest/gtest.h>

#include "store_test_support.hpp"

namespace zb::store::testing {
namespace {

// One index, split where its statement breaks the line: the tests join the two parts with a
// newline, both for the schema text and for the text SQLite stores. The owning table is not a
// field; it comes from the TableDefinition that holds the index, or from the pair in
// kIndexesAfterTheSchema.
struct IndexDefinition {
  // A plain pointer, enough because the lists below are filled from string literals, which live as
  // long as the program.
  const char* name;
  const char* on;  // "ON table(columns)"
};

// The one source for two expectations: expected_schema() turns it into the source text of the
// schema, and the new-file test turns it into the rows SQLite should hold. A changed column or
// index therefore has to be edited here once for both.
struct TableDefinition {
  const char* name;
  // Spelling counts down to the spaces, since the texts are compared as strings: "CHECK (singleton
  // = 1)" and "CHECK(latest_sequence >= 0)" differ after CHECK and must stay so. An entry may span
  // lines, as roster_snapshot_hash of local_trust_checkpoint does; its inner newline and indent
  // are then part of the entry.
  std::vector<const char*> columns;  // each column and table constraint, in order
  // Their order matters as well: expected_schema() writes them in this order directly after their
  // table, and the new-file test expects SQLite to list them in the same order.
  std::vector<IndexDefinition> indexes;
};

// Every table in statement order with its definitions, as the schema must spell them.
const std::vector<TableDefinition> kTables = {
    {"client_metadata", {"key TEXT PRIMARY KEY", "value TEXT NOT NULL"}, {}},
    {"local_account",
     {"singleton INTEGER PRIMARY KEY CHECK (singleton = 1)", "user_id TEXT NOT NULL",
      "device_id TEXT NOT NULL", "display_name TEXT NOT NULL"},
     {}},
    {"local_conversations",
     {"conversation_id TEXT PRIMARY KEY", "kind TEXT NOT NULL CHECK (kind IN ('direct', 'group'))",
      "title TEXT NOT NULL", "peer_device_id TEXT", "created_at_ms INTEGER NOT NULL",
      "last_sequence INTEGER NOT NULL DEFAULT 0"},
     {}},
    {"local_conversation_members",
     {"conversation_id TEXT NOT NULL", "device_id TEXT NOT NULL",
      "PRIMARY KEY (conversation_id, device_id)",
      "FOREIGN KEY (conversation_id) REFERENCES local_conversations(conversation_id) ON DELETE "
      "CASCADE"},
     {}},
    {"cached_events",
     {"server_sequence INTEGER PRIMARY KEY", "conversation_id TEXT NOT NULL",
      "sender_device_id TEXT NOT NULL", "client_event_id TEXT NOT NULL UNIQUE",
      "event_kind TEXT NOT NULL", "ciphertext BLOB NOT NULL", "created_at TEXT NOT NULL"},
     {{"cached_events_conversation_sequence",
       "ON cached_events(conversation_id, server_sequence)"}}},
    {"conversation_read_state",
     {"conversation_id TEXT PRIMARY KEY",
      "last_read_sequence INTEGER NOT NULL DEFAULT 0 CHECK(last_read_sequence >= 0)",
      "updated_at_ms INTEGER NOT NULL",
      "FOREIGN KEY(conversation_id) REFERENCES local_conversations(conversation_id) ON DELETE "
      "CASCADE"},
     {}},
    {"conversation_summary_projection",
     {"conversation_id TEXT PRIMARY KEY",
      "latest_sequence INTEGER NOT NULL DEFAULT 0 CHECK(latest_sequence >= 0)",
      "latest_created_at_ms INTEGER NOT NULL DEFAULT 0", "latest_client_event_id TEXT",
      "latest_event_kind TEXT", "latest_body BLOB",
      "latest_decrypted INTEGER NOT NULL DEFAULT 0 CHECK(latest_decrypted IN (0, 1))",
      "latest_content_kind TEXT NOT NULL DEFAULT 'text'",
      "unread_count INTEGER NOT NULL DEFAULT 0 CHECK(unread_count >= 0)",
      "cached_event_count INTEGER NOT NULL DEFAULT 0 CHECK(cached_event_count >= 0)",
      "FOREIGN KEY(conversation_id) REFERENCES local_conversations(conversation_id) ON DELETE "
      "CASCADE"},
     {{"conversation_summary_projection_order",
       "ON conversation_summary_projection(latest_sequence DESC, latest_created_at_ms DESC)"}}},
    {"outbox",
     {"client_event_id TEXT PRIMARY KEY", "conversation_id TEXT NOT NULL",
      "event_kind TEXT NOT NULL", "ciphertext BLOB NOT NULL",
      "state TEXT NOT NULL CHECK (state IN ('pending', 'in_flight', 'sent'))",
      "attempt_count INTEGER NOT NULL DEFAULT 0", "next_attempt_at_ms INTEGER NOT NULL",
      "lease_until_ms INTEGER", "server_sequence INTEGER", "last_error TEXT",
      "created_at_ms INTEGER NOT NULL"},
     {{"outbox_ready", "ON outbox(state, next_attempt_at_ms, created_at_ms)"},
      {"outbox_conversation_created", "ON outbox(conversation_id, created_at_ms DESC)"}}},
    {"pending_plaintext_messages",
     {"client_event_id TEXT PRIMARY KEY", "conversation_id TEXT NOT NULL",
      "content_kind TEXT NOT NULL", "plaintext BLOB NOT NULL",
      "state TEXT NOT NULL CHECK (state IN ('pending', 'in_flight'))",
      "attempt_count INTEGER NOT NULL DEFAULT 0", "next_attempt_at_ms INTEGER NOT NULL",
      "lease_until_ms INTEGER", "last_error TEXT", "created_at_ms INTEGER NOT NULL"},
     {{"pending_plaintext_ready",
       "ON pending_plaintext_messages(state, next_attempt_at_ms, created_at_ms)"},
      {"pending_plaintext_conversation_created",
       "ON pending_plaintext_messages(conversation_id, created_at_ms)"}}},
    {"pending_upload_messages",
     {"client_event_id TEXT PRIMARY KEY", "conversation_id TEXT NOT NULL",
      "content_kind TEXT NOT NULL CHECK(content_kind IN ('voice', 'attachment'))",
      "staged_path TEXT NOT NULL", "file_name TEXT NOT NULL", "mime TEXT NOT NULL",
      "duration_ms INTEGER", "preview_body BLOB NOT NULL",
      "state TEXT NOT NULL CHECK(state IN ('pending', 'in_flight'))",
      "attempt_count INTEGER NOT NULL DEFAULT 0", "next_attempt_at_ms INTEGER NOT NULL",
      "lease_until_ms INTEGER", "last_error TEXT", "created_at_ms INTEGER NOT NULL"},
     {{"pending_upload_ready",
       "ON pending_upload_messages(state, next_attempt_at_ms, created_at_ms)"},
      {"pending_upload_conversation_created",
       "ON pending_upload_messages(conversation_id, created_at_ms)"}}},
    {"crypto_state",
     {"singleton INTEGER PRIMARY KEY CHECK (singleton = 1)", "encrypted_snapshot BLOB NOT NULL"},
     {}},
    {"decrypted_messages",
     {"client_event_id TEXT PRIMARY KEY", "content_kind TEXT NOT NULL", "plaintext BLOB NOT NULL"},
     {}},
    {"cached_device_keys",
     {"device_id TEXT PRIMARY KEY", "key_bundle BLOB NOT NULL", "cached_at_ms INTEGER NOT NULL"},
     {}},
    {"voice_transcripts",
     {"client_event_id TEXT PRIMARY KEY", "transcript TEXT NOT NULL",
      "updated_at_ms INTEGER NOT NULL"},
     {}},
    {"local_trust_checkpoint",
     {"singleton INTEGER PRIMARY KEY CHECK (singleton = 1)", "account_id TEXT NOT NULL",
      "sequence INTEGER NOT NULL CHECK (sequence > 0)",
      "head_hash BLOB NOT NULL CHECK (length(head_hash) = 32)",
      "revocation_epoch INTEGER NOT NULL CHECK (revocation_epoch >= 0)",
      "roster_snapshot_hash BLOB\n        CHECK (roster_snapshot_hash IS NULL OR "
      "length(roster_snapshot_hash) = 32)"},
     {}},
    {"local_trust_transitions",
     {"sequence INTEGER PRIMARY KEY CHECK (sequence > 0)", "signed_bytes BLOB NOT NULL",
      "signature BLOB NOT NULL CHECK (length(signature) = 64)",
      "transition_hash BLOB NOT NULL CHECK (length(transition_hash) = 32)"},
     {}},
    {"local_account_devices",
     {"device_id TEXT PRIMARY KEY", "name TEXT NOT NULL", "platform TEXT NOT NULL",
      "state TEXT NOT NULL CHECK (state IN ('active', 'incomplete', 'security_blocked', "
      "'revoked'))",
      "added_at_ms INTEGER NOT NULL", "last_seen_at_ms INTEGER",
      "is_current INTEGER NOT NULL CHECK (is_current IN (0, 1))"},
     {}},
    {"history_transfer_sessions",
     {"transfer_id TEXT PRIMARY KEY", "account_id TEXT NOT NULL", "source_device_id TEXT NOT NULL",
      "target_device_id TEXT NOT NULL",
      "snapshot_cutoff INTEGER NOT NULL CHECK(snapshot_cutoff >= 0)",
      "manifest_hash BLOB NOT NULL CHECK(length(manifest_hash) = 32)",
      "manifest_payload BLOB NOT NULL",
      "expected_chunks INTEGER NOT NULL CHECK(expected_chunks >= 0)",
      "expected_records INTEGER NOT NULL CHECK(expected_records >= 0)",
      "expected_plaintext_bytes INTEGER NOT NULL CHECK(expected_plaintext_bytes >= 0)",
      "state TEXT NOT NULL CHECK(state IN ('staging', 'completed', 'cancelled'))",
      "imported_records INTEGER NOT NULL DEFAULT 0 CHECK(imported_records >= 0)",
      "created_at_ms INTEGER NOT NULL", "updated_at_ms INTEGER NOT NULL",
      "completed_at_ms INTEGER"},
     {}},
    {"history_transfer_chunks",
     {"transfer_id TEXT NOT NULL", "chunk_index INTEGER NOT NULL CHECK(chunk_index >= 0)",
      "chunk_hash BLOB NOT NULL CHECK(length(chunk_hash) = 32)",
      "record_count INTEGER NOT NULL CHECK(record_count >= 0)",
      "PRIMARY KEY(transfer_id, chunk_index)",
      "FOREIGN KEY(transfer_id) REFERENCES history_transfer_sessions(transfer_id) ON DELETE "
      "CASCADE"},
     {}},
    {"history_transfer_staged_records",
     {"transfer_id TEXT NOT NULL", "client_event_id TEXT NOT NULL", "conversation_id TEXT NOT NULL",
      "server_sequence INTEGER NOT NULL CHECK(server_sequence > 0)",
      "sender_device_id TEXT NOT NULL", "event_kind TEXT NOT NULL", "content_kind TEXT NOT NULL",
      "plaintext BLOB NOT NULL", "created_at_ms INTEGER NOT NULL",
      "record_hash BLOB NOT NULL CHECK(length(record_hash) = 32)",
      "PRIMARY KEY(transfer_id, client_event_id)", "UNIQUE(transfer_id, server_sequence)",
      "FOREIGN KEY(transfer_id) REFERENCES history_transfer_sessions(transfer_id) ON DELETE "
      "CASCADE"},
     {}},
    {"history_transfer_provenance",
     {"client_event_id TEXT PRIMARY KEY", "transfer_id TEXT NOT NULL",
      "source_device_id TEXT NOT NULL", "imported_at_ms INTEGER NOT NULL",
      "FOREIGN KEY(transfer_id) REFERENCES history_transfer_sessions(transfer_id)"},
     {}},
};

// The tables created after the schema above: peer trust and the failed decryptions.
const std::vector<TableDefinition> kTablesAfterTheSchema = {
    {"peer_account_pins",
     {"account_id TEXT PRIMARY KEY", "sequence INTEGER NOT NULL CHECK (sequence > 0)",
      "head_hash BLOB NOT NULL CHECK (length(head_hash) = 32)",
      "revocation_epoch INTEGER NOT NULL CHECK (revocation_epoch >= 0)",
      "roster_snapshot TEXT NOT NULL",
      "roster_snapshot_hash BLOB NOT NULL CHECK (length(roster_snapshot_hash) = 32)"},
     {}},
    {"conversation_trust_alerts",
     {"conversation_id TEXT NOT NULL", "account_id TEXT NOT NULL", "device_id TEXT",
      "error TEXT NOT NULL", "recorded_at_ms INTEGER NOT NULL",
      "PRIMARY KEY (conversation_id, account_id)"},
     {}},
    {"failed_decryptions",
     {"client_event_id TEXT PRIMARY KEY", "sender_device_id TEXT NOT NULL", "error TEXT NOT NULL",
      "failed_at_ms INTEGER NOT NULL", "retry INTEGER NOT NULL DEFAULT 0"},
     {}},
};

// The indexes of the queue claims, created after the schema.
const std::vector<std::pair<std::string_view, IndexDefinition>> kIndexesAfterTheSchema = {
    {"outbox", {"outbox_claim_order", "ON outbox(state, created_at_ms, client_event_id)"}},
    {"outbox",
     {"outbox_conversation_state",
      "ON outbox(conversation_id, state, created_at_ms, client_event_id)"}},
    {"pending_plaintext_messages",
     {"pending_plaintext_claim_order",
      "ON pending_plaintext_messages(state, created_at_ms, client_event_id)"}},
    {"pending_plaintext_messages",
     {"pending_plaintext_conversation_state",
      "ON pending_plaintext_messages(conversation_id, state, created_at_ms, client_event_id)"}},
    {"pending_upload_messages",
     {"pending_upload_claim_order",
      "ON pending_upload_messages(state, created_at_ms, client_event_id)"}},
};

// Gives the part of a CREATE TABLE statement that the schema text and SQLite's stored copy share,
// from the table name to the closing bracket. Callers add what differs: "IF NOT EXISTS" and the
// semicolon for the source text, neither for the stored one. For client_metadata the result is
// "client_metadata (", two indented lines and ")".
std::string table_body(const TableDefinition& table) {
  std::string body = std::string(table.name) + " (\n";
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    // Every entry but the last gets a comma. With the two columns of client_metadata, i = 0 gives
    // 1 < 2 and a comma, i = 1 gives 2 < 2 and a bare newline. Adding to i instead of subtracting
    // from size() keeps the unsigned arithmetic from wrapping. The first literal is made a
    // std::string because two character pointers cannot be added.
    body += std::string("    ") + table.columns[i] + (i + 1 < table.columns.size() ? ",\n" : "\n");
  }
  return body + ")";
}

// The schema text by its layout rules: a newline, the pragma, then every statement, each
// followed by a blank line except the last, which ends with a newline.
std::string expected_schema() {
  std::vector<std::string> statements = {"PRAGMA foreign_keys = ON;"};
  for (const auto& table : kTables) {
    statements.push_back("CREATE TABLE IF NOT EXISTS " + table_body(table) + ";");
    // Indexes come straight after their own table and before the next one, as an index can only be
    // created on a table that exists.
    for (const auto& index : table.indexes) {
      statements.push_back(std::string("CREATE INDEX IF NOT EXISTS ") + index.name + "\n" +
                           index.on + ";");
    }
  }
  std::string text = "\n";
  for (std::size_t i = 0; i < statements.size(); ++i) {
    // Statements carry no newline at their end, so the separators are set here alone: of 30
    // statements, 29 are followed by two newlines and the last by one.
    text += statements[i] + (i + 1 < statements.size() ? "\n\n" : "\n");
  }
  return text;
}

// Compares text only and opens no database, so a failure here points at the wording or layout of
// kStoreSchema, or at the lists above, and not at how a store is opened.
TEST(StoreSchema, TextFollowsTheLayoutExactly) {
  EXPECT_EQ(std::string(kStoreSchema), expected_schema());
  // The size is a fixed number that does not come from the lists, so the same edit made to the
  // schema and to kTables still fails here until the number is changed on purpose.
  EXPECT_EQ(kStoreSchema.size(), 8439u);
}

using StoreSchemaFile = StoreTest;

// Opens a store on a path that does not exist yet and compares what SQLite recorded, read over a
// separate connection, with the lists above. Tables and indexes are compared in two queries, so
// the order is checked within each kind but not between them.
TEST_F(StoreSchemaFile, NewFileHoldsExactlyTheTablesAndIndexesAsWritten) {
  // The fixture creates only the temporary folder, not the subfolder in db_path(), so opening the
  // store has to create that folder as well as the file.
  ASSERT_FALSE(std::filesystem::exists(db_path().parent_path()));
  open_store();
  ASSERT_TRUE(std::filesystem::is_regular_file(db_path()));

  // Each row has the shape of the query it is compared with: name and sql for a table, name, table
  // name and sql for an index.
  Rows expected_tables;
  Rows expected_indexes;
  for (const auto& table : kTables) {
    // SQLite keeps a statement from its object name on, without "IF NOT EXISTS" and ";".
    expected_tables.push_back({table.name, "CREATE TABLE " + table_body(table)});
    for (const auto& index : table.indexes) {
      expected_indexes.push_back(
          {index.name, table.name, std::string("CREATE INDEX ") + index.name + "\n" + index.on});
    }
  }
  // Counted before the later objects are added, so the figures cover kTables alone: 21 tables and
  // 8 indexes. They have to be raised by hand when the list grows.
  EXPECT_EQ(expected_tables.size(), 21u);
  EXPECT_EQ(expected_indexes.size(), 8u);
  // Appended last because the rows are compared in rowid order, which in a new file is the order
  // of creation. The five here bring the expected indexes to 13.
  for (const auto& [table, index] : kIndexesAfterTheSchema) {
    expected_indexes.push_back({index.name, std::string(table),
                                std::string("CREATE INDEX ") + index.name + "\n" + index.on});
  }
  for (const auto& table : kTablesAfterTheSchema) {
    expected_tables.push_back({table.name, "CREATE TABLE " + table_body(table)});
  }
  // The query filters no names, so one table too many fails the comparison just as a missing one
  // does.
  EXPECT_EQ(
      query(db_path(), "SELECT name, sql FROM sqlite_master WHERE type = 'table' ORDER BY rowid"),
      expected_tables);
  // Indexes that SQLite makes for constraints have a NULL sql column, which is how they are left
  // out here.
  EXPECT_EQ(
      query(
          db_path(),
          "SELECT name, tbl_name, sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
          "ORDER BY rowid"),
      expected_indexes);
  // Nothing else but the indexes SQLite makes for primary keys and UNIQUE constraints.
  EXPECT_EQ(query(db_path(),
                  "SELECT count(*) FROM sqlite_master WHERE type NOT IN ('table', 'index') "
                  "OR (type = 'index' AND name NOT LIKE 'sqlite_autoindex_%')"),
            (Rows{{std::to_string(expected_indexes.size())}}));
}

// WAL mode is recorded in the database file itself, so the separate read-only connection of
// query() reports it too. The metadata rows are compared as a whole, which means a further key
// written on opening would fail the test as well.
TEST_F(StoreSchemaFile, NewFileIsInWalModeWithBothMarkersSet) {
  open_store();
  EXPECT_EQ(query(db_path(), "PRAGMA journal_mode"), (Rows{{"wal"}}));
  EXPECT_EQ(
      query(db_path(), "SELECT key, value FROM client_metadata ORDER BY key"),
      (Rows{{"conversation_read_state_v1", "1"}, {"conversation_summary_projection_v1", "1"}}));
}

// The first opening creates the file and its contents are taken as the reference. Two more
// openings follow, so the last one starts from a file that has already been reopened once.
TEST_F(StoreSchemaFile, ReopeningChangesNothing) {
  open_store();
  const Rows schema = query(db_path(), "SELECT type, name, sql FROM sqlite_master ORDER BY rowid");
  const Rows metadata = query(db_path(), "SELECT key, value FROM client_metadata ORDER BY key");
  open_store();
  open_store();
  EXPECT_EQ(query(db_path(), "SELECT type, name, sql FROM sqlite_master ORDER BY rowid"), schema);
  EXPECT_EQ(query(db_path(), "SELECT key, value FROM client_metadata ORDER BY key"), metadata);
}

TEST_F(StoreSchemaFile, EveryConnectionEnforcesForeignKeys) {
  const LocalStore store = open_store();
  auto connection = open_store_connection(store);
  ASSERT_TRUE(connection.has_value());
  // A new file has no conversations, so 'missing' has no parent row. The other values satisfy
  // their own constraints, with 0 passing last_read_sequence >= 0, which leaves the foreign key as
  // the only reason to refuse the row.
  const auto refused = connection->execute(
      "INSERT INTO conversation_read_state(conversation_id, last_read_sequence, updated_at_ms) "
      "VALUES ('missing', 0, 0)");
  // If the insert went through, error_text() would return "<succeeded>", the search would find
  // nothing and the test would fail showing that text. Looking for SQLite's message also keeps an
  // unrelated error from passing as the refusal.
  EXPECT_NE(error_text(refused).find("FOREIGN KEY constraint failed"), std::string::npos)
      << error_text(refused);
}

}  // namespace
}  // namespace zb::store::testing
