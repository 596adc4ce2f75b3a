// ChatBackend and the selected peer's presence: one question to the server at a time, and an
// answer shown only while its peer is still the selected one.

#include <string>
#include <utility>

#include "backend/peer_presence.hpp"
#include "bridge/backend_environment.hpp"
#include "bridge/boundary.hpp"
#include "bridge/chat_backend.hpp"
#include "bridge/chat_backend_state.hpp"
#include "bridge/failure_guard.hpp"
#include "bridge/worker.hpp"

namespace {

using zb::bridge::to_backend_text;
using zb::bridge::to_interface_text;

using PresenceAnswer = std::expected<zb::wire::Value, std::string>;

boost::asio::awaitable<PresenceAnswer> ask_presence(
    zb::bridge::TaskEntry<&zb::net::fetch_peer_presence> fetch, std::string origin,
    std::string access_token, zb::Uuid peer) {
  auto answer = co_await fetch(std::move(origin), std::move(access_token), peer);
  if (!answer) co_return std::unexpected(answer.error().outermost_phrase());
  co_return std::move(*answer);
}

}  // namespace

void ChatBackend::refresh_presence() {
  zb::bridge::run_guarded(ZB_BACKEND_ENTRY("refresh_presence"), [&] {
    zb::bridge::ChatBackendState& state = *state_;
    if (!state.access_token) return;
    const auto peer = zb::Uuid::parse(to_backend_text(selected_peer_id()));
    if (!peer) {
      setPeer_online(false);
      setPeer_presence(to_interface_text(zb::backend::kPresenceUnknown));
      return;
    }
    // The interface asks every 10 s; a server that stalls must not gain a thread each time.
    if (state.presence_request_running) return;
    const zb::bridge::BackendEnvironment& environment = zb::bridge::backend_environment();
    zb::bridge::start_worker(
        qt_thread(),
        ask_presence(environment.tasks.fetch_peer_presence, environment.server_origin,
                     *state.access_token, *peer),
        [peer = *peer](ChatBackend& object, PresenceAnswer answer) {
          object.apply_refresh_presence_result(peer, answer);
        },
        [](ChatBackend& object) { object.backend_state().presence_request_running = false; });
    state.presence_request_running = true;
  });
}

void ChatBackend::apply_refresh_presence_result(const zb::Uuid& peer,
                                                const PresenceAnswer& answer) {
  state_->presence_request_running = false;
  if (state_->trust_refusal_shown) return;
  // An answer about a peer that is no longer selected would show on the wrong conversation.
  const auto selected = zb::Uuid::parse(to_backend_text(selected_peer_id()));
  if (!selected || *selected != peer) return;
  const zb::backend::PeerPresence presence =
      answer ? zb::backend::read_peer_presence(*answer,
                                               *zb::bridge::backend_environment().wall_clock)
             : zb::backend::PeerPresence{false, std::string(zb::backend::kPresenceUnavailable)};
  setPeer_online(presence.online);
  setPeer_presence(to_interface_text(presence.text));
}
