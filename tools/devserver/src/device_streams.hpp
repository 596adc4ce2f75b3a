#pragma once

// Every device's stream of the envelopes addressed to it, in the order they arrived, and the
// device's cursors into it. A cursor is the opaque text "s<generation>.<position>": the stream
// position read up to, under the device's current cursor generation; a cursor of an older
// generation, beyond the stream's end or unreadable is stale.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "database.hpp"
#include "zb/base/uuid.hpp"
#include "messaging_replies.hpp"

namespace zb::devserver {

struct StreamState {
  std::int64_t generation = 0;
  std::int64_t acknowledged = 0;  // the position read up to and acknowledged
  std::int64_t end = 0;           // the position of the last entry; 0 for an empty stream
};

Result<StreamState> stream_state(Database& db, const Uuid& device_id);

std::string format_cursor(std::int64_t generation, std::int64_t position);
// The position of a cursor that is valid for `state`; none when it is stale.
std::optional<std::int64_t> cursor_position(std::string_view cursor, const StreamState& state);

// Appends one envelope to the device's stream; run inside the caller's transaction.
Status append_to_stream(Database& db, const Uuid& device_id, std::int64_t server_sequence,
                        std::string_view ciphertext);

// Up to `limit` entries after position `after`, the cursor after the last of them and whether
// more follow.
Result<StreamPage> read_stream(Database& db, const Uuid& device_id, const StreamState& state,
                               std::int64_t after, std::int64_t limit);

Status acknowledge_stream(Database& db, const Uuid& device_id, std::int64_t position);
// Makes every cursor of the device issued so far stale.
Status renew_cursor_generation(Database& db, const Uuid& device_id);

}  // namespace zb::devserver
