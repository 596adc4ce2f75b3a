/*
 * Encrypts a content record for the devices of a verified roster and stores it as one outbox
 * event. The two coroutines fetch a fresh roster, compare it with the devices the caller chose
 * earlier, and pass it to enqueue_for_delivery_roster. That function never suspends, so the
 * encryption-state lock is not held across a network wait.
 */
#include "zb/delivery/roster_fanout.hpp"

#include <algorithm>
#include <utility>

#include "outbox_payload.hpp"
#include "state_key.hpp"
#include "zb/delivery/peer_trust.hpp"
#include "zb/store/crypto_state.hpp"
#include "zb/store/outbox.hpp"
#include "zb/store/plaintext_queue.hpp"

namespace zb::delivery {
namespace {

bool lists_device(const VerifiedDeliveryRoster& roster, const Uuid& device_id) {
  return std::ranges::any_of(roster.devices, [&](const wire::DeliveryDevice& device) {
    return device.device_id == device_id;
  });
}

// Borrows the string's memory, so the string must outlive the call that uses the span.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

Status enqueue_for_delivery_roster(const net::ApiClient& client, VerifiedDeliveryRoster roster,
                                   const OutgoingContent& content, RandomSource& random) {
  if (auto count = detail::check_recipient_count(roster, kMaxFanOutRecipients); !count) {
    return count;
  }
  const store::LocalStore store{client.db_path};
  auto key = detail::state_key_of(client);
  if (!key) return std::unexpected(std::move(key.error()));
  // The guard stays alive to the end of the function, so the lock covers loading, encrypting and
  // storing.
  auto guard = store::load_crypto_state(store, *key);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto payload = detail::encrypt_outbox_payload(guard->state(), roster, content, random);
  if (!payload) return std::unexpected(std::move(payload.error()));
  // Encoded after the encryption, so that the snapshot carries the state the encryption left
  // behind. It is stored in the same call as the payload it belongs to.
  auto snapshot = guard->encode();
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  return store::enqueue_outbox_event(store, guard->lock(), content.client_event_id,
                                     content.conversation_id, store::kPromotedEventKind,
                                     bytes_of(*payload), content.content_kind, content.plaintext,
                                     *snapshot, content.created_at_ms);
}

boost::asio::awaitable<Status> resolve_peer_delivery(const net::ApiClient& client,
                                                     Uuid peer_device_id, OutgoingContent content,
                                                     RandomSource& random) {
  auto roster = co_await fetch_roster_to_encrypt_for(client, content.conversation_id);
  if (!roster) co_return std::unexpected(std::move(roster.error()));
  if (!lists_device(*roster, peer_device_id)) {
    co_return fail("selected peer is absent from the verified delivery roster");
  }
  co_return enqueue_for_delivery_roster(client, std::move(*roster), content, random);
}

boost::asio::awaitable<Status> check_group_membership(const net::ApiClient& client,
                                                      std::vector<Uuid> member_device_ids,
                                                      OutgoingContent content,
                                                      RandomSource& random) {
  auto roster = co_await fetch_roster_to_encrypt_for(client, content.conversation_id);
  if (!roster) co_return std::unexpected(std::move(roster.error()));
  for (const Uuid& member : member_device_ids) {
    // The client's own device may be missing from the roster; any other missing member is an
    // error. Additional roster devices are accepted: members A and B against a roster of A, B and
    // C pass, and the content is encrypted for that whole roster.
    if (member != client.device_id && !lists_device(*roster, member)) {
      co_return fail("local group membership contradicts the verified delivery roster");
    }
  }
  co_return enqueue_for_delivery_roster(client, std::move(*roster), content, random);
}

}  // namespace zb::delivery
