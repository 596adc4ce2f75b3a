#include "zb/store/message_pages.hpp"

#include <limits>
#include <set>

#include "queue_engine.hpp"
#include "zb/base/saturating.hpp"
#include "zb/store/message_preview.hpp"

namespace zb::store {
namespace {

using wire::LocalMessage;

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

// Prepares `sql` with the conversation id (and any further values) bound and makes a row of
// every result row with `read`.
template <class Read, class... Values>
Result<std::vector<LocalMessage>> read_rows(sqlite::Connection& connection, std::string_view sql,
                                           Read&& read, const Values&... values) {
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
                        LocalMessage& message) {
  auto body = row.blob(column);
  if (!body) return std::unexpected(body.error());
  auto decrypted = row.integer(column + 1);
  if (!decrypted) return std::unexpected(decrypted.error());
  auto kind = row.text(column + 2);
  if (!kind) return std::unexpected(kind.error());
  // Not a failed send: the row's failed flag and retry belong to this device's own queue.
  message.body = *decrypted == kDecryptionFailed
                     ? std::string(kUndecryptableMessage)
                     : message_preview_text(event_kind, *kind, *body, *decrypted != 0);
  message.content_kind = std::move(*kind);
  message.raw_body = std::move(*body);
  return {};
}

Result<LocalMessage> read_cached_row(const sqlite::Statement& row, const Uuid& local_device_id) {
  LocalMessage message;
  auto id = row.uuid(0);
  if (!id) return std::unexpected(id.error());
  auto sender = row.uuid(1);
  if (!sender) return std::unexpected(sender.error());
  auto event_kind = row.text(2);
  if (!event_kind) return std::unexpected(event_kind.error());
  if (auto read = read_stored_body(row, *event_kind, 3, message); !read) {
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
  if (*sequence >= 0) message.server_sequence = static_cast<std::uint64_t>(*sequence);
  return message;
}

// The queue columns that every queued row ends with: creation time, attempt count and last
// error, starting at `column`.
Status read_queue_state(const sqlite::Statement& row, int column, LocalMessage& message) {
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

Result<LocalMessage> read_outbox_row(const sqlite::Statement& row, const Uuid& local_device_id) {
  LocalMessage message;
  auto id = row.uuid(0);
  if (!id) return std::unexpected(id.error());
  auto event_kind = row.text(1);
  if (!event_kind) return std::unexpected(event_kind.error());
  if (auto read = read_stored_body(row, *event_kind, 2, message); !read) {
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
  message.body = message_preview_text("pending", *kind, *body, true);
  message.content_kind = std::move(*kind);
  message.raw_body = std::move(*body);
  return message;
}

// Appends the rows whose ids `seen` does not hold yet; with `remember` their ids join it.
void merge_new_rows(std::vector<LocalMessage>& page, std::vector<LocalMessage> rows,
                    std::set<Uuid>& seen, bool remember) {
  for (LocalMessage& row : rows) {
    if (seen.contains(row.client_event_id)) continue;
    if (remember) seen.insert(row.client_event_id);
    page.push_back(std::move(row));
  }
}

Result<std::int64_t> single_count(sqlite::Connection& connection, std::string_view sql,
                                  const Uuid& conversation_id) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind_all(conversation_id); !bound) {
    return std::unexpected(bound.error());
  }
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::int64_t{0};
  return statement->integer(0);
}

}  // namespace

Result<std::vector<LocalMessage>> load_message_page(const LocalStore& store,
                                                    const Uuid& conversation_id,
                                                    const Uuid& local_device_id,
                                                    std::uint64_t limit) {
  const auto cached_limit = static_cast<std::int64_t>(
      std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max()));
  auto connection = open_store_connection(store);
  if (!connection) return std::unexpected(connection.error());

  const auto cached_row = [&](const sqlite::Statement& row) {
    return read_cached_row(row, local_device_id);
  };
  const auto outbox_row = [&](const sqlite::Statement& row) {
    return read_outbox_row(row, local_device_id);
  };
  const auto queued_row = [&](const sqlite::Statement& row) {
    return read_queued_plaintext_row(row, local_device_id);
  };
  auto page = read_rows(*connection, kNewestCachedEvents, cached_row, conversation_id,
                        cached_limit);
  if (!page) return page;
  auto outbox = read_rows(*connection, kUnsentOutboxRows, outbox_row, conversation_id);
  if (!outbox) return outbox;
  auto plaintexts = read_rows(*connection, kPendingPlaintextRows, queued_row, conversation_id);
  if (!plaintexts) return plaintexts;
  auto uploads = read_rows(*connection, kPendingUploadRows, queued_row, conversation_id);
  if (!uploads) return uploads;

  std::set<Uuid> seen;
  for (const LocalMessage& row : *page) seen.insert(row.client_event_id);
  merge_new_rows(*page, std::move(*outbox), seen, true);
  merge_new_rows(*page, std::move(*plaintexts), seen, true);
  merge_new_rows(*page, std::move(*uploads), seen, false);

  std::vector<LocalMessage> folded = fold_message_edits(std::move(*page));
  order_message_page(folded);
  return folded;
}

Result<std::uint64_t> conversation_message_count(const LocalStore& store,
                                                 const Uuid& conversation_id) {
  auto connection = open_store_connection(store);
  if (!connection) return std::unexpected(connection.error());
  auto cached = single_count(*connection, kCachedEventCount, conversation_id);
  if (!cached) return std::unexpected(cached.error());
  auto queued = single_count(*connection, kQueuedItemCount, conversation_id);
  if (!queued) return std::unexpected(queued.error());
  const std::int64_t total = saturating_add(*cached, *queued);
  if (total < 0) return fail("message count overflow");
  return static_cast<std::uint64_t>(total);
}

}  // namespace zb::store
