#include "zb/delivery/plaintext_encryption.hpp"

#include <set>
#include <utility>

#include "outbox_payload.hpp"
#include "state_key.hpp"
#include "zb/delivery/delivery_roster.hpp"
#include "zb/delivery/peer_trust.hpp"
#include "zb/delivery/transport_failure.hpp"
#include "zb/store/crypto_state.hpp"
#include "zb/store/local_store.hpp"
#include "zb/store/plaintext_queue.hpp"

namespace zb::delivery {
namespace {

// Encrypts a row for its roster (as many devices as a fan-out takes) and promotes it, holding
// the encryption-state lock from the load to the promotion's transaction. Also a row that
// another run promoted meanwhile counts.
Status encrypt_and_promote(const store::LocalStore& store, const net::ApiClient& client,
                           const VerifiedDeliveryRoster& roster,
                           const store::PendingPlaintextItem& item, RandomSource& random) {
  if (auto count = detail::check_recipient_count(roster, kMaxFanOutRecipients); !count) {
    return count;
  }
  auto key = detail::state_key_of(client);
  if (!key) return std::unexpected(std::move(key.error()));
  auto guard = store::load_crypto_state(store, *key);
  if (!guard) return std::unexpected(std::move(guard.error()));
  const OutgoingContent content{item.conversation_id, item.client_event_id, item.content_kind,
                                item.plaintext, item.created_at_ms};
  auto payload = detail::encrypt_outbox_payload(guard->state(), roster, content, random);
  if (!payload) return std::unexpected(std::move(payload.error()));
  auto snapshot = guard->encode();
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  const std::span payload_bytes(reinterpret_cast<const std::uint8_t*>(payload->data()),
                                payload->size());
  return store::promote_plaintext_to_outbox(store, guard->lock(), item, payload_bytes, *snapshot);
}

// One row: its roster is fetched afresh (outside the lock), then it is encrypted.
boost::asio::awaitable<Status> promote_row(const store::LocalStore& store,
                                           const net::ApiClient& client,
                                           const store::PendingPlaintextItem& item,
                                           RandomSource& random) {
  auto roster = co_await fetch_roster_to_encrypt_for(client, item.conversation_id);
  if (!roster) co_return std::unexpected(std::move(roster.error()));
  co_return encrypt_and_promote(store, client, *roster, item, random);
}

// Hands a failed row back: without penalty when the network was away, else with an attempt.
Status hand_back(const store::LocalStore& store, const store::PendingPlaintextItem& item,
                 std::int64_t now_ms, const Error& failure) {
  if (is_offline_error(failure)) {
    return store::reschedule_pending_plaintext(store, item.client_event_id, now_ms,
                                               kOfflineReason);
  }
  return store::record_plaintext_failure(store, item.client_event_id, now_ms,
                                         failure.outermost_phrase());
}

}  // namespace

boost::asio::awaitable<Result<std::uint64_t>> encrypt_pending_plaintext(
    const net::ApiClient& client, std::int64_t now_ms, std::uint32_t batch_size,
    RandomSource& random) {
  const store::LocalStore store{client.db_path};
  // One connection for the whole run; without it each operation opens its own (and reports
  // why it cannot).
  const auto kept = store::KeptConnection::open(store);
  auto claimed = store::claim_pending_plaintexts(store, now_ms, batch_size);
  if (!claimed) co_return std::unexpected(std::move(claimed.error()));
  std::uint64_t promoted = 0;
  // A failed row stops its conversation for this run: the rows after it go back untouched and
  // wait behind it, so that they never reach the outbox before it.
  std::set<Uuid> stopped;
  for (const store::PendingPlaintextItem& item : *claimed) {
    if (stopped.contains(item.conversation_id)) {
      if (auto released = store::release_queue_item(store, store::kPendingPlaintextTable,
                                                    item.client_event_id);
          !released) {
        co_return std::unexpected(std::move(released.error()));
      }
      continue;
    }
    auto row = co_await promote_row(store, client, item, random);
    if (row) {
      ++promoted;
      continue;
    }
    stopped.insert(item.conversation_id);
    if (auto handed_back = hand_back(store, item, now_ms, row.error()); !handed_back) {
      co_return std::unexpected(std::move(handed_back.error()));
    }
  }
  co_return promoted;
}

}  // namespace zb::delivery
