/*
 * Builds the message list of one conversation from its newest cached events and the unsent items
 * of three queues. Rows are read into LocalMessage values, merged by id, folded so that edits and
 * deletions act on their targets, and then ordered. load_message_page does this from scratch,
 * while MessagePageReader keeps the unfolded events, the queued rows and the finished page between
 * reads and fetches just what changed. Its shortcuts depend on held events staying in ascending
 * server sequence, and a failed read discards the held state. The remaining functions answer
 * counting and paging questions with single-value queries.
 */
#include "zb/store/message_pages.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <optional>
#include <set>
#include <span>

#include "queue_engine.hpp"
#include "zb/base/saturating.hpp"
#include "zb/store/message_preview.hpp"

namespace zb::store {
namespace {

using wire::LocalMessage;

// The inner query sorts downwards so that LIMIT keeps the newest events, and the outer one turns
// them oldest first: with sequences 1 to 5 and a limit of 3 it picks 5, 4, 3 and returns 3, 4, 5.
// The decrypted column is 1 with a stored plaintext, 2 with only a recorded failure and 0 with
// neither, so a plaintext outranks an old failure. Creation times lose their fraction:
// 12:00:00.750 becomes 12:00:00.000 in milliseconds.
constexpr std::string_view kNewestCachedEvents =
    "SELECT recent.client_event_id, recent.sender_device_id, recent.event_kind, recent.body,\n"
    "    recent.decrypted, recent.content_kind, recent.created_at_ms, recent.server_sequence\n"
    "FROM (\n"
    "    SELECT e.server_sequence, e.client_event_id, e.sender_device_id, e.event_kind,\n"
    "        COALESCE(d.plaintext, e.ciphertext) AS body,\n"
    "        CASE WHEN d.client_event_id IS NOT NULL THEN 1\n"
    "             WHEN f.client_event_id IS NOT NULL THEN 2 ELSE 0 END AS decrypted,\n"
    "        COALESCE(d.content_kind, 'text') AS content_kind,\n"
    "        CAST(unixepoch(e.created_at) AS INTEGER) * 1000 AS created_at_ms\n"
    "    FROM cached_events e\n"
    "    LEFT JOIN decrypted_messages d\n"
    "        ON d.client_event_id = e.client_event_id\n"
    "    LEFT JOIN failed_decryptions f\n"
    "        ON f.client_event_id = e.client_event_id\n"
    "    WHERE e.conversation_id = ?1\n"
    "    ORDER BY e.server_sequence DESC\n"
    "    LIMIT ?2\n"
    ") AS recent\n"
    "ORDER BY recent.server_sequence ASC";

// The columns of a cached event row as read_cached_row takes them, with the WHERE clauses of
// the reader's partial reads after them.
#define ZB_CACHED_EVENT_ROWS                                                   \
  "SELECT e.client_event_id, e.sender_device_id, e.event_kind,\n"              \
  "    COALESCE(d.plaintext, e.ciphertext),\n"                                 \
  "    CASE WHEN d.client_event_id IS NOT NULL THEN 1\n"                       \
  "         WHEN f.client_event_id IS NOT NULL THEN 2 ELSE 0 END,\n"           \
  "    COALESCE(d.content_kind, 'text'),\n"                                    \
  "    CAST(unixepoch(e.created_at) AS INTEGER) * 1000, e.server_sequence\n"   \
  "FROM cached_events e\n"                                                     \
  "LEFT JOIN decrypted_messages d ON d.client_event_id = e.client_event_id\n"  \
  "LEFT JOIN failed_decryptions f ON f.client_event_id = e.client_event_id\n"

// There is no LIMIT here: the reader appends everything newer than its last held event and then
// trims the front itself.
constexpr std::string_view kCachedEventsAfter = ZB_CACHED_EVENT_ROWS
    "WHERE e.conversation_id = ?1 AND e.server_sequence > ?2\n"
    "ORDER BY e.server_sequence ASC";

// Descending order makes LIMIT take the events nearest to the bound; the reader reverses them
// before putting them in front of the held ones.
constexpr std::string_view kCachedEventsBefore = ZB_CACHED_EVENT_ROWS
    "WHERE e.conversation_id = ?1 AND e.server_sequence < ?2\n"
    "ORDER BY e.server_sequence DESC\n"
    "LIMIT ?3";

constexpr std::string_view kCachedEventById =
    ZB_CACHED_EVENT_ROWS "WHERE e.conversation_id = ?1 AND e.client_event_id = ?2";

#undef ZB_CACHED_EVENT_ROWS

// Both bounds are inclusive, so the first and last held events are part of the count.
constexpr std::string_view kCachedEventsBetween =
    "SELECT COUNT(*) FROM cached_events\n"
    "WHERE conversation_id = ?1 AND server_sequence BETWEEN ?2 AND ?3";

// An empty table gives the mark 0, so the first row stored later, with row id 1, already counts as
// new.
constexpr std::string_view kNewestDecryption =
    "SELECT COALESCE(MAX(rowid), 0) FROM decrypted_messages";

// A replaced plaintext takes a new row id, so every decryption stored after a read has a
// larger one than the largest seen then.
constexpr std::string_view kDecryptedAfter =
    "SELECT client_event_id FROM decrypted_messages WHERE rowid > ?1";

// A decryption that failed is recorded the same way, with a new row id each time.
constexpr std::string_view kNewestFailedDecryption =
    "SELECT COALESCE(MAX(rowid), 0) FROM failed_decryptions";
constexpr std::string_view kFailedAfter =
    "SELECT client_event_id FROM failed_decryptions WHERE rowid > ?1";

// The fourth column is a plain 0 or 1, so an outbox row never takes the failed-decryption branch
// of read_stored_body. Rows in state 'sent' are left out here and in kQueuedItemCount alike; the
// two conditions should change together.
constexpr std::string_view kUnsentOutboxRows =
    "SELECT o.client_event_id, o.event_kind,\n"
    "    COALESCE(d.plaintext, o.ciphertext),\n"
    "    d.client_event_id IS NOT NULL,\n"
    "    COALESCE(d.content_kind, 'text'), o.created_at_ms,\n"
    "    o.attempt_count,o.last_error\n"
    "FROM outbox o\n"
    "LEFT JOIN decrypted_messages d\n"
    "    ON d.client_event_id = o.client_event_id\n"
    "WHERE o.conversation_id = ?1 AND o.state != 'sent'\n"
    "ORDER BY o.created_at_ms ASC";

constexpr std::string_view kPendingPlaintextRows =
    "SELECT client_event_id,content_kind,plaintext,created_at_ms,\n"
    "    attempt_count,last_error\n"
    "FROM pending_plaintext_messages\n"
    "WHERE conversation_id=?1\n"
    "ORDER BY created_at_ms,client_event_id";

constexpr std::string_view kPendingUploadRows =
    "SELECT client_event_id,content_kind,preview_body,created_at_ms,\n"
    "    attempt_count,last_error\n"
    "FROM pending_upload_messages\n"
    "WHERE conversation_id=?1\n"
    "ORDER BY created_at_ms,client_event_id";

// A conversation without a projection row yields no row at all, which COALESCE cannot cover;
// single_count turns that case into 0.
constexpr std::string_view kCachedEventCount =
    "SELECT COALESCE(cached_event_count,0)\n"
    "FROM conversation_summary_projection WHERE conversation_id=?1";

constexpr std::string_view kQueuedItemCount =
    "SELECT (SELECT COUNT(*) FROM outbox\n"
    "        WHERE conversation_id=?1 AND state!='sent') +\n"
    "    (SELECT COUNT(*) FROM pending_plaintext_messages\n"
    "        WHERE conversation_id=?1) +\n"
    "    (SELECT COUNT(*) FROM pending_upload_messages\n"
    "        WHERE conversation_id=?1)";

// Skipping ?2 rows and finding another means that more than ?2 events are cached: with an offset
// of 50, the answer is 1 from the 51st event on.
constexpr std::string_view kCachedEventBeyond =
    "SELECT EXISTS(SELECT 1 FROM cached_events WHERE conversation_id=?1\n"
    "    ORDER BY server_sequence DESC LIMIT 1 OFFSET ?2)";

constexpr std::string_view kCachedEventOlder =
    "SELECT EXISTS(SELECT 1 FROM cached_events\n"
    "    WHERE conversation_id = ?1 AND server_sequence < ?2)";

// The count includes the target itself, so the newest event has depth 1. With sequences 10, 11 and
// 12, the event at 11 has depth 2, and a page limit of 2 just reaches it.
constexpr std::string_view kCachedEventDepth =
    "SELECT (SELECT COUNT(*) FROM cached_events newer\n"
    "        WHERE newer.conversation_id=?1\n"
    "            AND newer.server_sequence>=target.server_sequence)\n"
    "FROM cached_events target\n"
    "WHERE target.conversation_id=?1 AND target.client_event_id=?2";

// Prepares `sql` with the conversation id (and any further values) bound and makes a row of
// every result row with `read`.
template <class Read, class... Values>
Result<std::vector<LocalMessage>> read_rows(sqlite::Connection& connection, std::string_view sql,
                                           Read&& read, const Values&... values) {
  // The first error in preparing, binding, stepping or reading a row ends the read, and rows
  // gathered so far are discarded, so a caller never gets a partial list.
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind_all(values...); !bound) return std::unexpected(bound.error());
  std::vector<LocalMessage> rows;
  for (;;) {
    auto more = statement->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return rows;
    auto row = read(*statement);
    if (!row) return std::unexpected(row.error());
    rows.push_back(std::move(*row));
  }
}

// The decrypted column of a cached event that no key opened.
constexpr std::int64_t kDecryptionFailed = 2;

// The body, decrypted flag and content kind of a cached event or outbox row, with the
// preview that they make. A received event that no key opened says so.
Status read_stored_body(const sqlite::Statement& row, std::string_view event_kind, int column,
                        bool own, LocalMessage& message) {
  // The three columns must stand side by side in the query: body, decrypted state, content kind.
  // They start at 3 in a cached event row and at 2 in an outbox row.
  auto body = row.blob(column);
  if (!body) return std::unexpected(body.error());
  auto decrypted = row.integer(column + 1);
  if (!decrypted) return std::unexpected(decrypted.error());
  auto kind = row.text(column + 2);
  if (!kind) return std::unexpected(kind.error());
  // Not a failed send: the row's failed flag and retry belong to this device's own queue.
  message.body = *decrypted == kDecryptionFailed
                     ? std::string(kUndecryptableMessage)
                     : message_preview_text(event_kind, *kind, *body, *decrypted != 0, own);
  // The moves come last because the preview above still reads both values. The untouched bytes
  // stay in raw_body, since folding parses an edit's target and text from there and not from the
  // preview.
  message.content_kind = std::move(*kind);
  message.raw_body = std::move(*body);
  return {};
}

// Columns follow the select list shared by the cached event queries: ids in 0 and 1, event kind in
// 2, the stored body in 3 to 5, creation time in 6 and sequence in 7. The newest-events query
// writes that list out separately and has to keep the same order.
Result<LocalMessage> read_cached_row(const sqlite::Statement& row, const Uuid& local_device_id) {
  LocalMessage message;
  auto id = row.uuid(0);
  if (!id) return std::unexpected(id.error());
  auto sender = row.uuid(1);
  if (!sender) return std::unexpected(sender.error());
  auto event_kind = row.text(2);
  if (!event_kind) return std::unexpected(event_kind.error());
  if (auto read = read_stored_body(row, *event_kind, 3, *sender == local_device_id, message);
      !read) {
    return std::unexpected(read.error());
  }
  auto created = row.integer(6);
  if (!created) return std::unexpected(created.error());
  auto sequence = row.integer(7);
  if (!sequence) return std::unexpected(sequence.error());
  message.client_event_id = *id;
  message.sender_device_id = *sender;
  message.created_at_ms = *created;
  message.own = *sender == local_device_id;
  // Without this test a negative number would turn into a huge unsigned one and sort as the newest
  // event; such a row keeps no server sequence instead.
  if (*sequence >= 0) message.server_sequence = static_cast<std::uint64_t>(*sequence);
  return message;
}

// The queue columns that every queued row ends with: creation time, attempt count and last
// error, starting at `column`.
Status read_queue_state(const sqlite::Statement& row, int column, LocalMessage& message) {
  // The outbox query has these columns at 5, 6 and 7, the other two queues at 3, 4 and 5. Whatever
  // is queued was written on this device and has not been sent, hence own and pending for every
  // such row.
  auto created = row.integer(column);
  if (!created) return std::unexpected(created.error());
  auto attempts = detail::attempt_count_column(row, column + 1);
  if (!attempts) return std::unexpected(attempts.error());
  auto last_error = row.optional_text(column + 2);
  if (!last_error) return std::unexpected(last_error.error());
  message.created_at_ms = *created;
  message.own = true;
  message.pending = true;
  message.failed = wire::queued_row_failed(*attempts);
  message.last_error = std::move(*last_error);
  return {};
}

// The sender is not a column of the outbox; it is this device. The server sequence stays unset,
// which is how ordering and is_plain_event tell a queued row from a cached event.
Result<LocalMessage> read_outbox_row(const sqlite::Statement& row, const Uuid& local_device_id) {
  LocalMessage message;
  auto id = row.uuid(0);
  if (!id) return std::unexpected(id.error());
  auto event_kind = row.text(1);
  if (!event_kind) return std::unexpected(event_kind.error());
  if (auto read = read_stored_body(row, *event_kind, 2, true, message); !read) {
    return std::unexpected(read.error());
  }
  if (auto read = read_queue_state(row, 5, message); !read) return std::unexpected(read.error());
  message.client_event_id = *id;
  message.sender_device_id = local_device_id;
  return message;
}

// A row of the plaintext or the upload queue, whose body is plaintext already.
Result<LocalMessage> read_queued_plaintext_row(const sqlite::Statement& row,
                                               const Uuid& local_device_id) {
  LocalMessage message;
  auto id = row.uuid(0);
  if (!id) return std::unexpected(id.error());
  auto kind = row.text(1);
  if (!kind) return std::unexpected(kind.error());
  auto body = row.blob(2);
  if (!body) return std::unexpected(body.error());
  if (auto read = read_queue_state(row, 3, message); !read) return std::unexpected(read.error());
  message.client_event_id = *id;
  message.sender_device_id = local_device_id;
  // These queues have no event kind column, so the fixed kind "pending" takes its place. The two
  // flags say that the body is already plaintext and that it is this device's own.
  message.body = message_preview_text("pending", *kind, *body, true, true);
  message.content_kind = std::move(*kind);
  message.raw_body = std::move(*body);
  return message;
}

// Appends the rows whose ids `seen` does not hold yet; with `remember` their ids join it.
void merge_new_rows(std::vector<LocalMessage>& page, std::vector<LocalMessage> rows,
                    std::set<Uuid>& seen, bool remember) {
  // The source merged first wins. An item present both as a cached event and in the outbox appears
  // once, as the cached event with its server sequence.
  for (LocalMessage& row : rows) {
    if (seen.contains(row.client_event_id)) continue;
    if (remember) seen.insert(row.client_event_id);
    page.push_back(std::move(row));
  }
}

// The first column of the first row of `sql`, or nothing without a row.
template <class... Values>
Result<std::optional<std::int64_t>> single_value(sqlite::Connection& connection,
                                                 std::string_view sql, const Values&... values) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  // The mark queries take no parameters and skip the binding step.
  if constexpr (sizeof...(values) > 0) {
    if (auto bound = statement->bind_all(values...); !bound) return std::unexpected(bound.error());
  }
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  // No row is kept apart from a stored 0, because cached_event_depth needs to tell an unknown
  // event from a number; most callers fold both into 0 with value_or.
  if (!*row) return std::optional<std::int64_t>();
  auto value = statement->integer(0);
  if (!value) return std::unexpected(value.error());
  return std::optional<std::int64_t>(*value);
}

