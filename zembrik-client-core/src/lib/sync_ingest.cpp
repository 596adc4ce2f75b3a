#include "zb/store/sync_ingest.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <limits>

#include "run_statement.hpp"

namespace zb::store {
namespace {

using detail::run_statement;

constexpr std::string_view kEnsureConversation =
    "INSERT OR IGNORE INTO local_conversations(conversation_id, kind, title, created_at_ms,\n"
    "    last_sequence) VALUES (?1, 'direct', ?2, ?3, ?4)";

constexpr std::string_view kCacheEvent =
    "INSERT OR IGNORE INTO cached_events (server_sequence, conversation_id, sender_device_id,\n"
    "    client_event_id, event_kind, ciphertext, created_at)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) RETURNING server_sequence";

// The new row takes the event; an existing one counts it and takes it as its latest event
// when its sequence is at least the stored one (every right-hand side sees the old row).
constexpr std::string_view kUpsertSummary =
    "INSERT INTO conversation_summary_projection(conversation_id, latest_sequence,\n"
    "    latest_created_at_ms, latest_client_event_id, latest_event_kind, latest_body,\n"
    "    latest_decrypted, latest_content_kind, unread_count, cached_event_count)\n"
    "SELECT ?1, ?2, ?3, ?4, ?5, COALESCE(d.plaintext, ?6),\n"
    "    CASE WHEN d.client_event_id IS NULL THEN 0 ELSE 1 END, COALESCE(d.content_kind, 'text'),\n"
    "    CASE WHEN ?7 != COALESCE((SELECT device_id FROM local_account WHERE singleton = 1), '')\n"
    "          AND ?2 > COALESCE((SELECT last_read_sequence FROM conversation_read_state\n"
    "                             WHERE conversation_id = ?1), 0)\n"
    "         THEN 1 ELSE 0 END,\n"
    "    1\n"
    "FROM (SELECT 1) LEFT JOIN decrypted_messages d ON d.client_event_id = ?4\n"
    "WHERE 1\n"
    "ON CONFLICT(conversation_id) DO UPDATE SET\n"
    "    cached_event_count = cached_event_count + 1,\n"
    "    unread_count = unread_count + excluded.unread_count,\n"
    "    latest_created_at_ms = CASE WHEN excluded.latest_sequence >= latest_sequence\n"
    "        THEN excluded.latest_created_at_ms ELSE latest_created_at_ms END,\n"
    "    latest_client_event_id = CASE WHEN excluded.latest_sequence >= latest_sequence\n"
    "        THEN excluded.latest_client_event_id ELSE latest_client_event_id END,\n"
    "    latest_event_kind = CASE WHEN excluded.latest_sequence >= latest_sequence\n"
    "        THEN excluded.latest_event_kind ELSE latest_event_kind END,\n"
    "    latest_body = CASE WHEN excluded.latest_sequence >= latest_sequence\n"
    "        THEN excluded.latest_body ELSE latest_body END,\n"
    "    latest_decrypted = CASE WHEN excluded.latest_sequence >= latest_sequence\n"
    "        THEN excluded.latest_decrypted ELSE latest_decrypted END,\n"
    "    latest_content_kind = CASE WHEN excluded.latest_sequence >= latest_sequence\n"
    "        THEN excluded.latest_content_kind ELSE latest_content_kind END,\n"
    "    latest_sequence = MAX(latest_sequence, excluded.latest_sequence)";

constexpr std::string_view kRaiseConversation =
    "UPDATE local_conversations SET last_sequence = MAX(last_sequence, ?2),\n"
    "    peer_device_id = COALESCE(peer_device_id,\n"
    "        CASE WHEN kind = 'direct'\n"
    "              AND ?3 != (SELECT device_id FROM local_account WHERE singleton = 1)\n"
    "              AND ?3 NOT IN (SELECT device_id FROM local_account_devices)\n"
    "             THEN ?3 END)\n"
    "WHERE conversation_id = ?1";

constexpr std::string_view kPreviousKind =
    "SELECT content_kind FROM decrypted_messages WHERE client_event_id=?1";

constexpr std::string_view kStoreDecrypted =
    "INSERT OR REPLACE INTO decrypted_messages(client_event_id, content_kind, plaintext)\n"
    "VALUES(?1,?2,?3)";

constexpr std::string_view kCorrectUnread =
    "UPDATE conversation_summary_projection SET unread_count=MAX(0,unread_count + ?2)\n"
    "WHERE conversation_id = (\n"
    "    SELECT e.conversation_id FROM cached_events e\n"
    "    WHERE e.client_event_id=?1\n"
    "      AND e.sender_device_id != COALESCE(\n"
    "          (SELECT device_id FROM local_account WHERE singleton=1),'')\n"
    "      AND e.server_sequence > COALESCE(\n"
    "          (SELECT last_read_sequence FROM conversation_read_state\n"
    "           WHERE conversation_id=e.conversation_id),0))";

constexpr std::string_view kSetLatestBody =
    "UPDATE conversation_summary_projection\n"
    "SET latest_body=?2,latest_decrypted=1,latest_content_kind=?3\n"
    "WHERE latest_client_event_id=?1";

constexpr std::array<std::string_view, 5> kKindsNeverUnread = {
    "edit", "delete", "call_answer", "call_reject", "call_hangup"};

std::string conversation_title(const Uuid& conversation_id) {
  return "Чат " + conversation_id.to_string().substr(0, 8);
}

// Whether the insert of the event added a row: its RETURNING clause yields one row then.
Result<bool> cache_event(sqlite::Connection& connection, const CachedEvent& event,
                         std::int64_t sequence) {
  auto statement = connection.prepare(kCacheEvent);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind_all(sequence, event.conversation_id, event.sender_device_id,
                                       event.client_event_id, std::string_view(event.event_kind),
                                       std::span<const std::uint8_t>(event.ciphertext),
                                       std::string_view(format_cached_event_time(event.created_at)));
      !bound) {
    return std::unexpected(bound.error());
  }
  auto inserted = statement->step();
  if (!inserted) return inserted;
  if (auto rest = statement->run(); !rest) return std::unexpected(rest.error());
  return *inserted;
}

std::chrono::sys_seconds utc_seconds(const wire::DateTime& t) {
  using namespace std::chrono;
  const sys_days day = sys_days(year{t.year} / t.month / t.day);
  return day + hours{t.hour} + minutes{t.minute} + seconds{t.second} - minutes{t.offset_minutes};
}

}  // namespace

