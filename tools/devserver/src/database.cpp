#include "database.hpp"

#include <fmt/format.h>

#include <array>
#include <string>

namespace zb::devserver {
namespace {

// Migration n brings the schema from user_version n to n + 1. Identifiers are stored as
// lower-case hyphenated UUID text, times as Unix milliseconds, secrets only as SHA-256 hashes.
constexpr std::array<std::string_view, 8> kMigrations = {
    "CREATE TABLE server_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL) STRICT;",

    // Accounts, their devices, the one-time invitations that create accounts, and the login
    // sessions of devices. A session without a refresh hash cannot be refreshed.
    R"(CREATE TABLE accounts (
         account_id TEXT PRIMARY KEY,
         display_name TEXT NOT NULL,
         created_at_ms INTEGER NOT NULL) STRICT;
       CREATE TABLE devices (
         device_id TEXT PRIMARY KEY,
         account_id TEXT NOT NULL REFERENCES accounts (account_id),
         name TEXT NOT NULL,
         platform TEXT NOT NULL,
         state TEXT NOT NULL CHECK (state IN ('active', 'incomplete', 'security_blocked', 'revoked')),
         activation_key BLOB,
         signing_key BLOB,
         olm_key BLOB,
         added_at_ms INTEGER NOT NULL,
         last_seen_at_ms INTEGER) STRICT;
       CREATE INDEX devices_by_account ON devices (account_id, added_at_ms);
       CREATE TABLE invitations (
         token_hash BLOB PRIMARY KEY,
         created_at_ms INTEGER NOT NULL,
         used_at_ms INTEGER,
         used_by_account TEXT REFERENCES accounts (account_id)) STRICT;
       CREATE TABLE sessions (
         session_id INTEGER PRIMARY KEY,
         device_id TEXT NOT NULL REFERENCES devices (device_id),
         access_hash BLOB NOT NULL UNIQUE,
         access_expires_at_ms INTEGER NOT NULL,
         refresh_hash BLOB UNIQUE,
         refresh_expires_at_ms INTEGER) STRICT;)",

