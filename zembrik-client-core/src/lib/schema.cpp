#include "zb/store/schema.hpp"

namespace zb::store {

// Every statement is idempotent, so the batch runs on every opening. SQLite keeps each
// statement's text as written: the spelling and spacing below are the stored schema.
const std::string_view kStoreSchema = R"sql(
PRAGMA foreign_keys = ON;

CREATE TABLE IF NOT EXISTS client_metadata (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS local_account (
    singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
    user_id TEXT NOT NULL,
    device_id TEXT NOT NULL,
    display_name TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS local_conversations (
    conversation_id TEXT PRIMARY KEY,
    kind TEXT NOT NULL CHECK (kind IN ('direct', 'group')),
    title TEXT NOT NULL,
    peer_device_id TEXT,
    created_at_ms INTEGER NOT NULL,
    last_sequence INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS local_conversation_members (
    conversation_id TEXT NOT NULL,
    device_id TEXT NOT NULL,
    PRIMARY KEY (conversation_id, device_id),
    FOREIGN KEY (conversation_id) REFERENCES local_conversations(conversation_id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS cached_events (
    server_sequence INTEGER PRIMARY KEY,
    conversation_id TEXT NOT NULL,
    sender_device_id TEXT NOT NULL,
    client_event_id TEXT NOT NULL UNIQUE,
    event_kind TEXT NOT NULL,
    ciphertext BLOB NOT NULL,
    created_at TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS cached_events_conversation_sequence
ON cached_events(conversation_id, server_sequence);

CREATE TABLE IF NOT EXISTS conversation_read_state (
    conversation_id TEXT PRIMARY KEY,
    last_read_sequence INTEGER NOT NULL DEFAULT 0 CHECK(last_read_sequence >= 0),
    updated_at_ms INTEGER NOT NULL,
    FOREIGN KEY(conversation_id) REFERENCES local_conversations(conversation_id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS conversation_summary_projection (
    conversation_id TEXT PRIMARY KEY,
    latest_sequence INTEGER NOT NULL DEFAULT 0 CHECK(latest_sequence >= 0),
    latest_created_at_ms INTEGER NOT NULL DEFAULT 0,
    latest_client_event_id TEXT,
    latest_event_kind TEXT,
    latest_body BLOB,
    latest_decrypted INTEGER NOT NULL DEFAULT 0 CHECK(latest_decrypted IN (0, 1)),
    latest_content_kind TEXT NOT NULL DEFAULT 'text',
    unread_count INTEGER NOT NULL DEFAULT 0 CHECK(unread_count >= 0),
    cached_event_count INTEGER NOT NULL DEFAULT 0 CHECK(cached_event_count >= 0),
    FOREIGN KEY(conversation_id) REFERENCES local_conversations(conversation_id) ON DELETE CASCADE
);

CREATE INDEX IF NOT EXISTS conversation_summary_projection_order
ON conversation_summary_projection(latest_sequence DESC, latest_created_at_ms DESC);

CREATE TABLE IF NOT EXISTS outbox (
    client_event_id TEXT PRIMARY KEY,
    conversation_id TEXT NOT NULL,
    event_kind TEXT NOT NULL,
    ciphertext BLOB NOT NULL,
    state TEXT NOT NULL CHECK (state IN ('pending', 'in_flight', 'sent')),
    attempt_count INTEGER NOT NULL DEFAULT 0,
    next_attempt_at_ms INTEGER NOT NULL,
    lease_until_ms INTEGER,
    server_sequence INTEGER,
    last_error TEXT,
    created_at_ms INTEGER NOT NULL
);

CREATE INDEX IF NOT EXISTS outbox_ready
ON outbox(state, next_attempt_at_ms, created_at_ms);

CREATE INDEX IF NOT EXISTS outbox_conversation_created
ON outbox(conversation_id, created_at_ms DESC);

CREATE TABLE IF NOT EXISTS pending_plaintext_messages (
    client_event_id TEXT PRIMARY KEY,
    conversation_id TEXT NOT NULL,
    content_kind TEXT NOT NULL,
    plaintext BLOB NOT NULL,
    state TEXT NOT NULL CHECK (state IN ('pending', 'in_flight')),
    attempt_count INTEGER NOT NULL DEFAULT 0,
    next_attempt_at_ms INTEGER NOT NULL,
    lease_until_ms INTEGER,
    last_error TEXT,
    created_at_ms INTEGER NOT NULL
);

CREATE INDEX IF NOT EXISTS pending_plaintext_ready
ON pending_plaintext_messages(state, next_attempt_at_ms, created_at_ms);

CREATE INDEX IF NOT EXISTS pending_plaintext_conversation_created
ON pending_plaintext_messages(conversation_id, created_at_ms);

CREATE TABLE IF NOT EXISTS pending_upload_messages (
    client_event_id TEXT PRIMARY KEY,
    conversation_id TEXT NOT NULL,
    content_kind TEXT NOT NULL CHECK(content_kind IN ('voice', 'attachment')),
    staged_path TEXT NOT NULL,
    file_name TEXT NOT NULL,
    mime TEXT NOT NULL,
    duration_ms INTEGER,
    preview_body BLOB NOT NULL,
    state TEXT NOT NULL CHECK(state IN ('pending', 'in_flight')),
    attempt_count INTEGER NOT NULL DEFAULT 0,
    next_attempt_at_ms INTEGER NOT NULL,
    lease_until_ms INTEGER,
    last_error TEXT,
    created_at_ms INTEGER NOT NULL
);

CREATE INDEX IF NOT EXISTS pending_upload_ready
ON pending_upload_messages(state, next_attempt_at_ms, created_at_ms);

CREATE INDEX IF NOT EXISTS pending_upload_conversation_created
ON pending_upload_messages(conversation_id, created_at_ms);

CREATE TABLE IF NOT EXISTS crypto_state (
    singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
    encrypted_snapshot BLOB NOT NULL
);

CREATE TABLE IF NOT EXISTS decrypted_messages (
    client_event_id TEXT PRIMARY KEY,
    content_kind TEXT NOT NULL,
    plaintext BLOB NOT NULL
);

CREATE TABLE IF NOT EXISTS cached_device_keys (
    device_id TEXT PRIMARY KEY,
    key_bundle BLOB NOT NULL,
    cached_at_ms INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS voice_transcripts (
    client_event_id TEXT PRIMARY KEY,
    transcript TEXT NOT NULL,
    updated_at_ms INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS local_trust_checkpoint (
    singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
    account_id TEXT NOT NULL,
    sequence INTEGER NOT NULL CHECK (sequence > 0),
    head_hash BLOB NOT NULL CHECK (length(head_hash) = 32),
    revocation_epoch INTEGER NOT NULL CHECK (revocation_epoch >= 0),
    roster_snapshot_hash BLOB
        CHECK (roster_snapshot_hash IS NULL OR length(roster_snapshot_hash) = 32)
);

CREATE TABLE IF NOT EXISTS local_trust_transitions (
    sequence INTEGER PRIMARY KEY CHECK (sequence > 0),
    signed_bytes BLOB NOT NULL,
    signature BLOB NOT NULL CHECK (length(signature) = 64),
    transition_hash BLOB NOT NULL CHECK (length(transition_hash) = 32)
);

CREATE TABLE IF NOT EXISTS local_account_devices (
    device_id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    platform TEXT NOT NULL,
    state TEXT NOT NULL CHECK (state IN ('active', 'incomplete', 'security_blocked', 'revoked')),
    added_at_ms INTEGER NOT NULL,
    last_seen_at_ms INTEGER,
    is_current INTEGER NOT NULL CHECK (is_current IN (0, 1))
);

CREATE TABLE IF NOT EXISTS history_transfer_sessions (
    transfer_id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL,
    source_device_id TEXT NOT NULL,
    target_device_id TEXT NOT NULL,
    snapshot_cutoff INTEGER NOT NULL CHECK(snapshot_cutoff >= 0),
    manifest_hash BLOB NOT NULL CHECK(length(manifest_hash) = 32),
    manifest_payload BLOB NOT NULL,
    expected_chunks INTEGER NOT NULL CHECK(expected_chunks >= 0),
    expected_records INTEGER NOT NULL CHECK(expected_records >= 0),
    expected_plaintext_bytes INTEGER NOT NULL CHECK(expected_plaintext_bytes >= 0),
    state TEXT NOT NULL CHECK(state IN ('staging', 'completed', 'cancelled')),
    imported_records INTEGER NOT NULL DEFAULT 0 CHECK(imported_records >= 0),
    created_at_ms INTEGER NOT NULL,
    updated_at_ms INTEGER NOT NULL,
    completed_at_ms INTEGER
);

CREATE TABLE IF NOT EXISTS history_transfer_chunks (
    transfer_id TEXT NOT NULL,
    chunk_index INTEGER NOT NULL CHECK(chunk_index >= 0),
    chunk_hash BLOB NOT NULL CHECK(length(chunk_hash) = 32),
    record_count INTEGER NOT NULL CHECK(record_count >= 0),
    PRIMARY KEY(transfer_id, chunk_index),
    FOREIGN KEY(transfer_id) REFERENCES history_transfer_sessions(transfer_id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS history_transfer_staged_records (
    transfer_id TEXT NOT NULL,
    client_event_id TEXT NOT NULL,
    conversation_id TEXT NOT NULL,
    server_sequence INTEGER NOT NULL CHECK(server_sequence > 0),
    sender_device_id TEXT NOT NULL,
    event_kind TEXT NOT NULL,
    content_kind TEXT NOT NULL,
    plaintext BLOB NOT NULL,
    created_at_ms INTEGER NOT NULL,
    record_hash BLOB NOT NULL CHECK(length(record_hash) = 32),
    PRIMARY KEY(transfer_id, client_event_id),
    UNIQUE(transfer_id, server_sequence),
    FOREIGN KEY(transfer_id) REFERENCES history_transfer_sessions(transfer_id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS history_transfer_provenance (
    client_event_id TEXT PRIMARY KEY,
    transfer_id TEXT NOT NULL,
    source_device_id TEXT NOT NULL,
    imported_at_ms INTEGER NOT NULL,
    FOREIGN KEY(transfer_id) REFERENCES history_transfer_sessions(transfer_id)
);
)sql";

}  // namespace zb::store
