#pragma once

// The pending plaintext queue: messages the user typed, kept as plaintext until the delivery
// pipeline has encrypted them for every recipient device and promoted them into the outbox.

#include <cstdint>
#include <map>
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

namespace zb::store {

// The event kind of every outbox row that a promotion makes.
inline constexpr std::string_view kPromotedEventKind = "m.olm.v2.outbox";

struct PendingPlaintextItem {
  Uuid client_event_id;
  Uuid conversation_id;
  std::string content_kind;
  Bytes plaintext;
  std::uint32_t attempt_count = 0;
  std::int64_t created_at_ms = 0;

  friend bool operator==(const PendingPlaintextItem&, const PendingPlaintextItem&) = default;
};

// Queues a message and stores the sender's own decrypted copy with it. An existing row with
// the same id is kept; the copy is replaced.
Status enqueue_pending_plaintext(const LocalStore& store, const Uuid& client_event_id,
                                 const Uuid& conversation_id, std::string_view content_kind,
                                 std::span<const std::uint8_t> plaintext, std::int64_t now_ms);

Result<std::vector<PendingPlaintextItem>> claim_pending_plaintexts(const LocalStore& store,
                                                                   std::int64_t now_ms,
                                                                   std::uint32_t limit);
Status record_plaintext_failure(const LocalStore& store, const Uuid& client_event_id,
                                std::int64_t now_ms, std::string_view error);
Status reschedule_pending_plaintext(const LocalStore& store, const Uuid& client_event_id,
                                    std::int64_t now_ms, std::string_view reason);

// Moves a claimed item into the outbox with its ciphertext, saving the encryption state that
// made the ciphertext, in one transaction, under the lock `lock` proves is held. When the row
// is no longer in flight (gone, or its lease was taken back) nothing is written and the call
// succeeds.
Status promote_plaintext_to_outbox(const LocalStore& store, const CryptoStateLock& lock,
                                   const PendingPlaintextItem& item,
                                   std::span<const std::uint8_t> ciphertext,
                                   std::span<const std::uint8_t> encrypted_snapshot);

// The items per conversation, conversations in id order, items in input order.
std::map<Uuid, std::vector<PendingPlaintextItem>> group_records_by_id(
    std::vector<PendingPlaintextItem> items);

}  // namespace zb::store
