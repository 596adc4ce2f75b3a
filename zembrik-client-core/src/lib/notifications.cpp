/*
 * Turns decrypted events from other devices into notifications, with two client_metadata rows as
 * shared state: a cursor and a list of late sequences. A take serves the late list first, fills
 * the room left with events past the cursor, and moves the cursor to the last of those. The joins
 * leave out an event that has no decrypted text yet, so the cursor can pass it;
 * hold_late_notifications puts such an event on the late list once its text exists. It looks the
 * sequence up in cached_events, so the event must be cached before that call.
 */
#include "zb/store/notifications.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "run_statement.hpp"
#include "statement_on_connection.hpp"
#include "zb/base/utf8.hpp"

namespace zb::store {
namespace {

constexpr std::string_view kReadCursor =
    "SELECT value FROM client_metadata WHERE key='notification_event_order'";

// The ascending order is what makes the cursor correct: it is set to the last row read, so in any
// other order a limited batch would move it past events that were not returned.
constexpr std::string_view kNextEvents =
    "SELECT e.server_sequence,e.client_event_id,c.title,d.content_kind,d.plaintext\n"
    "FROM cached_events e\n"
    "JOIN decrypted_messages d ON d.client_event_id=e.client_event_id\n"
    "JOIN local_conversations c ON c.conversation_id=e.conversation_id\n"
    "WHERE e.server_sequence>?1 AND e.sender_device_id<>?2\n"
    "ORDER BY e.server_sequence ASC LIMIT ?3";

// The same items for events that were decrypted only after the cursor had passed them.
constexpr std::string_view kLateEvent =
    "SELECT e.server_sequence,e.client_event_id,c.title,d.content_kind,d.plaintext\n"
    "FROM cached_events e\n"
    "JOIN decrypted_messages d ON d.client_event_id=e.client_event_id\n"
    "JOIN local_conversations c ON c.conversation_id=e.conversation_id\n"
    "WHERE e.server_sequence=?1 AND e.sender_device_id<>?2";

constexpr std::string_view kEventSequence =
    "SELECT server_sequence FROM cached_events WHERE client_event_id=?1";

constexpr std::string_view kReadLate =
    "SELECT value FROM client_metadata WHERE key='notification_late_events'";

constexpr std::string_view kWriteLate =
    "INSERT INTO client_metadata(key,value)\n"
    "VALUES('notification_late_events',?1)\n"
    "ON CONFLICT(key) DO UPDATE SET value=excluded.value";

// An empty list is stored as no row at all, which read_late reads back as no sequences.
constexpr std::string_view kClearLate =
    "DELETE FROM client_metadata WHERE key='notification_late_events'";

constexpr std::string_view kWriteCursor =
    "INSERT INTO client_metadata(key,value)\n"
    "VALUES('notification_event_order',?1)\n"
    "ON CONFLICT(key) DO UPDATE SET value=excluded.value";

// The cursor text as an unsigned decimal with an optional "+"; anything else reads as 0.
std::uint64_t parse_cursor(std::string_view text) {
  // from_chars accepts no plus sign, so one is stripped first: "+12" reads as 12, while "++12"
  // still reads as 0.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // Comparing stop with end turns "12x" into 0 rather than 12. A number too large for 64 bits sets
  // the error and also gives 0.
  if (text.empty() || error != std::errc{} || stop != end) return 0;
  return value;
}

// A missing row gives 0 just as text that does not parse does, so callers cannot tell the two
// apart.
Result<std::uint64_t> read_stored_cursor(sqlite::Connection& connection) {
  auto statement = connection.prepare(kReadCursor);
  if (!statement) return std::unexpected(statement.error());
  auto text =
      detail::read_first_row(*statement, [](sqlite::Statement& row) { return row.text(0); });
  if (!text) return std::unexpected(text.error());
  return *text ? parse_cursor(**text) : 0;
}

// The cursor is bound as a signed integer in kNextEvents, so a larger one is an error here. Cast
// without the check, it would turn negative and match every positive sequence again.
Result<std::int64_t> read_cursor(sqlite::Connection& connection) {
  auto stored = read_stored_cursor(connection);
  if (!stored) return std::unexpected(stored.error());
  const std::uint64_t cursor = *stored;
  if (cursor > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return fail("notification cursor is beyond the signed 64-bit range");
  }
  return static_cast<std::int64_t>(cursor);
}

// The late sequences, kept as ascending decimal numbers separated by ","; a part that is not
// such a number is dropped.
Result<std::vector<std::int64_t>> read_late(sqlite::Connection& connection) {
  auto statement = connection.prepare(kReadLate);
  if (!statement) return std::unexpected(statement.error());
  auto text =
      detail::read_first_row(*statement, [](sqlite::Statement& row) { return row.text(0); });
  if (!text) return std::unexpected(text.error());
  std::vector<std::int64_t> sequences;
  if (!*text) return sequences;
  std::string_view rest = **text;
  while (!rest.empty()) {
    const std::string_view part = rest.substr(0, rest.find(','));
    // Skips the part and its comma. The last part has no comma, so min keeps remove_prefix within
    // the text. "7,x,3" gives 7, drops x, then gives 3.
    rest.remove_prefix(std::min(rest.size(), part.size() + 1));
    std::int64_t value = 0;
    const auto [stop, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    // from_chars reads a minus sign for a signed type, so negative numbers have to be rejected by
    // the value test.
    if (error == std::errc{} && stop == part.data() + part.size() && value > 0) {
      sequences.push_back(value);
    }
  }
  // unique removes only neighbouring duplicates, so the sort has to come first: "7,3,7" becomes
  // 3,7.
  std::sort(sequences.begin(), sequences.end());
  sequences.erase(std::unique(sequences.begin(), sequences.end()), sequences.end());
  return sequences;
}

// Replaces the whole stored list, so the caller passes every sequence that is to remain, already
// sorted.
Status write_late(sqlite::Connection& connection, std::span<const std::int64_t> sequences) {
  if (sequences.empty()) return detail::run_statement(connection, kClearLate);
  std::string text;
  for (const std::int64_t sequence : sequences) {
    if (!text.empty()) text += ',';
    text += std::to_string(sequence);
  }
  return detail::run_statement(connection, kWriteLate, std::string_view(text));
}

// Carries the sequence beside the notification because the cursor needs it, while the notification
// handed out does not contain it.
struct NotifiedRow {
  std::int64_t sequence;
  MessageNotification notification;
};

// Reads columns by position, so kNextEvents and kLateEvent must keep the same column order.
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
  // The plaintext is a blob and need not be valid UTF-8; the lossy decoding gives a string in
  // either case, so odd bytes do not fail the row.
  const std::string_view bytes(reinterpret_cast<const char*>(plaintext->data()),
                               plaintext->size());
  return NotifiedRow{*sequence, MessageNotification{*id, std::move(*title), std::move(*kind),
                                                    decode_utf8_lossy(bytes)}};
}

// Appends the rows of a prepared, bound query to `notifications`; the last sequence read, or
// none when it yielded no row.
Result<std::optional<std::int64_t>> read_notifications(
    sqlite::Statement& statement, std::vector<MessageNotification>& notifications) {
  std::optional<std::int64_t> last_sequence;
  for (;;) {
    auto more = statement.step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return last_sequence;
    auto row = read_notification(statement);
    if (!row) return std::unexpected(row.error());
    last_sequence = row->sequence;
    notifications.push_back(std::move(row->notification));
  }
}

// Hands out the late events first, in sequence order, and keeps the ones beyond the limit.
Status take_late(sqlite::Connection& connection, const Uuid& local_device_id, std::uint32_t limit,
                 std::vector<MessageNotification>& notifications) {
  auto late = read_late(connection);
  if (!late) return std::unexpected(late.error());
  if (late->empty()) return {};
  std::size_t examined = 0;
  // A sequence whose query gives no row, such as an event of this device, still counts as examined
  // and so leaves the list. With 3,5,9 and a limit of 2, items for 3 and 5 end the loop and 9 is
  // kept; if 3 gives no row, 5 and 9 are both taken.
  for (; examined < late->size() && notifications.size() < limit; ++examined) {
    auto statement = connection.prepare(kLateEvent);
    if (!statement) return std::unexpected(statement.error());
    if (auto bound = statement->bind_all((*late)[examined], local_device_id); !bound) return bound;
    if (auto read = read_notifications(*statement, notifications); !read) {
      return std::unexpected(read.error());
    }
  }
  return write_late(connection, std::span(*late).subspan(examined));
}

}  // namespace

// Reads, merges and rewrites the late list without opening a transaction, so the caller must hold
// one if another writer could change the list or the cursor in between.
Status hold_late_notifications(sqlite::Connection& connection,
                               std::span<const Uuid> client_event_ids) {
  auto cursor = read_stored_cursor(connection);
  if (!cursor) return std::unexpected(cursor.error());
  // No positive sequence lies at or below 0, so there is nothing to hold; the next take reaches
  // these events through kNextEvents.
  if (*cursor == 0) return {};
  std::vector<std::int64_t> passed;
  for (const Uuid& id : client_event_ids) {
    auto statement = connection.prepare(kEventSequence);
    if (!statement) return std::unexpected(statement.error());
    if (auto bound = statement->bind_all(id); !bound) return bound;
    auto sequence =
        detail::read_first_row(*statement, [](sqlite::Statement& row) { return row.integer(0); });
    if (!sequence) return std::unexpected(sequence.error());
    // With the cursor at 10, sequences 8 and 10 are held but 11 is not: kNextEvents will still
    // reach it, and holding it too would notify twice. An id that is not cached has no sequence
    // and is skipped. Testing for a positive value first keeps the cast to unsigned from turning a
    // negative into a huge number.
    if (*sequence && **sequence > 0 && static_cast<std::uint64_t>(**sequence) <= *cursor) {
      passed.push_back(**sequence);
    }
  }
  if (passed.empty()) return {};
  auto late = read_late(connection);
  if (!late) return std::unexpected(late.error());
  // Merges with what is already waiting, since write_late overwrites the list; an event reported
  // twice is kept once.
  late->insert(late->end(), passed.begin(), passed.end());
  std::sort(late->begin(), late->end());
  late->erase(std::unique(late->begin(), late->end()), late->end());
  return write_late(connection, *late);
}

Result<std::vector<MessageNotification>> take_new_notifications(const LocalStore& store,
                                                                const Uuid& local_device_id,
                                                                std::uint32_t limit) {
  // A limit of 0 is raised to 1, so the batch is never asked to be empty.
  const std::uint32_t clamped = std::clamp<std::uint32_t>(limit, 1, kMaxNotificationBatch);
  auto connection = open_store_connection(store);
  if (!connection) return std::unexpected(connection.error());
  // An immediate transaction takes SQLite's write lock at the start, so two callers cannot both
  // read the same cursor and hand out the same events.
  return sqlite::in_transaction(
      *connection, sqlite::TransactionKind::immediate,
      [&]() -> Result<std::vector<MessageNotification>> {
        auto cursor = read_cursor(*connection);
        if (!cursor) return std::unexpected(cursor.error());
        std::vector<MessageNotification> notifications;
        if (auto late = take_late(*connection, local_device_id, clamped, notifications); !late) {
          return std::unexpected(late.error());
        }
        // A batch filled by late events leaves the cursor alone; newer events wait for the next
        // call.
        if (notifications.size() == clamped) return notifications;
        auto statement = connection->prepare(kNextEvents);
        if (!statement) return std::unexpected(statement.error());
        // With a limit of 50 and 3 late items, the query may add at most 47.
        const auto room = static_cast<std::int64_t>(clamped - notifications.size());
        if (auto bound = statement->bind_all(*cursor, local_device_id, room); !bound) {
          return std::unexpected(bound.error());
        }
        auto last_sequence = read_notifications(*statement, notifications);
        if (!last_sequence) return std::unexpected(last_sequence.error());
        // When no row was read the cursor stays where it was. The temporary string from to_string
        // lives until the end of the full expression, so the view stays valid throughout the call.
        if (*last_sequence) {
          if (auto moved = detail::run_statement(
                  *connection, kWriteCursor, std::string_view(std::to_string(**last_sequence)));
              !moved) {
            return std::unexpected(moved.error());
          }
        }
        return notifications;
      });
}

}  // namespace zb::store