bool cached_event_time_in_range(const wire::DateTime& created_at) {
  using namespace std::chrono;
  const int utc_year = static_cast<int>(year_month_day(floor<days>(utc_seconds(created_at))).year());
  return utc_year >= 0 && utc_year <= 9999;
}

std::string format_cached_event_time(const wire::DateTime& t) {
  using namespace std::chrono;
  const sys_seconds utc = utc_seconds(t);
  const sys_days utc_day = floor<days>(utc);
  const year_month_day date(utc_day);
  const hh_mm_ss<seconds> time(utc - utc_day);

  std::string fraction;
  if (t.nanosecond % 1'000'000 == 0 && t.nanosecond != 0) {
    fraction = fmt::format(".{:03}", t.nanosecond / 1'000'000);
  } else if (t.nanosecond % 1'000 == 0 && t.nanosecond != 0) {
    fraction = fmt::format(".{:06}", t.nanosecond / 1'000);
  } else if (t.nanosecond != 0) {
    fraction = fmt::format(".{:09}", t.nanosecond);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count(),
                     fraction);
}

bool counts_toward_unread(std::string_view content_kind) {
  for (const auto kind : kKindsNeverUnread) {
    if (content_kind == kind) return false;
  }
  return true;
}

Status ingest_cached_event(sqlite::Connection& connection, const CachedEvent& event) {
  if (event.server_sequence >
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return fail("server sequence is beyond the signed 64-bit range");
  }
  if (!cached_event_time_in_range(event.created_at)) {
    return fail("event time lies outside the years 0000 to 9999");
  }
  const auto sequence = static_cast<std::int64_t>(event.server_sequence);
  const std::int64_t created_ms = event.created_at.unix_ms();

  if (auto made = run_statement(connection, kEnsureConversation, event.conversation_id,
                                std::string_view(conversation_title(event.conversation_id)),
                                created_ms, sequence);
      !made) {
    return made;
  }
  auto inserted = cache_event(connection, event, sequence);
  if (!inserted) return std::unexpected(inserted.error());
  if (*inserted) {
    if (auto summary = run_statement(connection, kUpsertSummary, event.conversation_id, sequence,
                                     created_ms, event.client_event_id,
                                     std::string_view(event.event_kind),
                                     std::span<const std::uint8_t>(event.ciphertext),
                                     event.sender_device_id);
        !summary) {
      return summary;
    }
  }
  return run_statement(connection, kRaiseConversation, event.conversation_id, sequence,
                       event.sender_device_id);
}

Status apply_sync_page(const LocalStore& store, std::span<const CachedEvent> events,
                       std::string_view next_cursor) {
  if (next_cursor.empty() || next_cursor.size() > kMaxSyncCursorBytes) {
    return fail("v2 sync cursor has invalid length");
  }
  auto connection = open_store_connection(store);
  if (!connection) return std::unexpected(connection.error());
  return sqlite::in_transaction(*connection, sqlite::TransactionKind::immediate, [&]() -> Status {
    for (const CachedEvent& event : events) {
      if (auto cached = ingest_cached_event(*connection, event); !cached) return cached;
    }
    return {};
  });
}

Status store_decrypted_message(sqlite::Connection& connection, const Uuid& client_event_id,
                               std::string_view content_kind,
                               std::span<const std::uint8_t> plaintext) {
  auto previous = connection.prepare(kPreviousKind);
  if (!previous) return std::unexpected(previous.error());
  if (auto bound = previous->bind_all(client_event_id); !bound) return bound;
  auto found = previous->step();
  if (!found) return std::unexpected(found.error());
  // A message without a stored kind was counted as a text message when it was cached.
  int previously_counted = 1;
  if (*found) {
    auto kind = previous->text(0);
    if (!kind) return std::unexpected(kind.error());
    previously_counted = counts_toward_unread(*kind) ? 1 : 0;
  }

  if (auto stored =
          run_statement(connection, kStoreDecrypted, client_event_id, content_kind, plaintext);
      !stored) {
    return stored;
  }
  const std::int64_t correction = (counts_toward_unread(content_kind) ? 1 : 0) - previously_counted;
  if (correction != 0) {
    if (auto corrected = run_statement(connection, kCorrectUnread, client_event_id, correction);
        !corrected) {
      return corrected;
    }
  }
  return run_statement(connection, kSetLatestBody, client_event_id, plaintext, content_kind);
}

}  // namespace zb::store
