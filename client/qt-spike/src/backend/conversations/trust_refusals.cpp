#include "backend/conversations/trust_refusals.hpp"

#include "zb/store/peer_account_pins.hpp"

namespace zb::backend {

bool has_trust_refusal(const store::LocalStore& store, const Uuid& conversation_id) {
  const auto alerts = store::list_conversation_trust_alerts(store, conversation_id);
  return !alerts || !alerts->empty();
}

}  // namespace zb::backend