Result<std::int64_t> single_count(sqlite::Connection& connection, std::string_view sql,
                                  const Uuid& conversation_id) {
  auto value = single_value(connection, sql, conversation_id);
  if (!value) return std::unexpected(value.error());
  return value->value_or(0);
}

// SQLite integers are signed. A plain cast would turn the largest 64-bit limit into -1, which
// LIMIT reads as unlimited and OFFSET as 0; capping keeps the value positive.
std::int64_t bounded_limit(std::uint64_t limit) {
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max()));
}

// How many of the newest cached events a page of `limit` holds at most.
std::size_t wanted_events(std::uint64_t limit) {
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max()));
}

// A cached event's server sequence; -1 stands for none, which no held event lacks.
std::int64_t sequence_of(const LocalMessage& event) {
  return event.server_sequence ? static_cast<std::int64_t>(*event.server_sequence) : -1;
}

// The ids of the rows of `sql` with `mark` bound.
Result<std::set<Uuid>> read_ids(sqlite::Connection& connection, std::string_view sql,
                                std::int64_t mark) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind_all(mark); !bound) return std::unexpected(bound.error());
  std::set<Uuid> ids;
  for (;;) {
    auto more = statement->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return ids;
    auto id = statement->uuid(0);
    // A row id that is no UUID names no event of a page.
    if (id) ids.insert(*id);
  }
}

