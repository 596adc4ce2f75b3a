#include <fmt/format.h>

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

// What marking through an event makes of the conversation's read state.
struct ReadMarkChange {
  bool raised = false;
  std::int64_t mark = 0;    // the mark after it
  std::int64_t unread = 0;  // the unread count above that mark
  bool recounted = false;   // the count differs from the stored one

  bool changes() const { return raised || recounted; }
};

// Nothing for an event that is not a cached event of the conversation.
Result<std::optional<ReadMarkChange>> read_mark_change(sqlite::Connection& connection,
                                                       const Uuid& conversation_id,
                                                       const Uuid& client_event_id) {
  auto target = first_integer(connection, kTargetSequence, conversation_id, client_event_id);
  if (!target) return std::unexpected(target.error());
  if (!*target) return std::optional<ReadMarkChange>();
  auto mark = first_integer(connection, kReadMark, conversation_id);
  if (!mark) return std::unexpected(mark.error());
  auto stored = first_integer(connection, kStoredUnread, conversation_id);
  if (!stored) return std::unexpected(stored.error());
  ReadMarkChange change;
  const std::int64_t old_mark = mark->value_or(0);
  change.raised = **target > old_mark;
  change.mark = std::max(old_mark, **target);
  auto count = first_integer(connection, kRecount, conversation_id, change.mark);
  if (!count) return std::unexpected(count.error());
  change.unread = count->value_or(0);
  change.recounted = change.unread != stored->value_or(0);
  return std::optional<ReadMarkChange>(change);
}

// The connection's synchronous level, as the pragma numbers it.
Result<std::int64_t> read_synchronous_level(sqlite::Connection& connection) {
  auto statement = connection.prepare("PRAGMA synchronous");
  if (!statement) return std::unexpected(statement.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return fail("no synchronous level");
  return statement->integer(0);
}

}  // namespace

Result<bool> mark_conversation_read(const LocalStore& store, const Uuid& conversation_id,
                                    const Uuid& client_event_id, std::int64_t now_ms) {
  auto connection = open_store_connection(store);
  if (!connection) return std::unexpected(connection.error());
  // The interface marks its tail again and again, and mostly finds the mark where it is and
  // the count right: reading answers that without the write lock and a synced commit.
  auto looked = sqlite::in_transaction(*connection, sqlite::TransactionKind::deferred, [&] {
    return read_mark_change(*connection, conversation_id, client_event_id);
  });
  if (!looked) return std::unexpected(looked.error());
  if (!*looked || !(*looked)->changes()) return false;
  // A mark lost with the last moments before a power failure is marked again when the user
  // next sees the conversation's end, so its commit does not wait for the disk; the database
  // stays whole either way. The connection may be one that later operations share: they get
  // it back with the level it had.
  auto level = read_synchronous_level(*connection);
  if (!level) return std::unexpected(level.error());
  if (auto relaxed = connection->execute("PRAGMA synchronous = NORMAL"); !relaxed) {
    return std::unexpected(relaxed.error());
  }
  // Read again under the write lock: another connection may have marked or counted meanwhile.
  auto marked = sqlite::in_transaction(
      *connection, sqlite::TransactionKind::immediate, [&]() -> Result<bool> {
        auto change = read_mark_change(*connection, conversation_id, client_event_id);
        if (!change) return std::unexpected(change.error());
        if (!*change) return false;
        if ((*change)->raised) {
          if (auto written = run_statement(*connection, kRaiseMark, conversation_id,
                                           (*change)->mark, now_ms);
              !written) {
            return std::unexpected(written.error());
          }
        }
        if (auto written =
                run_statement(*connection, kStoreUnread, conversation_id, (*change)->unread);
            !written) {
          return std::unexpected(written.error());
        }
        return (*change)->changes();
      });
  const std::string restore = fmt::format("PRAGMA synchronous = {}", *level);
  if (auto restored = connection->execute(restore.c_str()); !restored && marked) {
    return std::unexpected(restored.error());
  }
  return marked;
}

}  // namespace zb::store
