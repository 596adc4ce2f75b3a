#include "zb/store/notifications.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "run_statement.hpp"
#include "statement_on_connection.hpp"
#include "zb/base/utf8.hpp"

namespace zb::store {
namespace {

constexpr std::string_view kReadCursor =
    "SELECT value FROM client_metadata WHERE key='notification_event_order'";

constexpr std::string_view kNextEvents =
    "SELECT e.server_sequence,e.client_event_id,c.title,d.content_kind,d.plaintext\n"
    "FROM cached_events e\n"
    "JOIN decrypted_messages d ON d.client_event_id=e.client_event_id\n"
    "JOIN local_conversations c ON c.conversation_id=e.conversation_id\n"
    "WHERE e.server_sequence>?1 AND e.sender_device_id<>?2\n"
    "ORDER BY e.server_sequence ASC LIMIT ?3";

constexpr std::string_view kWriteCursor =
    "INSERT INTO client_metadata(key,value)\n"
    "VALUES('notification_event_order',?1)\n"
    "ON CONFLICT(key) DO UPDATE SET value=excluded.value";

// The cursor text as an unsigned decimal with an optional "+"; anything else reads as 0.
std::uint64_t parse_cursor(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc{} || stop != end) return 0;
  return value;
}

Result<std::int64_t> read_cursor(sqlite::Connection& connection) {
  auto statement = connection.prepare(kReadCursor);
  if (!statement) return std::unexpected(statement.error());
  auto text =
      detail::read_first_row(*statement, [](sqlite::Statement& row) { return row.text(0); });
  if (!text) return std::unexpected(text.error());
  const std::uint64_t cursor = *text ? parse_cursor(**text) : 0;
  if (cursor > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return fail("notification cursor is beyond the signed 64-bit range");
  }
  return static_cast<std::int64_t>(cursor);
}

struct NotifiedRow {
  std::int64_t sequence;
  MessageNotification notification;
};

Result<NotifiedRow> read_notification(const sqlite::Statement& row) {
  auto sequence = row.integer(0);
  if (!sequence) return std::unexpected(sequence.error());
  auto id = row.uuid(1);
  if (!id) return std::unexpected(id.error());
  auto title = row.text(2);
  if (!title) return std::unexpected(title.error());
  auto kind = row.text(3);
  if (!kind) return std::unexpected(kind.error());
  auto plaintext = row.blob(4);
  if (!plaintext) return std::unexpected(plaintext.error());
  const std::string_view bytes(reinterpret_cast<const char*>(plaintext->data()),
                               plaintext->size());
  return NotifiedRow{*sequence, MessageNotification{*id, std::move(*title), std::move(*kind),
                                                    decode_utf8_lossy(bytes)}};
}

}  // namespace

Result<std::vector<MessageNotification>> take_new_notifications(const LocalStore& store,
                                                                const Uuid& local_device_id,
                                                                std::uint32_t limit) {
  const std::uint32_t clamped = std::clamp<std::uint32_t>(limit, 1, kMaxNotificationBatch);
  auto connection = open_store_connection(store);
  if (!connection) return std::unexpected(connection.error());
  return sqlite::in_transaction(
      *connection, sqlite::TransactionKind::immediate,
      [&]() -> Result<std::vector<MessageNotification>> {
        auto cursor = read_cursor(*connection);
        if (!cursor) return std::unexpected(cursor.error());
        auto statement = connection->prepare(kNextEvents);
        if (!statement) return std::unexpected(statement.error());
        if (auto bound = statement->bind_all(*cursor, local_device_id, std::int64_t{clamped});
            !bound) {
          return std::unexpected(bound.error());
        }
        std::vector<MessageNotification> notifications;
        std::int64_t last_sequence = 0;
        for (;;) {
          auto more = statement->step();
          if (!more) return std::unexpected(more.error());
          if (!*more) break;
          auto row = read_notification(*statement);
          if (!row) return std::unexpected(row.error());
          last_sequence = row->sequence;
          notifications.push_back(std::move(row->notification));
        }
        if (!notifications.empty()) {
          if (auto moved = detail::run_statement(*connection, kWriteCursor,
                                                 std::string_view(std::to_string(last_sequence)));
              !moved) {
            return std::unexpected(moved.error());
          }
        }
        return notifications;
      });
}

}  // namespace zb::store
