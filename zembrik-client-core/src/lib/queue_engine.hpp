#pragma once

// The one engine behind the three durable queues. A queue is named by one of three fixed
// table descriptors; the statements are built from the descriptor's constant texts only,
// never from a caller's text.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zb/store/durable_queue.hpp"
#include "zb/store/local_store.hpp"

namespace zb::store::detail {

struct QueueTable {
  std::string_view name;
  // The index of the pending rows in claim order.
  std::string_view claim_order_index;
  // The columns a claim reads into its item, in the item reader's order.
  std::string_view item_columns;
  // The condition under which a ready row `q` of this table waits for an earlier row of its
  // conversation (?1 the claim's time); empty for a queue whose rows go out in any order.
  std::string held_back;
};

// Call signalling keeps no order with the messages: an offer or a hang-up never waits behind
// a text, nor holds one back. Its own plaintext copy names its content kind.
inline constexpr std::string_view kCallSignalOfQ =
    "EXISTS(SELECT 1 FROM decrypted_messages d WHERE d.client_event_id = q.client_event_id\n"
    "    AND substr(d.content_kind, 1, 5) = 'call_')";

// A row `h` ahead of the row `q` in its conversation that still holds the line: one refused
// three times (?4) no longer holds the rows behind it, which go out while it keeps its
// retries and back-off.
inline constexpr std::string_view kEarlierInConversation =
    "h.conversation_id = q.conversation_id\n"
    "    AND (h.created_at_ms, h.client_event_id) < (q.created_at_ms, q.client_event_id)\n"
    "    AND h.attempt_count < ?4\n"
    "    AND NOT EXISTS(SELECT 1 FROM decrypted_messages d WHERE d.client_event_id ="
    " h.client_event_id\n"
    "        AND substr(d.content_kind, 1, 5) = 'call_')";

extern const QueueTable kOutboxQueue;
extern const QueueTable kPlaintextQueue;
extern const QueueTable kUploadQueue;

// The descriptor of a table given by its name; "unsupported durable queue table" otherwise.
Result<const QueueTable*> find_queue_table(std::string_view name);

// An attempt count column: an integer from 0 to 4,294,967,295.
Result<std::uint32_t> attempt_count_column(const sqlite::Statement& row, int column);

// `next_queue_created_at` for a message that may already have a row in another queue (an
// upload that becomes its outbox event): that row is the message itself and does not push the
// new row later, so the event is due as soon as the message was.
Result<std::int64_t> next_created_at_of_message(sqlite::Connection& connection,
                                                const Uuid& conversation_id,
                                                const Uuid& client_event_id, std::int64_t now_ms);

// Gives expired leases back, selects up to `limit` (clamped to 1..=64) ready rows in creation
// order and leases them, all in one immediate transaction; `read` makes an item of each
// leased row read with the descriptor's columns.
// The selection of a claim's ready rows: ?1 the claim's time, ?2 the clamped limit, ?3 the
// attempt limit and, with an order rule, ?4 the attempts after which a row holds none back.
std::string ready_rows_selection(const QueueTable& table);

Result<std::vector<std::string>> lease_ready_rows(sqlite::Connection& connection,
                                                  const QueueTable& table, std::int64_t now_ms,
                                                  std::uint32_t limit);
Result<sqlite::Statement> prepare_item_read(sqlite::Connection& connection,
                                            const QueueTable& table);

template <class Item, class Read>
Result<std::vector<Item>> claim_queue_batch(const LocalStore& store, const QueueTable& table,
                                            std::int64_t now_ms, std::uint32_t limit,
                                            Read&& read) {
  auto connection = open_store_connection(store);
  if (!connection) return std::unexpected(connection.error());
  return sqlite::in_transaction(
      *connection, sqlite::TransactionKind::immediate, [&]() -> Result<std::vector<Item>> {
        auto ids = lease_ready_rows(*connection, table, now_ms, limit);
        if (!ids) return std::unexpected(ids.error());
        std::vector<Item> items;
        for (const std::string& id : *ids) {
          auto statement = prepare_item_read(*connection, table);
          if (!statement) return std::unexpected(statement.error());
          if (auto bound = statement->bind(1, std::string_view(id)); !bound) {
            return std::unexpected(bound.error());
          }
          auto row = statement->step();
          if (!row) return std::unexpected(row.error());
          if (!*row) return fail("query returned no rows");
          auto item = read(*statement);
          if (!item) return std::unexpected(item.error());
          items.push_back(std::move(*item));
        }
        return items;
      });
}

// Counts a failed attempt: the row returns to pending after the back-off delay with the
// sanitised error. An unknown id fails with "query returned no rows"; a sent row stays sent.
Status record_queue_failure(const LocalStore& store, const QueueTable& table,
                            const Uuid& client_event_id, std::int64_t now_ms,
                            std::string_view error);

Status reschedule_in(const LocalStore& store, const QueueTable& table,
                     const Uuid& client_event_id, std::int64_t now_ms, std::string_view reason);

}  // namespace zb::store::detail