    // Each account's trust chain: the signed transitions, verified before they are stored.
    R"(CREATE TABLE trust_transitions (
         account_id TEXT NOT NULL REFERENCES accounts (account_id),
         sequence INTEGER NOT NULL,
         signed_bytes BLOB NOT NULL,
         signature BLOB NOT NULL,
         transition_hash BLOB NOT NULL,
         revocation_epoch INTEGER NOT NULL,
         PRIMARY KEY (account_id, sequence)) STRICT;)",

    // User-presence challenges handed to a device.
    R"(CREATE TABLE presence_challenges (
         challenge_id TEXT PRIMARY KEY,
         device_id TEXT NOT NULL REFERENCES devices (device_id),
         message BLOB NOT NULL,
         issued_at_ms INTEGER NOT NULL,
         expires_at_ms INTEGER NOT NULL,
         used_at_ms INTEGER) STRICT;)",

    // Device links and the Noise relay frames that each role of a link posted.
    R"(CREATE TABLE device_links (
         link_id TEXT PRIMARY KEY,
         account_id TEXT NOT NULL REFERENCES accounts (account_id),
         issuer_device_id TEXT NOT NULL REFERENCES devices (device_id),
         capability_hash BLOB NOT NULL,
         origin_hash BLOB NOT NULL,
         state TEXT NOT NULL,
         created_at_ms INTEGER NOT NULL,
         expires_at_ms INTEGER NOT NULL,
         target_name TEXT NOT NULL DEFAULT '',
         target_platform TEXT NOT NULL DEFAULT '',
         target_device_id TEXT,
         target_bundle TEXT,
         transcript_hash TEXT,
         target_pop TEXT) STRICT;
       CREATE TABLE relay_frames (
         link_id TEXT NOT NULL REFERENCES device_links (link_id) ON DELETE CASCADE,
         sender_role TEXT NOT NULL CHECK (sender_role IN ('issuer', 'target')),
         frame_sequence INTEGER NOT NULL,
         frame BLOB NOT NULL,
         PRIMARY KEY (link_id, sender_role, frame_sequence)) STRICT;)",

    // Messaging: each device's uploaded 114-byte device bundle, conversations and their member
    // devices, the submitted events, and every device's stream of envelopes addressed to it
    // with its read position. An event keeps the roster boundaries it was accepted with, for
    // the answer to a repeated submission. A stream position counts from 1; `generation` changes when the
    // device's cursors are declared stale.
    R"(CREATE TABLE device_key_bundles (
         device_id TEXT PRIMARY KEY REFERENCES devices (device_id),
         bundle BLOB NOT NULL,
         uploaded_at_ms INTEGER NOT NULL) STRICT;
       CREATE TABLE conversations (
         conversation_id TEXT PRIMARY KEY,
         kind TEXT NOT NULL CHECK (kind IN ('direct', 'group')),
         title TEXT,
         created_by TEXT NOT NULL REFERENCES devices (device_id),
         created_at_ms INTEGER NOT NULL,
         event_count INTEGER NOT NULL DEFAULT 0) STRICT;
       CREATE TABLE conversation_members (
         conversation_id TEXT NOT NULL REFERENCES conversations (conversation_id),
         device_id TEXT NOT NULL REFERENCES devices (device_id),
         position INTEGER NOT NULL,
         PRIMARY KEY (conversation_id, device_id)) STRICT;
       CREATE INDEX members_by_device ON conversation_members (device_id);
       CREATE TABLE events (
         server_sequence INTEGER PRIMARY KEY,
         conversation_id TEXT NOT NULL REFERENCES conversations (conversation_id),
         event_order INTEGER NOT NULL,
         sender_device_id TEXT NOT NULL REFERENCES devices (device_id),
         client_event_id TEXT NOT NULL,
         event_kind TEXT NOT NULL,
         created_at_ms INTEGER NOT NULL,
         rosters TEXT NOT NULL,
         UNIQUE (sender_device_id, client_event_id)) STRICT;
       CREATE TABLE stream_entries (
         device_id TEXT NOT NULL REFERENCES devices (device_id),
         position INTEGER NOT NULL,
         server_sequence INTEGER NOT NULL REFERENCES events (server_sequence),
         ciphertext TEXT NOT NULL,
         PRIMARY KEY (device_id, position)) STRICT;
       CREATE TABLE stream_cursors (
         device_id TEXT PRIMARY KEY REFERENCES devices (device_id),
         generation INTEGER NOT NULL DEFAULT 0,
         acknowledged INTEGER NOT NULL DEFAULT 0) STRICT;)",

    // A device link's approval: its idempotency key and body hash (for a repeated request), the
    // hash and expiry of the bootstrap credential it made, and the ADMIT it keeps pending.
    R"(ALTER TABLE device_links ADD COLUMN approval_key TEXT;
       ALTER TABLE device_links ADD COLUMN approval_body_hash BLOB;
       ALTER TABLE device_links ADD COLUMN bootstrap_hash BLOB;
       ALTER TABLE device_links ADD COLUMN bootstrap_expires_at_ms INTEGER NOT NULL DEFAULT 0;
       ALTER TABLE device_links ADD COLUMN pending_admit BLOB;
       ALTER TABLE device_links ADD COLUMN pending_admit_signature BLOB;)",

    // A committed revocation by its idempotency key: the hash of its body and the head it made,
    // so that the same request again gets the same answer.
    R"(CREATE TABLE device_revocations (
         idempotency_key TEXT PRIMARY KEY,
         account_id TEXT NOT NULL REFERENCES accounts (account_id),
         body_hash BLOB NOT NULL,
         sequence INTEGER NOT NULL,
         head_hash TEXT NOT NULL,
         revocation_epoch INTEGER NOT NULL,
         committed_at_ms INTEGER NOT NULL) STRICT;)",
};

}  // namespace

