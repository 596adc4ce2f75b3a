#pragma once

#include <string_view>

#include "zb/base/clock.hpp"
#include "zb/base/error.hpp"
#include "zb/store/sqlite.hpp"

namespace zb::store {

// The SQL text that creates every table and index that is missing: 21 tables, 8 indexes. It
// views a string literal, so its data is NUL-terminated.
extern const std::string_view kStoreSchema;

// Keys of `client_metadata` whose value "1" marks a migration as done.
inline constexpr std::string_view kReadStateMarker = "conversation_read_state_v1";
inline constexpr std::string_view kSummaryProjectionMarker = "conversation_summary_projection_v1";

// The migrations, run in this order on every opening of the store.

// Adds `roster_snapshot_hash` to a checkpoint table created before the column existed.
Status migrate_trust_checkpoint_column(sqlite::Connection& connection);
// Marks everything up to each conversation's last sequence as read and clears the unread
// counts, once (marker kReadStateMarker); `clock` gives the rows' update time.
Status migrate_read_state_v1(sqlite::Connection& connection, const Clock& clock);
// Rebuilds every conversation summary from the cached events, once (kSummaryProjectionMarker).
Status migrate_summary_projection_v1(sqlite::Connection& connection);
// Moves the peer of every direct conversation that names a device of this device's own account
// to the other account's member (or clears it), then fills the peer of every direct
// conversation that has none from its newest event sent by a device of another account.
Status migrate_peer_device_ids(sqlite::Connection& connection);

}  // namespace zb::store
