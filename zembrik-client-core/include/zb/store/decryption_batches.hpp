#pragma once

// The decryption stage of the sync loop: the cached events still without plaintext, and the
// batch of their plaintexts stored together with the encryption state that produced them.

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zb/base/base64.hpp"
#include "zb/base/error.hpp"
#include "zb/base/uuid.hpp"
#include "zb/store/crypto_state.hpp"
#include "zb/store/local_store.hpp"

namespace zb::store {

struct UndecryptedEvent {
  Uuid client_event_id;
  Uuid conversation_id;
  Uuid sender_device_id;
  std::string event_kind;
  Bytes ciphertext;

  friend bool operator==(const UndecryptedEvent&, const UndecryptedEvent&) = default;
};

struct DecryptedMessage {
  Uuid client_event_id;
  std::string content_kind;
  Bytes plaintext;  // never empty

  friend bool operator==(const DecryptedMessage&, const DecryptedMessage&) = default;
};

// The cached events of `event_kind` without a decrypted row, in ascending sequence.
Result<std::vector<UndecryptedEvent>> list_undecrypted_events(const LocalStore& store,
                                                              std::string_view event_kind);

// An event that a pass found no key to open (an altered ciphertext, a session that is gone).
// It stays cached without plaintext, is shown as failed, and is left out of later passes until
// a message from the same sender opens, which may have brought the key it needs.
struct FailedDecryption {
  Uuid client_event_id;
  Uuid sender_device_id;
  std::string error;  // the failure's outermost phrase
  std::int64_t failed_at_ms = 0;
};

// The table of received events that no key opened, created with the store beside its fixed
// layout.
extern const std::string_view kFailedDecryptionSchema;

Status record_failed_decryptions(const LocalStore& store,
                                 std::span<const FailedDecryption> failures);
// The events that passes leave out.
Result<std::set<Uuid>> list_failed_decryptions(const LocalStore& store);
// The failed events of these senders are tried again by the next pass; they still show as
// failed until one opens.
Status retry_failed_decryptions_from(const LocalStore& store, std::span<const Uuid> senders);

// Stores every message of the batch and the new encryption snapshot in one immediate
// transaction, under the encryption-state lock that `lock` proves is held: all of it or
// nothing. An empty batch, an empty snapshot or an empty plaintext is refused first. Messages
// whose events the notification cursor has already passed are held for a late notification.
Status save_decryption_batch(const LocalStore& store, const CryptoStateLock& lock,
                             std::span<const DecryptedMessage> messages,
                             std::span<const std::uint8_t> encrypted_snapshot);

}  // namespace zb::store