// Parameter indexes count from 1, so index 1 fills ?1. Returning the statement lets binds be
// chained.
Statement& Statement::bind(int index, std::int64_t value) {
  note_bind(sqlite3_bind_int64(statement_.get(), index, value));
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so a temporary such as the result of to_string()
  // may die before the step. The size is passed, so the text needs no terminator.
  note_bind(sqlite3_bind_text64(statement_.get(), index, text.data(), text.size(), SQLITE_TRANSIENT,
                                SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, Blob blob) {
  // A zero-length blob still binds as a blob, not as NULL.
  static constexpr std::uint8_t kEmpty = 0;
  const void* data = blob.bytes.empty() ? &kEmpty : blob.bytes.data();
  note_bind(
      sqlite3_bind_blob64(statement_.get(), index, data, blob.bytes.size(), SQLITE_TRANSIENT));
  return *this;
}

Statement& Statement::bind(int index, std::nullopt_t) {
  note_bind(sqlite3_bind_null(statement_.get(), index));
  return *this;
}

void Statement::note_bind(int code) {
  // Keeps the first failure only, as text looked up from its code, so later binds cannot hide it.
  // Binding index 3 in a statement with two parameters, for example, records SQLITE_RANGE.
  if (code != SQLITE_OK && !bind_error_) bind_error_.emplace(sqlite3_errstr(code));
}

// True means that a row is ready to read, false that the statement has finished. Callers must stop
// at false: SQLite starts a finished statement over on the next step, which would repeat an
// INSERT.
Result<bool> Statement::step() {
  // The statement does not run with a parameter missing, and every further step reports the same
  // bind error.
  if (bind_error_) return std::unexpected(Error(*bind_error_).wrap("bind statement parameters"));
  const int code = sqlite3_step(statement_.get());
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  return fail(sqlite3_errmsg(db_));
}

// Steps to the end and discards any rows, because a statement that returns rows has finished its
// work only when step gives false.
Status Statement::run() {
  while (true) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
  }
}

// Columns count from 0, unlike bind indexes. NULL reads as 0 here, so a nullable column needs
// optional_integer.
std::int64_t Statement::integer(int column) const {
  return sqlite3_column_int64(statement_.get(), column);
}

std::optional<std::int64_t> Statement::optional_integer(int column) const {
  // The type is asked before the value is read, since SQLite leaves it undefined after a
  // conversion.
  if (sqlite3_column_type(statement_.get(), column) == SQLITE_NULL) return std::nullopt;
  return integer(column);
}

std::string Statement::text(int column) const {
  // The text is fetched before its size, so that the size counts the bytes of the UTF-8 form.
  // Using the size keeps embedded zero bytes. NULL becomes an empty string; optional_text keeps
  // the two apart.
  const auto* data = sqlite3_column_text(statement_.get(), column);
  const int size = sqlite3_column_bytes(statement_.get(), column);
  return data ? std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size))
              : std::string();
}

std::optional<std::string> Statement::optional_text(int column) const {
  if (sqlite3_column_type(statement_.get(), column) == SQLITE_NULL) return std::nullopt;
  return text(column);
}

Bytes Statement::blob(int column) const {
  // SQLite returns a null pointer for NULL and for a zero-length blob alike, so both give empty
  // Bytes. The data is copied because SQLite's buffer is valid only until the next step or
  // conversion.
  const auto* data =
      static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_.get(), column));
  const int size = sqlite3_column_bytes(statement_.get(), column);
  return data ? Bytes(data, data + size) : Bytes();
}

Transaction::~Transaction() {
  // The pointer is null once commit has been called. The result is dropped because a destructor
  // has no way to return it.
  if (db_) sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
}

Status Transaction::commit() {
  // Clearing the member first keeps the destructor from rolling back afterwards. It also means
  // that a transaction can be committed only once.
  sqlite3* db = std::exchange(db_, nullptr);
  if (sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) != SQLITE_OK) {
    // The message is copied before the ROLLBACK, which would replace the connection's error text.
    // The rollback is needed because a failed COMMIT, for instance with SQLITE_BUSY, can leave the
    // transaction open.
    Error error(sqlite3_errmsg(db));
    sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
    return std::unexpected(std::move(error).wrap("commit transaction"));
  }
  return {};
}

