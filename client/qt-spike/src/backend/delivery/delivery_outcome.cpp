/*
 * Turns the settled state of a message's queue row into the result a delivery task returns,
 * looking up trust refusals in the store on the delivered path as well as on the undelivered one.
 */
#include "backend/delivery/delivery_outcome.hpp"

#include "backend/conversations/trust_refusals.hpp"
#include "backend/delivery/delivery_errors.hpp"

namespace zb::backend {

std::variant<MessageDelivered, std::string> report_own_message(const store::LocalStore& store,
                                                               const Uuid& conversation_id,
                                                               const Uuid& client_event_id,
                                                               const OwnMessageOutcome& outcome,
                                                               std::string_view row_failed) {
  const auto* delivered = std::get_if<MessageDelivered>(&outcome);
  if (delivered && delivered->delivered) {
    // The roster that the message was encrypted for left a refusal standing: a device got none.
    return MessageDelivered{true, !has_trust_refusal(store, conversation_id)};
  }
  // Asked before the row's own error, so a message held by a trust refusal reports the refusal
  // line even when its row also keeps an error.
  if (auto held = held_by_trust_status(store, conversation_id, client_event_id)) return *held;
  if (delivered) return *delivered;
  return failed_delivery_status(row_failed, std::get<std::string>(outcome));
}

}  // namespace zb::backend
