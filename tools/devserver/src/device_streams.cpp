/*
 * Keeps a numbered stream of envelopes per device in stream_entries, and that device's cursor
 * generation and acknowledged position in stream_cursors. A reader first takes a StreamState,
 * checks the client's cursor against it, then passes the same state to read_stream, which puts its
 * generation into the next cursor. Acknowledging moves a mark and deletes no entries. Renewing the
 * generation leaves the entries and the mark alone but makes older cursors fail the check.
 */
#include "device_streams.hpp"

#include <fmt/format.h>

#include <charconv>

#include "endpoint_support.hpp"

namespace zb::devserver {
namespace {

// The whole text must be a number: "12x" and an empty text give none. from_chars accepts a minus
// sign, so negative values are refused separately.
std::optional<std::int64_t> parse_number(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 0) {
    return std::nullopt;
  }
  return value;
}

// Leaves an existing row as it is. The updates below need it, since an UPDATE without a matching
// row would succeed and change nothing.
Status ensure_cursor_row(Database& db, const Uuid& device_id) {
  return db.execute("INSERT INTO stream_cursors (device_id) VALUES (?1) ON CONFLICT DO NOTHING;",
                    device_id.to_string());
}

}  // namespace

// Scalar subqueries yield one row even for a device with no cursor row and no entries; their nulls
// then read as 0.
Result<StreamState> stream_state(Database& db, const Uuid& device_id) {
  auto row = db.query(
      "SELECT (SELECT generation FROM stream_cursors WHERE device_id = ?1),"
      " (SELECT acknowledged FROM stream_cursors WHERE device_id = ?1),"
      " (SELECT max(position) FROM stream_entries WHERE device_id = ?1);",
      device_id.to_string());
  if (!row) return std::unexpected(std::move(row.error()));
  if (auto stepped = row->step(); !stepped) return std::unexpected(std::move(stepped.error()));
  return StreamState{row->optional_integer(0).value_or(0), row->optional_integer(1).value_or(0),
                     row->optional_integer(2).value_or(0)};
}

std::string format_cursor(std::int64_t generation, std::int64_t position) {
  return fmt::format("s{}.{}", generation, position);
}

std::optional<std::int64_t> cursor_position(std::string_view cursor, const StreamState& state) {
  if (!cursor.starts_with('s')) return std::nullopt;
  const auto dot = cursor.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const auto generation = parse_number(cursor.substr(1, dot - 1));
  const auto position = parse_number(cursor.substr(dot + 1));
  // With generation 3 and end 20, "s3.17" gives 17, while "s2.17" and "s3.21" give none. Position
  // 0 is valid even for an empty stream.
  if (!generation || !position || *generation != state.generation || *position > state.end) {
    return std::nullopt;
  }
  return position;
}

// Positions count from 1 within each device's stream, while server_sequence names the event that
// the recipients' entries share.
Status append_to_stream(Database& db, const Uuid& device_id, std::int64_t server_sequence,
                        std::string_view ciphertext) {
  return db.execute(
      "INSERT INTO stream_entries (device_id, position, server_sequence, ciphertext) VALUES"
      " (?1, (SELECT coalesce(max(position), 0) + 1 FROM stream_entries WHERE device_id = ?1),"
      " ?2, ?3);",
      device_id.to_string(), server_sequence, ciphertext);
}

Result<StreamPage> read_stream(Database& db, const Uuid& device_id, const StreamState& state,
                               std::int64_t after, std::int64_t limit) {
  // Asks for one row beyond the limit, only to learn whether more follow. With limit 2 after
  // position 5 and entries 6, 7 and 8, the page holds 6 and 7, has_more is set and the cursor ends
  // in 7.
  auto rows = db.query(
      "SELECT s.position, e.server_sequence, e.event_order, e.conversation_id,"
      " e.sender_device_id, e.client_event_id, e.event_kind, e.created_at_ms, s.ciphertext"
      " FROM stream_entries s JOIN events e ON e.server_sequence = s.server_sequence"
      " WHERE s.device_id = ?1 AND s.position > ?2 ORDER BY s.position LIMIT ?3;",
      device_id.to_string(), after, limit + 1);
  if (!rows) return std::unexpected(std::move(rows.error()));
  StreamPage page;
  // Starts at `after`, so an empty page returns a cursor at the same position.
  std::int64_t last = after;
  while (true) {
    auto row = rows->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    if (static_cast<std::int64_t>(page.events.size()) == limit) {
      page.has_more = true;
      break;
    }
    auto conversation = Uuid::parse(rows->text(3));
    auto sender = Uuid::parse(rows->text(4));
    auto client_event = Uuid::parse(rows->text(5));
    // Fails the whole page; skipping the entry would let the next cursor pass over it unseen.
    if (!conversation || !sender || !client_event) return fail("stored event has a bad id");
    last = rows->integer(0);
    page.events.push_back({static_cast<std::uint64_t>(rows->integer(1)),
                           static_cast<std::uint64_t>(rows->integer(2)), *conversation, *sender,
                           *client_event, rows->text(6), format_timestamp(rows->integer(7)),
                           rows->text(8)});
  }
  page.next_cursor = format_cursor(state.generation, last);
  return page;
}

// The mark never moves back: acknowledging 10 and then 7 leaves 10.
Status acknowledge_stream(Database& db, const Uuid& device_id, std::int64_t position) {
  if (auto ensured = ensure_cursor_row(db, device_id); !ensured) return ensured;
  return db.execute(
      "UPDATE stream_cursors SET acknowledged = max(acknowledged, ?2) WHERE device_id = ?1;",
      device_id.to_string(), position);
}

Status renew_cursor_generation(Database& db, const Uuid& device_id) {
  if (auto ensured = ensure_cursor_row(db, device_id); !ensured) return ensured;
  return db.execute("UPDATE stream_cursors SET generation = generation + 1 WHERE device_id = ?1;",
                    device_id.to_string());
}

}  // namespace zb::devserver
