// ChatBackend and the server: the reachability check, the one sync thread with the reports of
// its loop, and the window's visibility, which decides whether new messages raise toasts.

#include <string>
#include <utility>

#include "bridge/backend_environment.hpp"
#include "bridge/boundary.hpp"
#include "bridge/chat_backend.hpp"
#include "bridge/chat_backend_state.hpp"
#include "bridge/failure_guard.hpp"
#include "bridge/sync_worker.hpp"
#include "bridge/worker.hpp"

namespace {

using zb::bridge::to_backend_text;
using zb::bridge::to_interface_text;

constexpr std::string_view kServerReachable = "Сервер подключён";
constexpr std::string_view kServerUnreachable = "Сервер недоступен";
constexpr std::string_view kNoEncryptionStoreToActivate = "Хранилище E2EE недоступно";
constexpr std::string_view kE2eeActivated = "E2EE активировано";
constexpr std::string_view kE2eeFailed = "Не удалось инициализировать E2EE";

// Both parameters are taken by value, so the coroutine's frame owns them while it is suspended and
// the caller's copies may go. The outcome is three-way: reachable, not reachable, or a phrase for
// a probe that failed.
boost::asio::awaitable<std::expected<bool, std::string>> check_reachability(
    zb::bridge::TaskEntry<&zb::net::probe_server_health> probe, std::string origin) {
  auto reachable = co_await probe(std::move(origin));
  if (!reachable) co_return std::unexpected(reachable.error().outermost_phrase());
  co_return *reachable;
}

}  // namespace

void ChatBackend::set_app_visible(bool visible) {
  state_->app_visible = visible;
  // The atomic is the copy that a running sync thread reads, so a change reaches it without a
  // restart. Both copies have to be set together.
  state_->visible_shared->store(visible);
}

void ChatBackend::start_sync() {
  zb::bridge::run_guarded(ZB_BACKEND_ENTRY("start_sync"), [&] {
    zb::bridge::ChatBackendState& state = *state_;
    // One loop at a time: a call while one runs changes nothing. A missing store or token also
    // ends the start silently; only a missing encryption key is reported in the status.
    if (state.sync_running) return;
    if (!state.store || !state.access_token) return;
    if (!state.pickle_key) {
      setStatus(to_interface_text(kNoEncryptionStoreToActivate));
      return;
    }
    const auto device = zb::Uuid::parse(to_backend_text(device_id()));
    if (!device) return;
    // Set before the thread starts, so a further call returns at the check above. It is cleared by
    // `apply_sync_offline`, `apply_sync_followup` and `apply_sync_ended`; until one of them runs,
    // no new loop can start.
    state.sync_running = true;
    state.sync_thread.emplace(zb::bridge::start_sync_worker(
        qt_thread(), state.credentials,
        zb::sync::SyncInputs{*state.access_token, *state.store, state.visible_shared, *device,
                             *state.pickle_key}));
  });
}

void ChatBackend::check_server() {
  zb::bridge::run_guarded(ZB_BACKEND_ENTRY("check_server"), [&] {
    const zb::bridge::BackendEnvironment& environment = zb::bridge::backend_environment();
    zb::bridge::start_worker(
        qt_thread(),
        check_reachability(environment.tasks.probe_server_health, environment.server_origin),
        [](ChatBackend& object, std::expected<bool, std::string> answer) {
          object.apply_check_server_result(answer);
        });
  });
}

void ChatBackend::apply_check_server_result(const std::expected<bool, std::string>& answer) {
  // A failed probe counts as an unreachable server, and its phrase is not shown.
  const bool reachable = answer.value_or(false);
  setOnline(reachable);
  setStatus(to_interface_text(reachable ? kServerReachable : kServerUnreachable));
}

void ChatBackend::apply_sync_result(const std::string& status, bool online) {
  setOnline(online);
  setStatus(to_interface_text(status));
  // What the pass stored, and a call that now rings, reach the interface.
  reload_selected_conversation();
}

void ChatBackend::apply_sync_offline(const std::string& status) {
  state_->sync_running = false;
  setOnline(false);
  setStatus(to_interface_text(status));
}

// The token and the cleared flag must both be in place before `start_sync`: with the flag still
// set it would return at once, and with the old token the new loop would run on outdated access.
void ChatBackend::apply_sync_followup(const std::string& access_token) {
  state_->access_token = access_token;
  state_->sync_running = false;
  start_sync();
}

// Only allows another start; the online state and the status text stay as last reported.
void ChatBackend::apply_sync_ended() { state_->sync_running = false; }

void ChatBackend::apply_e2ee_activated() {
  setE2ee_ready(true);
  setStatus(to_interface_text(kE2eeActivated));
}

void ChatBackend::apply_e2ee_init_failed() {
  setE2ee_ready(false);
  setStatus(to_interface_text(kE2eeFailed));
}

// Leaves the status text and `sync_running` alone, so this report by itself does not permit a
// second loop.
void ChatBackend::apply_trust_unavailable() {
  setDevice_trust_state(QStringLiteral("unavailable"));
  setOnline(false);
}
