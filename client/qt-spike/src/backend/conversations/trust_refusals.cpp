/*
 * Decides whether a conversation's stored trust alerts explain why a message is held. The alerts
 * are checked first, and the message's own last error is then consulted only to let a plain
 * network failure take precedence.
 */
#include "backend/conversations/trust_refusals.hpp"

#include "backend/delivery/delivery_errors.hpp"
#include "zb/store/durable_queue.hpp"
#include "zb/store/peer_account_pins.hpp"

namespace zb::backend {

bool has_trust_refusal(const store::LocalStore& store, const Uuid& conversation_id) {
  const auto alerts = store::list_conversation_trust_alerts(store, conversation_id);
  return !alerts || !alerts->empty();
}

std::optional<std::string> held_by_trust_status(const store::LocalStore& store,
                                                const Uuid& conversation_id,
                                                const Uuid& client_event_id) {
  if (!has_trust_refusal(store, conversation_id)) return std::nullopt;
  const auto state = store::message_send_state(store, client_event_id);
  // A missing row, a failed read or a row without an error all fall through to the refusal line.
  if (state && *state && (*state)->last_error &&
      humanize_delivery_error(*(*state)->last_error) == kNetworkUnavailable) {
    return std::nullopt;
  }
  return std::string(kTrustRefusalLine);
}

}  // namespace zb::backend
