#include <algorithm>
#include <limits>

#include "statement_on_connection.hpp"
#include "zb/store/conversations.hpp"
#include "zb/store/message_preview.hpp"

namespace zb::store {
namespace {

// Every queued item of every conversation, then the newest one per conversation (creation
// times are strictly increasing within a conversation, so the window picks exactly one),
// joined to each conversation with its summary. Presence flags stand beside the columns that
// may be NULL, so that the strict readers never meet a NULL body.
constexpr std::string_view kConversationList =
    "WITH pending AS (\n"
    "    SELECT o.client_event_id, o.conversation_id, o.event_kind,\n"
    "        COALESCE(d.plaintext,o.ciphertext) AS body,\n"
    "        d.client_event_id IS NOT NULL AS decrypted,\n"
    "        COALESCE(d.content_kind,'text') AS content_kind, o.created_at_ms\n"
    "    FROM outbox o\n"
    "    LEFT JOIN decrypted_messages d ON d.client_event_id=o.client_event_id\n"
    "    WHERE o.state!='sent'\n"
    "    UNION ALL\n"
    "    SELECT client_event_id, conversation_id, 'pending', plaintext, 1, content_kind,\n"
    "        created_at_ms\n"
    "    FROM pending_plaintext_messages\n"
    "    UNION ALL\n"
    "    SELECT u.client_event_id, u.conversation_id, 'pending', u.preview_body, 1,\n"
    "        u.content_kind, u.created_at_ms\n"
    "    FROM pending_upload_messages u\n"
    "    WHERE NOT EXISTS(SELECT 1 FROM outbox o WHERE o.client_event_id=u.client_event_id)\n"
    "),\n"
    "newest AS (\n"
    "    SELECT candidate.*, ROW_NUMBER() OVER (PARTITION BY candidate.conversation_id\n"
    "        ORDER BY candidate.created_at_ms DESC) AS position\n"
    "    FROM pending candidate\n"
    ")\n"
    "SELECT c.conversation_id, c.title, COALESCE(s.latest_sequence, 0),\n"
    "    COALESCE(p.created_at_ms, s.latest_created_at_ms, c.created_at_ms),\n"
    "    COALESCE(s.unread_count, 0),\n"
    "    p.event_kind IS NOT NULL AND p.body IS NOT NULL, COALESCE(p.event_kind, ''),\n"
    "    COALESCE(p.body, x''), COALESCE(p.decrypted,0), COALESCE(p.content_kind,'text'),\n"
    "    s.latest_event_kind IS NOT NULL AND s.latest_body IS NOT NULL,\n"
    "    COALESCE(s.latest_event_kind, ''), COALESCE(s.latest_body, x''),\n"
    "    COALESCE(s.latest_decrypted, 0), COALESCE(s.latest_content_kind, 'text'),\n"
    "    COALESCE((SELECT e.sender_device_id = a.device_id FROM cached_events e, local_account a\n"
    "        WHERE e.server_sequence = s.latest_sequence), 0),\n"
    "    COALESCE(s.latest_decrypted, 0) = 0 AND EXISTS(SELECT 1 FROM failed_decryptions f\n"
    "        WHERE f.client_event_id = s.latest_client_event_id)\n"
    "FROM local_conversations c\n"
    "LEFT JOIN conversation_summary_projection s ON s.conversation_id=c.conversation_id\n"
    "LEFT JOIN newest p ON p.conversation_id=c.conversation_id AND p.position=1\n"
    "ORDER BY COALESCE(p.created_at_ms,s.latest_created_at_ms,c.created_at_ms) DESC,\n"
    "    COALESCE(s.latest_sequence,0) DESC\n"
    "LIMIT ?1";

// The preview of the item whose five columns start at `column` (presence, event kind, body,
// decrypted flag, content kind) and that this device sent when `own`; absent when the item is
// not there.
Result<std::optional<std::string>> item_preview(const sqlite::Statement& row, int column,
                                                bool own) {
  auto present = row.integer(column);
  if (!present) return std::unexpected(present.error());
  auto event_kind = row.text(column + 1);
  if (!event_kind) return std::unexpected(event_kind.error());
  auto body = row.blob(column + 2);
  if (!body) return std::unexpected(body.error());
  auto decrypted = row.integer(column + 3);
  if (!decrypted) return std::unexpected(decrypted.error());
  auto content_kind = row.text(column + 4);
  if (!content_kind) return std::unexpected(content_kind.error());
  if (*present == 0) return std::optional<std::string>();
  return std::optional<std::string>(
      message_preview_text(*event_kind, *content_kind, *body, *decrypted != 0, own));
}

Result<ConversationSummary> read_summary(const sqlite::Statement& row) {
  auto id_text = row.text(0);
  if (!id_text) return std::unexpected(id_text.error());
  auto id = Uuid::parse(*id_text);
  if (!id) return fail("invalid local conversation id");
  auto title = row.text(1);
  if (!title) return std::unexpected(title.error());
  auto sequence = row.integer(2);
  if (!sequence) return std::unexpected(sequence.error());
  auto activity = row.integer(3);
  if (!activity) return std::unexpected(activity.error());
  auto unread = row.integer(4);
  if (!unread) return std::unexpected(unread.error());
  // Queued items are this device's own.
  auto queued = item_preview(row, 5, true);
  if (!queued) return std::unexpected(queued.error());
  auto latest_own = row.integer(15);
  if (!latest_own) return std::unexpected(latest_own.error());
  auto latest = item_preview(row, 10, *latest_own != 0);
  if (!latest) return std::unexpected(latest.error());
  // A received message that no key opened says so, as its bubble does.
  auto latest_failed = row.integer(16);
  if (!latest_failed) return std::unexpected(latest_failed.error());
  if (*latest && *latest_failed != 0) *latest = std::string(kUndecryptableMessage);

  ConversationSummary summary;
  summary.conversation_id = *id;
  summary.title = std::move(*title);
  summary.preview = queued->value_or(latest->value_or(std::string(kEmptyConversationPreview)));
  summary.latest_sequence = static_cast<std::uint64_t>(std::max<std::int64_t>(*sequence, 0));
  summary.last_activity_ms = *activity;
  constexpr std::int64_t kMaxUnread = std::numeric_limits<std::uint32_t>::max();
  // A negative count, which the schema rules out, reads as the largest one.
  summary.unread_count =
      static_cast<std::uint32_t>(*unread < 0 ? kMaxUnread : std::min(*unread, kMaxUnread));
  return summary;
}

}  // namespace

Result<std::vector<ConversationSummary>> list_conversations(const LocalStore& store,
                                                            std::uint32_t limit) {
  const std::uint32_t clamped = std::clamp<std::uint32_t>(limit, 1, kMaxConversationListLimit);
  auto op = detail::prepare_on_own_connection(store, kConversationList);
  if (!op) return std::unexpected(op.error());
  if (auto bound = op->statement.bind_all(std::int64_t{clamped}); !bound) {
    return std::unexpected(bound.error());
  }
  std::vector<ConversationSummary> summaries;
  for (;;) {
    auto row = op->statement.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return summaries;
    auto summary = read_summary(op->statement);
    if (!summary) return std::unexpected(summary.error());
    summaries.push_back(std::move(*summary));
  }
}

}  // namespace zb::store
