/*
 * Queues voice notes and attachments for upload in a SQLite table, keyed by client event id.
 * Enqueueing checks its input and the staged file first, then writes the queue row and the
 * decrypted message in one transaction. Claiming, recording failures and rescheduling go through
 * the queue code this table shares, with read_upload_item turning claimed rows into items. The
 * table holds only the path of the staged file, and the code here never creates or removes the
 * file itself.
 */
#include "zb/store/upload_queue.hpp"

#include <limits>
#include <system_error>

#include "queue_checks.hpp"
#include "queue_engine.hpp"
#include "run_statement.hpp"
#include "statement_on_connection.hpp"
#include "zb/base/utf8.hpp"
#include "zb/store/sync_ingest.hpp"

namespace zb::store {
namespace {

// OR IGNORE skips a row that would break a uniqueness constraint, so the row already there keeps
// its values instead of the call failing. Parameter 9 is used twice: the first attempt is due at
// the creation time itself.
constexpr std::string_view kInsertUpload =
    "INSERT OR IGNORE INTO pending_upload_messages(client_event_id, conversation_id,\n"
    "    content_kind, staged_path, file_name, mime, duration_ms, preview_body, state,\n"
    "    next_attempt_at_ms, created_at_ms) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,'pending',?9,?9)";

constexpr std::string_view kSelectPath =
    "SELECT staged_path FROM pending_upload_messages WHERE client_event_id=?1";

constexpr std::string_view kDeleteUpload =
    "DELETE FROM pending_upload_messages WHERE client_event_id=?1";

// The size is asked only of a regular file, since it has no portable meaning for a directory; a
// directory thus gets the "non-empty file" message, not a system error. The path's status follows
// symbolic links, so a link to a regular file passes.
Status check_staged_file(const std::filesystem::path& path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (error) return std::unexpected(Error(error.message()).wrap("inspect staged upload"));
  const bool regular = std::filesystem::is_regular_file(status);
  const auto size = regular ? std::filesystem::file_size(path, error) : 0;
  if (error) return std::unexpected(Error(error.message()).wrap("inspect staged upload"));
  if (!regular || size == 0) return fail("staged upload must be a non-empty file");
  return {};
}

// The checks run in a fixed order and the first failure is returned, so that order decides which
// message a caller sees when several inputs are bad. Nothing is written here.
Status check_upload(std::string_view content_kind, const std::filesystem::path& staged_path,
                    std::string_view file_name, std::string_view mime,
                    std::optional<std::uint32_t> duration_ms,
                    std::span<const std::uint8_t> preview_body) {
  const bool voice = content_kind == "voice";
  if (!voice && content_kind != "attachment") {
    return fail("pending upload must be a voice note or attachment");
  }
  if (auto staged = check_staged_file(staged_path); !staged) return staged;
  if (auto name = detail::check_label(file_name, 255, "file name must contain 1..=255 bytes");
      !name) {
    return name;
  }
  if (auto type = detail::check_label(mime, 127, "mime type must contain 1..=127 bytes"); !type) {
    return type;
  }
  // Only a voice note needs a duration; for an attachment it may be absent and its value isn't
  // checked.
  if (voice && (!duration_ms || *duration_ms < kMinVoiceNoteMs)) {
    return fail("voice note duration must be at least one second");
  }
  if (auto preview = detail::check_payload(preview_body, detail::kMaxQueuedPayloadBytes,
                                           "upload preview must contain 1..=262144 bytes");
      !preview) {
    return preview;
  }
  // The path is bound as text and read back as text, while a native path can hold arbitrary bytes,
  // so other encodings are turned away before they reach the table.
  if (!is_valid_utf8(staged_path.native())) {
    return std::unexpected(
        Error("path is not valid UTF-8").wrap("staged upload path must be valid Unicode"));
  }
  return {};
}

// Reads by position, so the query that supplies the rows must keep this order, from the id in
// column 0 to the creation time in column 10. The first column that can't be read fails the item.
Result<PendingUploadItem> read_upload_item(const sqlite::Statement& row) {
  PendingUploadItem item;
  auto id = row.uuid(0);
  if (!id) return std::unexpected(id.error());
  auto conversation = row.uuid(1);
  if (!conversation) return std::unexpected(conversation.error());
  auto kind = row.text(2);
  if (!kind) return std::unexpected(kind.error());
  auto path = row.text(3);
  if (!path) return std::unexpected(path.error());
  auto name = row.text(4);
  if (!name) return std::unexpected(name.error());
  auto mime = row.text(5);
  if (!mime) return std::unexpected(mime.error());
  // Column 6 tells whether the duration is missing and column 7 carries the number. Column 7 is
  // read and checked in either case, so it must hold a valid integer even when column 6 says there
  // is no duration.
  auto no_duration = row.integer(6);
  if (!no_duration) return std::unexpected(no_duration.error());
  auto duration = row.integer(7);
  if (!duration) return std::unexpected(duration.error());
  // Checked before the narrowing cast below, where 4294967296 would silently become 0.
  if (*duration < 0 || *duration > std::numeric_limits<std::uint32_t>::max()) {
    return fail("invalid duration at column index 7, expected an unsigned 32-bit number");
  }
  auto preview = row.blob(8);
  if (!preview) return std::unexpected(preview.error());
  auto attempts = detail::attempt_count_column(row, 9);
  if (!attempts) return std::unexpected(attempts.error());
  auto created = row.integer(10);
  if (!created) return std::unexpected(created.error());
  // The values are matched by position, and path, name and mime are all text, so a changed field
  // order could mix them up unnoticed.
  return PendingUploadItem{
      *id,
      *conversation,
      std::move(*kind),
      std::move(*path),
      std::move(*name),
      std::move(*mime),
      *no_duration != 0 ? std::nullopt
                        : std::optional<std::uint32_t>(static_cast<std::uint32_t>(*duration)),
      std::move(*preview),
      *attempts,
      *created};
}

Result<std::optional<std::string>> read_staged_path(sqlite::Connection& connection,
                                                    const Uuid& client_event_id) {
  auto statement = connection.prepare(kSelectPath);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind_all(client_event_id); !bound) {
    return std::unexpected(bound.error());
  }
  return detail::read_first_row(*statement,
                                [](sqlite::Statement& row) { return row.text(0); });
}

}  // namespace

