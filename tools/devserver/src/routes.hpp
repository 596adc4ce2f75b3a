#pragma once

#include "server_state.hpp"

namespace zb::devserver {

// Every endpoint file adds its routes here, in one place.
void register_routes(ServerState& state);

// One function per endpoint file.
void register_health_routes(Router& router);
void register_activation_routes(ServerState& state);
void register_session_routes(ServerState& state);
void register_presence_routes(ServerState& state);
void register_account_trust_routes(ServerState& state);
void register_presence_challenge_routes(ServerState& state);
void register_device_link_routes(ServerState& state);
void register_noise_relay_routes(ServerState& state);
void register_device_key_routes(ServerState& state);
void register_conversation_routes(ServerState& state);
void register_event_routes(ServerState& state);
void register_sync_routes(ServerState& state);
void register_push_routes(ServerState& state);
void register_blob_routes(ServerState& state);
// The ICE servers of a call (ice_config.cpp).
void register_ice_config_routes(ServerState& state);
// The data set-up hooks of --test-hooks (data_hooks.cpp).
void register_data_hooks(ServerState& state);
// The messaging hooks of --test-hooks (messaging_hooks.cpp).
void register_messaging_hooks(ServerState& state);
// Other accounts' chains for conversation members (peer_trust.cpp), and the hooks of
// --test-hooks that lie about them (peer_trust_hooks.cpp).
void register_peer_trust_routes(ServerState& state);
void register_peer_trust_hooks(ServerState& state);
// The server clock hook of --test-hooks (clock_hook.cpp).
void register_clock_hook(ServerState& state);
// The file downloads of --test-hooks, under "/downloads/asr/" from the data folder's
// "downloads/asr", and their redirect hook (downloads.cpp).
void register_download_routes(ServerState& state);
// The update channel: "/linux-update.json" and the packages under "/downloads/", and the hooks
// of --test-hooks that publish them (update_channel.cpp).
void register_update_routes(ServerState& state);
void register_update_hooks(ServerState& state);
// Publishes the package file of --update-package and the manifest that announces it, at the
// server's origin: the version is the one its name "Zembrik-VERSION-linux-x86_64.deb" carries.
Status announce_package_file(ServerState& state, const std::filesystem::path& file);
// The revocation of another device of the account (device_revocation.cpp).
void register_device_revocation_routes(ServerState& state);
// A redirect that the redirect hook planned for the next request to `path`, or none.
std::optional<Response> planned_download_redirect(ServerState& state, std::string_view path);

}  // namespace zb::devserver
