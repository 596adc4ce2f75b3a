#pragma once

// The outbox: events encrypted for their recipients' devices, waiting until the server has
// acknowledged them. Sent rows stay for the message page and the status query.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zb/base/base64.hpp"
#include "zb/base/error.hpp"
#include "zb/base/uuid.hpp"
#include "zb/store/crypto_state.hpp"
#include "zb/store/durable_queue.hpp"
#include "zb/store/local_store.hpp"
#include "zb/store/sync_ingest.hpp"

namespace zb::store {

struct OutboxItem {
  Uuid client_event_id;
  Uuid conversation_id;
  std::string event_kind;
  Bytes ciphertext;
  std::uint32_t attempt_count = 0;

  friend bool operator==(const OutboxItem&, const OutboxItem&) = default;
};

struct OutboxStatus {
  QueueState state = QueueState::pending;
  std::uint32_t attempt_count = 0;
  std::optional<std::int64_t> server_sequence;
  std::optional<std::string> last_error;

  friend bool operator==(const OutboxStatus&, const OutboxStatus&) = default;
};

// Queues an event with the sender's own plaintext copy and the encryption state that made it,
// all in one transaction, under the encryption-state lock that `lock` proves is held. An
// existing row with the same id is kept; the plaintext copy and the snapshot are replaced.
Status enqueue_outbox_event(const LocalStore& store, const CryptoStateLock& lock,
                            const Uuid& client_event_id, const Uuid& conversation_id,
                            std::string_view event_kind, std::span<const std::uint8_t> ciphertext,
                            std::string_view content_kind, std::span<const std::uint8_t> plaintext,
                            std::span<const std::uint8_t> encrypted_snapshot, std::int64_t now_ms);

Result<std::vector<OutboxItem>> claim_outbox_batch(const LocalStore& store, std::int64_t now_ms,
                                                   std::uint32_t limit);
Status record_outbox_failure(const LocalStore& store, const Uuid& client_event_id,
                             std::int64_t now_ms, std::string_view error);
Status reschedule_outbox_item(const LocalStore& store, const Uuid& client_event_id,
                              std::int64_t now_ms, std::string_view reason);
// Caches the acknowledged event and marks its row sent, together; "outbox item does not
// exist" when there is no row, and then nothing of the event is kept.
Status mark_outbox_sent(const LocalStore& store, const Uuid& client_event_id,
                        const CachedEvent& acknowledged);
Result<std::optional<OutboxStatus>> outbox_item_status(const LocalStore& store,
                                                       const Uuid& client_event_id);

}  // namespace zb::store