// The input and the staged file are checked before the database is opened, so the write lock isn't
// held during file system calls.
Status enqueue_pending_upload(const LocalStore& store, const Uuid& client_event_id,
                              const Uuid& conversation_id, std::string_view content_kind,
                              const std::filesystem::path& staged_path,
                              std::string_view file_name, std::string_view mime,
                              std::optional<std::uint32_t> duration_ms,
                              std::span<const std::uint8_t> preview_body, std::int64_t now_ms) {
  if (auto checked =
          check_upload(content_kind, staged_path, file_name, mime, duration_ms, preview_body);
      !checked) {
    return checked;
  }
  auto connection = open_store_connection(store);
  if (!connection) return std::unexpected(connection.error());
  return sqlite::in_transaction(*connection, sqlite::TransactionKind::immediate, [&]() -> Status {
    // The creation time is worked out inside the immediate transaction, so no other connection can
    // write to the queue between this step and the insert.
    auto created = next_queue_created_at(*connection, conversation_id, now_ms);
    if (!created) return std::unexpected(created.error());
    auto insert = connection->prepare(kInsertUpload);
    if (!insert) return std::unexpected(insert.error());
    if (auto bound = insert->bind_all(client_event_id, conversation_id, content_kind,
                                      std::string_view(staged_path.native()), file_name, mime);
        !bound) {
      return bound;
    }
    // bind_all has filled parameters 1 to 6. The duration is bound separately because it may be
    // NULL, and 8 and 9 follow one by one.
    if (auto bound = duration_ms ? insert->bind(7, std::int64_t{*duration_ms}) : insert->bind_null(7);
        !bound) {
      return bound;
    }
    if (auto bound = insert->bind(8, preview_body); !bound) return bound;
    if (auto bound = insert->bind(9, *created); !bound) return bound;
    // Success here also covers a row that OR IGNORE skipped, so queueing the same event again
    // still goes on to store the message.
    if (auto inserted = insert->run(); !inserted) return inserted;
    return store_decrypted_message(*connection, client_event_id, content_kind, preview_body);
  });
}

Result<std::vector<PendingUploadItem>> claim_pending_uploads(const LocalStore& store,
                                                             std::int64_t now_ms,
                                                             std::uint32_t limit) {
  return detail::claim_queue_batch<PendingUploadItem>(store, detail::kUploadQueue, now_ms, limit,
                                                      read_upload_item);
}

Status record_upload_failure(const LocalStore& store, const Uuid& client_event_id,
                             std::int64_t now_ms, std::string_view error) {
  return detail::record_queue_failure(store, detail::kUploadQueue, client_event_id, now_ms, error);
}

Status reschedule_pending_upload(const LocalStore& store, const Uuid& client_event_id,
                                 std::int64_t now_ms, std::string_view reason) {
  return reschedule_queue_item(store, kPendingUploadTable, client_event_id, now_ms, reason);
}

// The path is read before the row is deleted, because the row is what holds it, and both steps
// share one transaction so that the path returned belongs to the row removed. The staged file
// stays on disk, and the caller gets its path. For an unknown id the result is an empty optional,
// not an error.
Result<std::optional<std::string>> delete_pending_upload(const LocalStore& store,
                                                         const Uuid& client_event_id) {
  auto connection = open_store_connection(store);
  if (!connection) return std::unexpected(connection.error());
  return sqlite::in_transaction(
      *connection, sqlite::TransactionKind::immediate,
      [&]() -> Result<std::optional<std::string>> {
        auto path = read_staged_path(*connection, client_event_id);
        if (!path) return path;
        if (auto deleted = detail::run_statement(*connection, kDeleteUpload, client_event_id);
            !deleted) {
          return std::unexpected(deleted.error());
        }
        return path;
      });
}

// A plain lookup that leaves the row in the queue and needs no write transaction; an empty
// optional means that no upload is queued under this id.
Result<std::optional<std::string>> pending_upload_path(const LocalStore& store,
                                                       const Uuid& client_event_id) {
  auto connection = open_store_connection(store);
  if (!connection) return std::unexpected(connection.error());
  return read_staged_path(*connection, client_event_id);
}

}  // namespace zb::store