// The cached events of `sql` and the bound values, as rows of this device's view.
template <class... Values>
Result<std::vector<LocalMessage>> read_cached_rows(sqlite::Connection& connection,
                                                   std::string_view sql,
                                                   const Uuid& local_device_id,
                                                   const Values&... values) {
  return read_rows(
      connection, sql,
      [&](const sqlite::Statement& row) { return read_cached_row(row, local_device_id); },
      values...);
}

}  // namespace

// The conversation's unsent items, as each queue holds them.
struct QueuedRows {
  std::vector<LocalMessage> outbox;
  std::vector<LocalMessage> plaintexts;
  std::vector<LocalMessage> uploads;

  bool empty() const { return outbox.empty() && plaintexts.empty() && uploads.empty(); }
  // The reader compares whole lists, order included, to learn whether its finished page still
  // matches the queues.
  friend bool operator==(const QueuedRows&, const QueuedRows&) = default;
};

namespace {

Result<QueuedRows> read_queued_rows(sqlite::Connection& connection, const Uuid& conversation_id,
                                    const Uuid& local_device_id) {
  const auto outbox_row = [&](const sqlite::Statement& row) {
    return read_outbox_row(row, local_device_id);
  };
  const auto queued_row = [&](const sqlite::Statement& row) {
    return read_queued_plaintext_row(row, local_device_id);
  };
  auto outbox = read_rows(connection, kUnsentOutboxRows, outbox_row, conversation_id);
  if (!outbox) return std::unexpected(outbox.error());
  auto plaintexts = read_rows(connection, kPendingPlaintextRows, queued_row, conversation_id);
  if (!plaintexts) return std::unexpected(plaintexts.error());
  auto uploads = read_rows(connection, kPendingUploadRows, queued_row, conversation_id);
  if (!uploads) return std::unexpected(uploads.error());
  return QueuedRows{std::move(*outbox), std::move(*plaintexts), std::move(*uploads)};
}

// The page from its cached events (oldest first): the conversation's unsent items merged in,
// folded and ordered.
std::vector<LocalMessage> finish_page(std::vector<LocalMessage> page, QueuedRows queued) {
  // Cached events go first, then outbox, plaintexts and uploads, so an item found in several
  // places is taken from the earliest of them. Upload ids are not remembered because no later list
  // needs them.
  std::set<Uuid> seen;
  for (const LocalMessage& row : page) seen.insert(row.client_event_id);
  merge_new_rows(page, std::move(queued.outbox), seen, true);
  merge_new_rows(page, std::move(queued.plaintexts), seen, true);
  merge_new_rows(page, std::move(queued.uploads), seen, false);

  // Folding has to come before ordering: an edit acts only on a row already passed. Here unsent
  // rows still follow the cached events, while sorting by display time could put a queued edit
  // ahead of its target if the clocks disagree.
  std::vector<LocalMessage> folded = fold_message_edits(std::move(page));
  order_message_page(folded);
  return folded;
}

// Whether `row` stands on a page as itself: not an edit or a deletion folded into another row,
// and numbered by the server.
bool is_plain_event(const LocalMessage& row) {
  return row.server_sequence && row.content_kind != "edit" && row.content_kind != "delete";
}

}  // namespace

