// ChatBackend and the selected peer's presence: one question to the server at a time, an
// answer shown only while its peer is still the selected one, and a change of peer that shows
// the status as unknown at once and asks about the new peer as soon as it may.

#include <optional>
#include <string>
#include <utility>

#include "backend/conversations/peer_presence.hpp"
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
    // The interface asks every 10 s; a server that stalls must not gain a thread each time. A
    // request about another peer is followed by one about this peer when it ends.
    if (state.presence_request) return;
    const zb::bridge::BackendEnvironment& environment = zb::bridge::backend_environment();
    zb::bridge::start_worker(
        qt_thread(),
        ask_presence(environment.tasks.fetch_peer_presence, environment.server_origin,
                     *state.access_token, *peer),
        [peer = *peer](ChatBackend& object, PresenceAnswer answer) {
          object.apply_refresh_presence_result(peer, answer);
        },
        [](ChatBackend& object) { object.end_presence_request(); });
    state.presence_request = *peer;
  });
}

void ChatBackend::follow_selected_peer() {
  zb::bridge::run_guarded(ZB_BACKEND_ENTRY("follow_selected_peer"), [&] {
    // Nothing known yet about the new peer: the header says so until its answer arrives.
    setPeer_online(false);
    setPeer_presence(to_interface_text(zb::backend::kPresenceUnknown));
    refresh_presence();
  });
}

void ChatBackend::end_presence_request() {
  const std::optional<zb::Uuid> asked = std::exchange(state_->presence_request, std::nullopt);
  const auto selected = zb::Uuid::parse(to_backend_text(selected_peer_id()));
  if (asked && selected && *selected != *asked) refresh_presence();
}

void ChatBackend::apply_refresh_presence_result(const zb::Uuid& peer,
                                                const PresenceAnswer& answer) {
  // An answer about a peer that is no longer selected would show on the wrong conversation.
  const auto selected = zb::Uuid::parse(to_backend_text(selected_peer_id()));
  // While a refusal of the contact's device is shown, presence answers leave the line alone.
  if (!state_->trust_refusal_shown && selected && *selected == peer) {
    const zb::backend::PeerPresence presence =
        answer ? zb::backend::read_peer_presence(*answer,
                                                 *zb::bridge::backend_environment().wall_clock)
               : zb::backend::PeerPresence{false, std::string(zb::backend::kPresenceUnavailable)};
    setPeer_online(presence.online);
    setPeer_presence(to_interface_text(presence.text));
  }
  end_presence_request();
}
