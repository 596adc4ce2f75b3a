/*
 * Keeps one transcript text per client event id in the local store. Loading gives an empty
 * optional or the stored text, and both functions return the first failure of preparing or binding
 * instead of going on.
 */
#include "zb/store/voice_transcripts.hpp"

#include "statement_on_connection.hpp"

namespace zb::store {
namespace {

constexpr std::string_view kSelectTranscript =
    "SELECT transcript FROM voice_transcripts WHERE client_event_id = ?1";

// ON CONFLICT needs a unique constraint on client_event_id. The overwrite does not compare times,
// so a save with an older updated_at_ms still replaces the newer transcript.
constexpr std::string_view kUpsertTranscript =
    "INSERT INTO voice_transcripts(client_event_id, transcript, updated_at_ms)\n"
    "                 VALUES (?1, ?2, ?3)\n"
    "                 ON CONFLICT(client_event_id) DO UPDATE SET\n"
    "                    transcript = excluded.transcript,\n"
    "                    updated_at_ms = excluded.updated_at_ms";

}  // namespace

Result<std::optional<std::string>> load_voice_transcript(const LocalStore& store,
                                                         const Uuid& client_event_id) {
  auto op = detail::prepare_on_own_connection(store, kSelectTranscript);
  if (!op) return std::unexpected(op.error());
  // Arguments bind by position, so the id here is ?1; the save binds id, transcript and time as ?1
  // to ?3.
  if (auto bound = op->statement.bind_all(client_event_id); !bound) {
    return std::unexpected(bound.error());
  }
  return detail::read_first_row(op->statement, [](sqlite::Statement& row) { return row.text(0); });
}

Status save_voice_transcript(const LocalStore& store, const Uuid& client_event_id,
                             std::string_view transcript, std::int64_t updated_at_ms) {
  auto op = detail::prepare_on_own_connection(store, kUpsertTranscript);
  if (!op) return std::unexpected(op.error());
  if (auto bound = op->statement.bind_all(client_event_id, transcript, updated_at_ms); !bound) {
    return bound;
  }
  return op->statement.run();
}

}  // namespace zb::store