Result<Database> Database::open(const std::filesystem::path& path) {
  sqlite3* handle = nullptr;
  const int opened =
      sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // Ownership is taken before the result is tested, because SQLite normally returns a handle even
  // when opening fails, and that handle still has to be closed. It is null only when memory for it
  // ran out, hence the sqlite3_errstr fallback below.
  Database database(handle);
  if (opened != SQLITE_OK) {
    return std::unexpected(Error(handle ? sqlite3_errmsg(handle) : sqlite3_errstr(opened))
                               .wrap(fmt::format("open database {}", path.string())));
  }
  // Waits up to 5 seconds for another connection's lock before giving up with SQLITE_BUSY.
  sqlite3_busy_timeout(handle, 5000);
  // Foreign key enforcement belongs to the connection and is normally off by default, so it is set
  // at every open; without it the REFERENCES clauses and the ON DELETE CASCADE of relay_frames
  // have no effect. It must also be set outside a transaction. FULL syncs the write-ahead log at
  // each commit, so that a committed change survives a power loss.
  for (const std::string_view pragma :
       {"PRAGMA journal_mode = WAL;", "PRAGMA synchronous = FULL;", "PRAGMA foreign_keys = ON;"}) {
    if (auto set = database.exec(pragma); !set) return std::unexpected(std::move(set.error()));
  }
  if (auto migrated = database.migrate(); !migrated) {
    return std::unexpected(std::move(migrated.error()).wrap("migrate database"));
  }
  return database;
}

Status Database::exec(std::string_view sql) {
  char* message = nullptr;
  // sqlite3_exec needs a terminated string, so the view is copied. It runs several statements in a
  // row and stops at the first that fails, which migrate depends on.
  if (sqlite3_exec(db_.get(), std::string(sql).c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    // SQLite allocated the message, so it is copied into the error and then freed.
    Error error(message ? message : sqlite3_errmsg(db_.get()));
    sqlite3_free(message);
    return std::unexpected(std::move(error));
  }
  return {};
}

// Reads the first column of the first row. Unlike step, it treats a missing row as an error.
Result<std::int64_t> Database::query_integer(std::string_view sql) {
  auto statement = prepare(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return fail("the query gave no row");
  return statement->integer(0);
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  // The length is passed, so the SQL needs no terminator. Only the first statement in the text is
  // compiled; text with several statements has to go through exec.
  if (sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr) !=
      SQLITE_OK) {
    return fail(sqlite3_errmsg(db_.get()));
  }
  return Statement(db_.get(), raw);
}

// Counts the rows of the latest INSERT, UPDATE or DELETE, without those removed by a cascade. Read
// it straight after the write; an UPDATE that matched nothing gives 0.
std::int64_t Database::changes() const {
  return sqlite3_changes64(db_.get());
}

Result<Transaction> Database::begin() {
  // IMMEDIATE takes the write lock at once, so a transaction that reads first cannot fail later
  // when it moves on to writing. SQLite does not nest transactions, so a second begin on this
  // connection fails while one is open.
  if (auto begun = exec("BEGIN IMMEDIATE;"); !begun) {
    return std::unexpected(std::move(begun.error()).wrap("begin transaction"));
  }
  return Transaction(db_.get());
}

Status Database::migrate() {
  auto version = query_integer("PRAGMA user_version;");
  if (!version) return std::unexpected(std::move(version.error()));
  // With eight migrations the versions 0 to 8 are accepted. A database at 9 is refused, so this
  // server does not write to a schema newer than its own.
  if (*version < 0 || *version > static_cast<std::int64_t>(kMigrations.size())) {
    return fail(fmt::format("schema version {} is not one this server knows", *version));
  }
  // The version is the index of the next migration: a new file starts at 0 and runs all eight, one
  // at version 6 runs entries 6 and 7 and ends at 8. New entries belong at the end, since a
  // changed older entry would not reach databases already past it.
  for (auto step = static_cast<std::size_t>(*version); step < kMigrations.size(); ++step) {
    const std::string sql = fmt::format("BEGIN IMMEDIATE; {} PRAGMA user_version = {}; COMMIT;",
                                        kMigrations[step], step + 1);
    // A failure partway leaves the transaction open, so it is rolled back before returning. The
    // rollback's own result is dropped to keep the first error. Migrations that were already
    // committed stay, and the next open continues after them.
    if (auto applied = exec(sql); !applied) {
      (void)exec("ROLLBACK;");
      return std::unexpected(std::move(applied.error()));
    }
  }
  return {};
}

}  // namespace zb::devserver