// The limit applies to cached events alone. With a limit of 50, three unsent messages can make a
// page of 53 rows, and each edit or deletion among the 50 takes up a place without showing as a
// row.
Result<std::vector<LocalMessage>> load_message_page(const LocalStore& store,
                                                    const Uuid& conversation_id,
                                                    const Uuid& local_device_id,
                                                    std::uint64_t limit) {
  auto connection = open_store_connection(store);
  if (!connection) return std::unexpected(connection.error());
  auto page = read_cached_rows(*connection, kNewestCachedEvents, local_device_id, conversation_id,
                               bounded_limit(limit));
  if (!page) return page;
  auto queued = read_queued_rows(*connection, conversation_id, local_device_id);
  if (!queued) return std::unexpected(queued.error());
  return finish_page(std::move(*page), std::move(*queued));
}

// These are defined here rather than inline because the held state owns its QueuedRows through a
// unique_ptr, and destroying that needs the complete type defined above.
MessagePageReader::MessagePageReader() = default;
MessagePageReader::MessagePageReader(MessagePageReader&&) noexcept = default;
MessagePageReader& MessagePageReader::operator=(MessagePageReader&&) noexcept = default;
MessagePageReader::~MessagePageReader() = default;

Result<HeldMessagePage> MessagePageReader::read(const LocalStore& store,
                                                const Uuid& conversation_id,
                                                const Uuid& local_device_id, std::uint64_t limit) {
  auto connection = open_store_connection(store);
  if (!connection) return std::unexpected(connection.error());
  // One transaction gives all the reads the same snapshot. Otherwise an item sent between reading
  // the cache and reading the queues could be missing from both.
  auto page = sqlite::in_transaction(
      *connection, sqlite::TransactionKind::deferred, [&]() -> Result<HeldMessagePage> {
        auto change = read_cached_events(*connection, conversation_id, local_device_id, limit);
        if (!change) return std::unexpected(change.error());
        auto queued = read_queued_rows(*connection, conversation_id, local_device_id);
        if (!queued) return std::unexpected(queued.error());
        // Nothing is held when the conversation has no cached events or the limit is 0; the page
        // is then made of unsent items alone, and the next read starts afresh.
        if (!held_) {
          page_ = finish_page({}, std::move(*queued));
        } else if (!follow_page(*change, *queued)) {
          // Both arguments are copied on purpose: finish_page consumes its rows, while the
          // unfolded events and the queued rows are the basis for comparison at the next read.
          page_ = finish_page(held_->events, *queued);
          held_->queued = std::make_unique<QueuedRows>(std::move(*queued));
        }
        auto older = holds_older(*connection, conversation_id, limit);
        if (!older) return std::unexpected(older.error());
        return HeldMessagePage{page_, *older};
      });
  // A failure can leave the state half updated, for example with the marks advanced but the newer
  // events not yet added. Dropping everything makes the next read a full one.
  if (!page) forget();
  return page;
}

