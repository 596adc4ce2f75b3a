#pragma once

// One content encrypted for every recipient device of a conversation's verified delivery
// roster (one Olm envelope per device) and queued as one outbox event, together with the
// sender's plaintext copy and the encryption state that made the envelopes.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zb/base/base64.hpp"
#include "zb/base/error.hpp"
#include "zb/base/random.hpp"
#include "zb/base/uuid.hpp"
#include "zb/delivery/delivery_roster.hpp"
#include "zb/net/api_client.hpp"

namespace zb::delivery {

inline constexpr std::size_t kMaxFanOutRecipients = 127;

// The content of one event, owned by the call.
struct OutgoingContent {
  Uuid conversation_id;
  Uuid client_event_id;
  std::string content_kind;
  Bytes plaintext;
  std::int64_t created_at_ms = 0;
};

// Encrypts for every device of `roster` (1 to 127 devices) and queues the event. Synchronous:
// the roster was fetched before. The encryption-state lock is held from loading the state to
// the outbox transaction that saves it; nothing is written unless every device succeeded.
Status enqueue_for_delivery_roster(const net::ApiClient& client, VerifiedDeliveryRoster roster,
                                   const OutgoingContent& content,
                                   RandomSource& random = SystemRandom::instance());

// The two below fetch the roster held against its accounts' verified trust chains
// (fetch_roster_to_encrypt_for); a device the chains do not back receives nothing.

// For a one-to-one conversation: the roster must list `peer_device_id`; every device of the
// roster then receives an envelope.
boost::asio::awaitable<Status> resolve_peer_delivery(
    const net::ApiClient& client, Uuid peer_device_id, OutgoingContent content,
    RandomSource& random = SystemRandom::instance());

// For a group: every local member device other than this one must be in the roster; every
// device of the roster then receives an envelope.
boost::asio::awaitable<Status> check_group_membership(
    const net::ApiClient& client, std::vector<Uuid> member_device_ids, OutgoingContent content,
    RandomSource& random = SystemRandom::instance());

}  // namespace zb::delivery
