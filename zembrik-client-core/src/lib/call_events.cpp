/*
 * Lists call events from the newest part of the cached server events, newest first. One query
 * picks the window, joins the decrypted copies and keeps the kinds that begin with "call_"; each
 * row is then read into a RecentCallEvent. An event without a decrypted copy drops out in the
 * join.
 */
#include "zb/store/call_events.hpp"

#include "statement_on_connection.hpp"
#include "zb/store/local_messages.hpp"

namespace zb::store {
namespace {

// The window is taken by the primary key of the cached events and joined to the decrypted
// copies by theirs; local sequences lie above every server sequence.
constexpr std::string_view kRecentCallEvents =
    "SELECT recent.server_sequence, recent.conversation_id, recent.sender_device_id,\n"
    "    recent.client_event_id, d.content_kind, d.plaintext\n"
    "FROM (\n"
    "    SELECT server_sequence, conversation_id, sender_device_id, client_event_id\n"
    "    FROM cached_events\n"
    "    WHERE server_sequence < ?1\n"
    "    ORDER BY server_sequence DESC\n"
    "    LIMIT ?2\n"
    ") AS recent\n"
    "JOIN decrypted_messages d ON d.client_event_id = recent.client_event_id\n"
    "WHERE substr(d.content_kind, 1, 5) = 'call_'\n"
    "ORDER BY recent.server_sequence DESC";

// The column numbers follow the order of the outer SELECT and must change with it. A column that
// cannot be read fails the row.
Result<RecentCallEvent> read_call_event(const sqlite::Statement& row) {
  RecentCallEvent event;
  auto sequence = row.integer(0);
  if (!sequence) return std::unexpected(sequence.error());
  auto conversation = row.uuid(1);
  if (!conversation) return std::unexpected(conversation.error());
  auto sender = row.uuid(2);
  if (!sender) return std::unexpected(sender.error());
  auto id = row.uuid(3);
  if (!id) return std::unexpected(id.error());
  auto kind = row.text(4);
  if (!kind) return std::unexpected(kind.error());
  auto plaintext = row.blob(5);
  if (!plaintext) return std::unexpected(plaintext.error());
  event.server_sequence = static_cast<std::uint64_t>(*sequence);
  event.conversation_id = *conversation;
  event.sender_device_id = *sender;
  event.client_event_id = *id;
  event.content_kind = std::move(*kind);
  event.plaintext = std::move(*plaintext);
  return event;
}

}  // namespace

Result<std::vector<RecentCallEvent>> list_recent_call_events(const LocalStore& store) {
  auto op = detail::prepare_on_own_connection(store, kRecentCallEvents);
  if (!op) return std::unexpected(op.error());
  // The first value keeps local events out, the second limits the window. The limit counts cached
  // events before the filter by kind: if 3 events in the window are calls, the result has 3
  // entries, and older calls are not looked for.
  if (auto bound = op->statement.bind_all(kFirstLocalSequence,
                                          static_cast<std::int64_t>(kRecentCallEventWindow));
      !bound) {
    return std::unexpected(bound.error());
  }
  std::vector<RecentCallEvent> events;
  for (;;) {
    auto more = op->statement.step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return events;
    auto event = read_call_event(op->statement);
    // One unreadable row fails the whole list; the events gathered so far are dropped.
    if (!event) return std::unexpected(event.error());
    events.push_back(std::move(*event));
  }
}

}  // namespace zb::store