// Returns true when page_ is current, either untouched or patched in place, and false when the
// caller must rebuild it. It changes page_ only after every test has passed, so a false result
// leaves no partial patch.
bool MessagePageReader::follow_page(const HeldChange& change, const QueuedRows& queued) {
  // The queued rows are null right after a full read, which forces the rebuild even though that
  // read reports an empty change.
  if (change.reread || !held_->queued || queued != *held_->queued) return false;
  if (change.dropped.empty() && change.appended == 0) return true;
  // Without unsent items a page lists its events in server order, as they are held. A plain
  // event that arrives joins it at its end; one that drops off the front leaves it there, and
  // an edit or a deletion of it, being newer and still held, then names nothing, as it would
  // in a page folded afresh.
  if (!queued.empty()) return false;
  // The new events are the tail of the held list. Taking the last `appended` elements is valid
  // because reread is set whenever some of them were trimmed away again.
  const std::span appended(held_->events.end() - static_cast<std::ptrdiff_t>(change.appended),
                           held_->events.end());
  // A new edit or deletion changes a row further up the page, so it cannot simply be put at the
  // end.
  if (!std::ranges::all_of(appended, is_plain_event)) return false;
  auto kept = page_.begin();
  // Dropped ids come oldest first, but the page lacks edits, deletions and deleted rows, so an id
  // advances only if it is the row at the front. With events 10, 11 (an edit of 10), 12 and 13 the
  // page is 10, 12, 13; dropping 10 and 11 passes 10, finds no match for 11 and erases one row.
  for (const Uuid& gone : change.dropped) {
    if (kept != page_.end() && kept->client_event_id == gone) ++kept;
  }
  page_.erase(page_.begin(), kept);
  page_.insert(page_.end(), appended.begin(), appended.end());
  return true;
}

