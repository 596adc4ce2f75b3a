/*
 * Fills the router once at start-up, from one function per group of endpoints. The router takes
 * the first route that fits, so this order decides between patterns that overlap.
 */
#include "routes.hpp"

namespace zb::devserver {

void register_routes(ServerState& state) {
  register_health_routes(state.router);
  register_activation_routes(state);
  register_session_routes(state);
  register_presence_routes(state);
  register_account_trust_routes(state);
  register_presence_challenge_routes(state);
  register_device_link_routes(state);
  register_noise_relay_routes(state);
  register_device_key_routes(state);
  register_conversation_routes(state);
  register_event_routes(state);
  register_sync_routes(state);
  register_push_routes(state);
  register_blob_routes(state);
  register_ice_config_routes(state);
  register_peer_trust_routes(state);
  register_update_routes(state);
  register_device_revocation_routes(state);
  // The hooks must be set in the state before this runs; without them these routes don't exist and
  // their paths match nothing here.
  if (state.hooks) {
    state.hooks->register_routes(state.router);
    register_data_hooks(state);
    register_messaging_hooks(state);
    register_peer_trust_hooks(state);
    register_clock_hook(state);
    register_download_routes(state);
    register_update_hooks(state);
  }
}

}  // namespace zb::devserver
