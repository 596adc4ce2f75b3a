#pragma once

// The cache of events as the server carries them, still encrypted, and the one summary row
// per conversation that every cached event and every stored plaintext keeps up to date.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "zb/base/base64.hpp"
#include "zb/base/error.hpp"
#include "zb/base/uuid.hpp"
#include "zb/store/local_store.hpp"
#include "zb/wire/datetime.hpp"

namespace zb::store {

// One event as the store caches it. Sequences are kept in the database's signed 64-bit
// integers; a larger one is refused, never wrapped.
struct CachedEvent {
  std::uint64_t server_sequence = 0;
  Uuid conversation_id;
  Uuid sender_device_id;
  Uuid client_event_id;
  std::string event_kind;
  Bytes ciphertext;
  wire::DateTime created_at;
};

inline constexpr std::size_t kMaxSyncCursorBytes = 1024;

// Caches one page of the stream in one immediate transaction: all of it or nothing. The
// cursor (1..=1024 bytes) is checked but not stored.
Status apply_sync_page(const LocalStore& store, std::span<const CachedEvent> events,
                       std::string_view next_cursor);

// Caches one event inside the caller's transaction: creates its conversation when missing,
// ignores an event already cached (by sequence or id), updates the summary for a new one,
// and raises the conversation's last sequence in every case. An event whose sequence does not
// fit a signed 64-bit integer, or whose time is not storable, is refused.
Status ingest_cached_event(sqlite::Connection& connection, const CachedEvent& event);

// Stores a message's plaintext inside the caller's transaction and corrects its
// conversation's unread count and latest body.
Status store_decrypted_message(sqlite::Connection& connection, const Uuid& client_event_id,
                               std::string_view content_kind,
                               std::span<const std::uint8_t> plaintext);

// False only for the kinds that never make a message unread: "edit", "delete",
// "call_answer", "call_reject" and "call_hangup" (compared exactly).
bool counts_toward_unread(std::string_view content_kind);

// Whether the time's UTC instant lies in the years 0000 to 9999, the ones its stored text can
// write with four digits and read back.
bool cached_event_time_in_range(const wire::DateTime& created_at);

// The RFC 3339 text of an event's time in UTC with "+00:00", its fraction written with 3, 6
// or 9 digits as the nanoseconds need, and left out when they are zero.
std::string format_cached_event_time(const wire::DateTime& created_at);

}  // namespace zb::store
