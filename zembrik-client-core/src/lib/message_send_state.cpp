#include "queue_engine.hpp"
#include "statement_on_connection.hpp"
#include "zb/store/durable_queue.hpp"

namespace zb::store {
namespace {

// The outbox row first: a message whose upload row outlived its hand-over is already there.
// The lease is read only while a pass holds the row.
constexpr std::string_view kSelectSendState =
    "SELECT 0, state = 'sent', attempt_count, last_error,\n"
    "    CASE WHEN state = 'in_flight' THEN lease_until_ms END\n"
    "    FROM outbox WHERE client_event_id = ?1\n"
    "UNION ALL SELECT 1, 0, attempt_count, last_error,\n"
    "    CASE WHEN state = 'in_flight' THEN lease_until_ms END\n"
    "    FROM pending_plaintext_messages WHERE client_event_id = ?1\n"
    "UNION ALL SELECT 2, 0, attempt_count, last_error,\n"
    "    CASE WHEN state = 'in_flight' THEN lease_until_ms END\n"
    "    FROM pending_upload_messages WHERE client_event_id = ?1\n"
"ORDER BY 1 LIMIT 1";

constexpr std::string_view kTables[] = {kOutboxTable, kPendingPlaintextTable, kPendingUploadTable};

Result<MessageSendState> read_send_state(const sqlite::Statement& row) {
  auto table = row.integer(0);
  if (!table) return std::unexpected(table.error());
  auto sent = row.integer(1);
  if (!sent) return std::unexpected(sent.error());
  auto attempts = detail::attempt_count_column(row, 2);
  if (!attempts) return std::unexpected(attempts.error());
  auto last_error = row.optional_text(3);
  if (!last_error) return std::unexpected(last_error.error());
  auto lease = row.optional_integer(4);
  if (!lease) return std::unexpected(lease.error());
  return MessageSendState{kTables[*table], *sent != 0, *attempts, std::move(*last_error), *lease};
}

}  // namespace

Result<std::optional<MessageSendState>> message_send_state(const LocalStore& store,
                                                           const Uuid& client_event_id) {
  auto op = detail::prepare_on_own_connection(store, kSelectSendState);
  if (!op) return std::unexpected(op.error());
  if (auto bound = op->statement.bind_all(client_event_id); !bound) {
    return std::unexpected(bound.error());
  }
  return detail::read_first_row(op->statement, read_send_state);
}

}  // namespace zb::store
