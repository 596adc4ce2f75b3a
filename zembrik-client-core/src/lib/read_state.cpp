#include <algorithm>
#include <optional>

#include "run_statement.hpp"
#include "zb/store/conversations.hpp"

namespace zb::store {
namespace {

using detail::run_statement;

constexpr std::string_view kTargetSequence =
    "SELECT server_sequence FROM cached_events\n"
    "WHERE conversation_id = ?1 AND client_event_id = ?2";

constexpr std::string_view kReadMark =
    "SELECT last_read_sequence FROM conversation_read_state\n"
    "WHERE conversation_id=?1";

constexpr std::string_view kStoredUnread =
    "SELECT unread_count FROM conversation_summary_projection\n"
    "WHERE conversation_id=?1";

constexpr std::string_view kRaiseMark =
    "INSERT INTO conversation_read_state(conversation_id, last_read_sequence, updated_at_ms)\n"
    "VALUES (?1, ?2, ?3)\n"
    "ON CONFLICT(conversation_id) DO UPDATE SET\n"
    "    last_read_sequence = MAX(last_read_sequence, excluded.last_read_sequence),\n"
    "    updated_at_ms = excluded.updated_at_ms\n"
    "WHERE excluded.last_read_sequence >\n"
    "    conversation_read_state.last_read_sequence";

constexpr std::string_view kRecount =
    "SELECT COUNT(*) FROM cached_events e\n"
    "LEFT JOIN decrypted_messages d ON d.client_event_id=e.client_event_id\n"
    "WHERE e.conversation_id=?1\n"
    "  AND e.server_sequence>?2\n"
    "  AND e.sender_device_id != COALESCE(\n"
    "      (SELECT device_id FROM local_account WHERE singleton=1),'')\n"
    "  AND COALESCE(d.content_kind,'text') NOT IN\n"
    "      ('edit','delete','call_answer','call_reject','call_hangup')";

constexpr std::string_view kStoreUnread =
    "UPDATE conversation_summary_projection\n"
    "SET unread_count=?2\n"
    "WHERE conversation_id=?1";

// The integer of the first row of a query bound with `values`; absent without a row.
template <class... Values>
Result<std::optional<std::int64_t>> first_integer(sqlite::Connection& connection,
                                                  std::string_view sql, const Values&... values) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind_all(values...); !bound) return std::unexpected(bound.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::int64_t>();
  auto value = statement->integer(0);
  if (!value) return std::unexpected(value.error());
  return std::optional<std::int64_t>(*value);
}

}  // namespace

Result<bool> mark_conversation_read(const LocalStore& store, const Uuid& conversation_id,
                                    const Uuid& client_event_id, std::int64_t now_ms) {
  auto connection = open_store_connection(store);
  if (!connection) return std::unexpected(connection.error());
  return sqlite::in_transaction(
      *connection, sqlite::TransactionKind::immediate, [&]() -> Result<bool> {
        auto target = first_integer(*connection, kTargetSequence, conversation_id,
                                    client_event_id);
        if (!target) return std::unexpected(target.error());
        if (!*target) return false;
        auto mark = first_integer(*connection, kReadMark, conversation_id);
        if (!mark) return std::unexpected(mark.error());
        auto stored = first_integer(*connection, kStoredUnread, conversation_id);
        if (!stored) return std::unexpected(stored.error());
        const std::int64_t old_mark = mark->value_or(0);
        const std::int64_t new_mark = std::max(old_mark, **target);
        const bool raised = **target > old_mark;
        if (raised) {
          if (auto written =
                  run_statement(*connection, kRaiseMark, conversation_id, new_mark, now_ms);
              !written) {
            return std::unexpected(written.error());
          }
        }
        auto count = first_integer(*connection, kRecount, conversation_id, new_mark);
        if (!count) return std::unexpected(count.error());
        const std::int64_t unread = count->value_or(0);
        if (auto written = run_statement(*connection, kStoreUnread, conversation_id, unread);
            !written) {
          return std::unexpected(written.error());
        }
        return raised || unread != stored->value_or(0);
      });
}

}  // namespace zb::store