Result<bool> MessagePageReader::holds_older(sqlite::Connection& connection,
                                            const Uuid& conversation_id,
                                            std::uint64_t limit) const {
  // The held events are the newest ones: fewer than the limit are all there are.
  const std::size_t held = held_ ? held_->events.size() : 0;
  // With a limit of 50 and 30 events held, the answer is no without a query.
  if (held < wanted_events(limit)) return false;
  // Holding none gets this far only with a limit of 0; the question then is whether the
  // conversation has any cached event at all. Otherwise an event older than the first held one
  // decides.
  auto older = held == 0 ? single_value(connection, kCachedEventBeyond, conversation_id,
                                        std::int64_t{0})
                         : single_value(connection, kCachedEventOlder, conversation_id,
                                        sequence_of(held_->events.front()));
  if (!older) return std::unexpected(older.error());
  return older->value_or(0) != 0;
}

// The page is cleared along with the held events it was made from. The next read finds nothing
// held and loads the newest events in full.
void MessagePageReader::forget() {
  held_.reset();
  page_.clear();
}

// Brings the held events up to date and reports how they changed. It either loads the newest
// events in full, or follows the held ones in steps: refresh bodies, append newer events, trim the
// front, fill up from older ones. Must run inside the caller's transaction, so that marks and
// events belong to the same state.
Result<MessagePageReader::HeldChange> MessagePageReader::read_cached_events(
    sqlite::Connection& connection, const Uuid& conversation_id, const Uuid& local_device_id,
    std::uint64_t limit) {
  // The new marks are kept in locals at first, because the follow path still has to query from the
  // old ones.
  auto mark = single_value(connection, kNewestDecryption);
  if (!mark) return std::unexpected(mark.error());
  const std::int64_t decrypted_mark = mark->value_or(0);
  auto failed_mark = single_value(connection, kNewestFailedDecryption);
  if (!failed_mark) return std::unexpected(failed_mark.error());
  const std::size_t wanted = wanted_events(limit);
  // Following works only for the same conversation and device, with at least one event to anchor
  // the range and none missing from it. The emptiness test must precede held_events_unchanged,
  // which reads the first and last event.
  if (!held_ || held_->conversation != conversation_id || held_->device != local_device_id ||
      held_->events.empty() || !held_events_unchanged(connection)) {
    auto events = read_cached_rows(connection, kNewestCachedEvents, local_device_id,
                                   conversation_id, bounded_limit(limit));
    if (!events) return std::unexpected(events.error());
    // The null at the end stands for the queued rows; it makes follow_page refuse, so the default
    // change returned below needs no flag set.
    held_ = Held{conversation_id, local_device_id, std::move(*events), decrypted_mark,
                 failed_mark->value_or(0), nullptr};
    return HeldChange{};
  }
  HeldChange change{false, 0, {}};
  std::vector<LocalMessage>& events = held_->events;

  // Decryptions stored or failed since the last read, of events held, are read again.
  auto decrypted = read_ids(connection, kDecryptedAfter, held_->decrypted_mark);
  if (!decrypted) return std::unexpected(decrypted.error());
  auto failed = read_ids(connection, kFailedAfter, held_->failed_mark);
  if (!failed) return std::unexpected(failed.error());
  decrypted->merge(*failed);
  // The id sets cover all conversations, so the loop goes over the held events and queries just
  // those whose decryption state was written again.
  for (LocalMessage& event : events) {
    if (!decrypted->contains(event.client_event_id)) continue;
    auto again = read_cached_rows(connection, kCachedEventById, local_device_id, conversation_id,
                                  event.client_event_id);
    if (!again) return std::unexpected(again.error());
    if (again->size() != 1) {  // gone meanwhile: the whole page is read again
      // Resetting first sends the nested call into the full read, so this recurses once at most.
      // It also destroys the list that `events` refers to, which is why nothing may use it before
      // the return.
      held_.reset();
      return read_cached_events(connection, conversation_id, local_device_id, limit);
    }
    event = std::move(again->front());
    change.reread = true;
  }
  // The marks move only after every affected event was read again; moving them earlier would lose
  // those changes.
  held_->decrypted_mark = decrypted_mark;
  held_->failed_mark = failed_mark->value_or(0);

  auto newer = read_cached_rows(connection, kCachedEventsAfter, local_device_id, conversation_id,
                                sequence_of(events.back()));
  if (!newer) return std::unexpected(newer.error());
  change.appended = newer->size();
  std::ranges::move(*newer, std::back_inserter(events));
  if (events.size() > wanted) {
    const std::size_t gone = events.size() - wanted;
    // The size already includes the new events. Holding 3 with a limit of 3, 2 new ones give size
    // 5 and 2 gone, and 2 + 2 stays within 5. With 5 new ones the size is 8 and 5 are gone; 5 + 5
    // exceeds 8, so two new events were dropped too and the page is rebuilt.
    if (gone + change.appended > events.size()) change.reread = true;  // new ones went too
    for (std::size_t i = 0; i < gone; ++i) change.dropped.push_back(events[i].client_event_id);
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(gone));
  }
  // This happens when the limit has grown or the conversation is short. Holding 30 with a limit of
  // 50 asks for up to 20 events before the first; a short conversation gets none and can still be
  // followed.
  if (!events.empty() && events.size() < wanted) {
    auto older = read_cached_rows(connection, kCachedEventsBefore, local_device_id, conversation_id,
                                  sequence_of(events.front()),
                                  static_cast<std::int64_t>(wanted - events.size()));
    if (!older) return std::unexpected(older.error());
    // Rows arrive nearest first, such as 9, 8, 7, and must stand as 7, 8, 9 in front of a held 10.
    std::ranges::reverse(*older);
    events.insert(events.begin(), std::make_move_iterator(older->begin()),
                  std::make_move_iterator(older->end()));
    // Older rows may be targets of edits already held and can raise the display times after them,
    // so the page has to be folded again.
    if (!older->empty()) change.reread = true;
  }
  // A limit of 0 trims away every held event; an empty list has no first or last sequence to
  // follow from.
  if (events.empty()) held_.reset();
  return change;
}

