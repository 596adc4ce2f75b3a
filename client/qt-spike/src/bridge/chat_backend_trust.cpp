/*
 * Shows the refusal line in place of the peer's presence while the store has a trust refusal for
 * the selected conversation, and returns to ordinary presence once it has none.
 */
#include "backend/conversations/peer_presence.hpp"
#include "backend/conversations/trust_refusals.hpp"
#include "bridge/boundary.hpp"
#include "bridge/chat_backend.hpp"
#include "bridge/chat_backend_state.hpp"
#include "bridge/trust_refusal_line.hpp"

namespace zb::bridge {

void show_trust_refusal(ChatBackend& object) {
  ChatBackendState& state = object.backend_state();
  const bool refused = state.store && state.selected_conversation &&
                       backend::has_trust_refusal(*state.store, *state.selected_conversation);
  if (refused) {
    state.trust_refusal_shown = true;
    object.setPeer_online(false);
    object.setPeer_presence(to_interface_text(backend::kTrustRefusalLine));
    return;
  }
  // Presence is reset only after a refusal was shown; otherwise each call would overwrite it with
  // unknown.
  if (!state.trust_refusal_shown) return;
  state.trust_refusal_shown = false;
  object.setPeer_presence(to_interface_text(backend::kPresenceUnknown));
  object.refresh_presence();
}

}  // namespace zb::bridge
