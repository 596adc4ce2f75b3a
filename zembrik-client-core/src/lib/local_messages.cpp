/*
 * Writes a message straight into the local event cache, with its plaintext beside it, rather than
 * into a send queue. The append checks the content kind and payload, then in one transaction takes
 * the next number of the local sequence range, caches an event under it and stores the plaintext
 * under the same fresh id. Nothing reserves the number except the cached event itself, so reading
 * it and writing the event must stay together.
 */
#include "zb/store/local_messages.hpp"

#include <chrono>
#include <limits>

#include "queue_checks.hpp"
#include "zb/store/sync_ingest.hpp"

namespace zb::store {
namespace {

// Only sequences from the lower bound up count as local, so ordinary server numbers never raise
// the result. The aggregate yields one row even for an empty range, and its first column tells
// that case (1, 0) from a real maximum.
constexpr std::string_view kHighestLocalSequence =
    "SELECT MAX(server_sequence) IS NULL, COALESCE(MAX(server_sequence), 0)\n"
    "FROM cached_events WHERE server_sequence>=9000000000000000000";

Result<std::int64_t> next_local_sequence(sqlite::Connection& connection) {
  auto statement = connection.prepare(kHighestLocalSequence);
  if (!statement) return std::unexpected(statement.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  auto none = statement->integer(0);
  if (!none) return std::unexpected(none.error());
  if (*none != 0) return kFirstLocalSequence;
  auto highest = statement->integer(1);
  if (!highest) return std::unexpected(highest.error());
  // A message at the largest sequence would share it with the last one, and the cache would
  // drop it silently; the append fails instead.
  if (*highest == std::numeric_limits<std::int64_t>::max()) {
    return fail("local message sequence range is exhausted");
  }
  // With 9000000000000000004 as the highest stored number, the next message gets
  // 9000000000000000005.
  return *highest + 1;
}

// The UTC date-time of a Unix millisecond time.
wire::DateTime utc_date_time(std::int64_t unix_ms) {
  using namespace std::chrono;
  const sys_time<milliseconds> at{milliseconds{unix_ms}};
  // Flooring, unlike truncation, keeps the time of day non-negative before 1970: -1 ms falls on
  // 1969-12-31 at 23:59:59.999, not on 1970-01-01.
  const sys_days day = floor<days>(at);
  const year_month_day date(day);
  const hh_mm_ss<milliseconds> time(at - day);
  return wire::DateTime{static_cast<int>(date.year()),
                        static_cast<int>(static_cast<unsigned>(date.month())),
                        static_cast<int>(static_cast<unsigned>(date.day())),
                        static_cast<int>(time.hours().count()),
                        static_cast<int>(time.minutes().count()),
                        static_cast<int>(time.seconds().count()),
                        static_cast<std::uint32_t>(time.subseconds().count() * 1'000'000),
                        0};
}

}  // namespace

Result<Uuid> append_local_message(const LocalStore& store, const Uuid& conversation_id,
                                  const Uuid& sender_device_id, std::string_view content_kind,
                                  std::span<const std::uint8_t> payload, const Clock& clock,
                                  RandomSource& random) {
  if (auto checked =
          detail::check_label(content_kind, 64, "content kind must contain 1..=64 bytes");
      !checked) {
    return std::unexpected(checked.error());
  }
  if (auto checked = detail::check_payload(payload, detail::kMaxQueuedPayloadBytes,
                                           "plaintext must contain 1..=262144 bytes");
      !checked) {
    return std::unexpected(checked.error());
  }
  auto connection = open_store_connection(store);
  if (!connection) return std::unexpected(connection.error());
  // An immediate transaction takes the write lock before the maximum is read, so two connections
  // cannot both see the same highest sequence and pick the same number.
  return sqlite::in_transaction(
      *connection, sqlite::TransactionKind::immediate, [&]() -> Result<Uuid> {
        auto sequence = next_local_sequence(*connection);
        if (!sequence) return std::unexpected(sequence.error());
        const Uuid client_event_id = Uuid::random(random);
        const CachedEvent event{static_cast<std::uint64_t>(*sequence),
                                conversation_id,
                                sender_device_id,
                                client_event_id,
                                std::string(kLocalMessageEventKind),
                                Bytes(payload.begin(), payload.end()),
                                utc_date_time(clock.now_ms())};
        if (auto cached = ingest_cached_event(*connection, event); !cached) {
          return std::unexpected(cached.error());
        }
        // The message pages join plaintext to events by this id; without this row the event would
        // read as not decrypted and its content kind would fall back to 'text'.
        if (auto stored =
                store_decrypted_message(*connection, client_event_id, content_kind, payload);
            !stored) {
          return std::unexpected(stored.error());
        }
        return client_event_id;
      });
}

}  // namespace zb::store