// Whether the store still holds exactly the events held between the first and the last: none
// of them removed.
bool MessagePageReader::held_events_unchanged(sqlite::Connection& connection) const {
  // Needs at least one held event. Sequences 10, 12 and 15 expect a count of 3 between 10 and 15;
  // a removed event gives 2 and an inserted one 4, and either leads to a full read. A failed query
  // also answers false, so the full read reports the error if it persists.
  const auto& events = held_->events;
  auto count = single_value(connection, kCachedEventsBetween, held_->conversation,
                            sequence_of(events.front()), sequence_of(events.back()));
  return count && count->value_or(0) == static_cast<std::int64_t>(events.size());
}

// Cached events are not counted here but taken from the summary projection, and unsent items are
// counted in the three queues. These are rows, not page entries, so edits and deletions count as
// well.
Result<std::uint64_t> conversation_message_count(const LocalStore& store,
                                                 const Uuid& conversation_id) {
  auto connection = open_store_connection(store);
  if (!connection) return std::unexpected(connection.error());
  auto cached = single_count(*connection, kCachedEventCount, conversation_id);
  if (!cached) return std::unexpected(cached.error());
  auto queued = single_count(*connection, kQueuedItemCount, conversation_id);
  if (!queued) return std::unexpected(queued.error());
  // Saturation keeps a huge sum at the largest value instead of wrapping; a negative total is
  // refused rather than cast to an enormous unsigned count.
  const std::int64_t total = saturating_add(*cached, *queued);
  if (total < 0) return fail("message count overflow");
  return static_cast<std::uint64_t>(total);
}

Result<bool> holds_cached_events_beyond(const LocalStore& store, const Uuid& conversation_id,
                                        std::uint64_t limit) {
  auto connection = open_store_connection(store);
  if (!connection) return std::unexpected(connection.error());
  // Strictly more than `limit` events are needed: with exactly 50 cached, a limit of 50 gives
  // false and 49 gives true.
  auto beyond =
      single_value(*connection, kCachedEventBeyond, conversation_id, bounded_limit(limit));
  if (!beyond) return std::unexpected(beyond.error());
  return beyond->value_or(0) != 0;
}

Result<std::optional<std::uint64_t>> cached_event_depth(const LocalStore& store,
                                                        const Uuid& conversation_id,
                                                        const Uuid& client_event_id) {
  auto connection = open_store_connection(store);
  if (!connection) return std::unexpected(connection.error());
  auto depth = single_value(*connection, kCachedEventDepth, conversation_id, client_event_id);
  if (!depth) return std::unexpected(depth.error());
  // An event that is not cached in this conversation yields no row and so an empty result, not an
  // error. A found event counts itself and has a depth of at least 1.
  if (!*depth || **depth <= 0) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(**depth));
}

}  // namespace zb::store
