// ChatBackend's account: activating this device with an invitation, and the account's device
// rows as the devices popup reads them.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "backend/account/local_account_writer.hpp"
#include "bridge/backend_environment.hpp"
#include "bridge/backend_linking.hpp"
#include "bridge/boundary.hpp"
#include "bridge/busy_operations.hpp"
#include "bridge/chat_backend.hpp"
#include "bridge/chat_backend_state.hpp"
#include "bridge/failure_guard.hpp"
#include "bridge/linking_workers.hpp"
#include "bridge/worker.hpp"
#include "zb/base/unicode_whitespace.hpp"
#include "zb/wire/records/devices.hpp"

namespace zb::bridge {
namespace {

constexpr std::string_view kInvitationAndNameNeeded = "Введите приглашение и имя";
constexpr std::string_view kActivating = "Активируем устройство…";
constexpr std::string_view kActivated = "Устройство активировано · запускается E2EE";

// The activation's result, or its fixed failure text.
using ActivationOutcome = std::expected<net::ActivationResult, std::string>;

// Runs the activation with the credential store kept alive in the task's frame.
boost::asio::awaitable<ActivationOutcome> activate_device(
    TaskEntry<&net::activate_with_invitation> activate, net::ActivationInput input,
    std::string origin, std::shared_ptr<net::CredentialStore> credentials, RandomSource& random) {
  // Named, not a temporary of the co_await expression, which g++ 12 destroys twice.
  net::ActivationServices services{std::move(origin), *credentials, random,
                                   backend::write_local_account};
  auto activated = co_await activate(std::move(input), std::move(services));
  if (!activated) co_return std::unexpected(activated.error().to_string());
  co_return std::move(*activated);
}

void apply_activate_result(ChatBackend& object, ActivationOutcome outcome) {
  end_busy_operation(object);
  if (!outcome) {
    object.setStatus(to_interface_text(outcome.error()));
    return;
  }
  ChatBackendState& state = object.backend_state();
  state.access_token = std::move(outcome->access_token);
  auto key = net::load_or_create_pickle_key(*state.credentials, *backend_environment().random);
  state.pickle_key = key ? std::optional<net::PickleKey>(*key) : std::nullopt;
  object.setE2ee_ready(key.has_value());
  object.setDevice_id(to_interface_text(outcome->device_id.to_string()));
  object.setDisplay_name(to_interface_text(outcome->display_name));
  object.setActivated(true);
  object.setOnline(true);
  if (!key) {
    object.setStatus(to_interface_text(key.error().to_string()));
  } else if (outcome->warning) {
    object.setStatus(to_interface_text(*outcome->warning));
  } else {
    object.setStatus(to_interface_text(kActivated));
  }
  object.reload_selected_conversation();
  object.start_sync();
}

}  // namespace
}  // namespace zb::bridge

void ChatBackend::activate(const QString& invite, const QString& display_name) {
  using namespace zb::bridge;
  run_guarded(ZB_BACKEND_ENTRY("activate"), [&] {
    if (busy()) return;
    // A pasted invitation often brings a blank or a line break with it; the server knows the
    // invitation without them, and the name is stored as the user means it.
    const std::string typed_invitation = to_backend_text(invite);
    const std::string typed_name = to_backend_text(display_name);
    std::string invitation(zb::trim_unicode_whitespace(typed_invitation));
    std::string name(zb::trim_unicode_whitespace(typed_name));
    if (invitation.empty() || name.empty()) {
      setStatus(to_interface_text(kInvitationAndNameNeeded));
      return;
    }
    begin_busy_operation(*this);
    setStatus(to_interface_text(kActivating));
    const ChatBackendState& state = *state_;
    std::optional<std::filesystem::path> db_path;
    if (state.store) db_path = state.store->path;
    const BackendEnvironment& environment = backend_environment();
    start_worker(
        qt_thread(),
        activate_device(environment.tasks.activate_with_invitation,
                        {std::move(name), std::move(invitation), std::move(db_path)},
                        environment.server_origin, state.credentials, *environment.random),
        &apply_activate_result, [](ChatBackend& shown) { end_busy_operation(shown); });
  });
}

QString ChatBackend::account_device_at(::std::int32_t index) const {
  using namespace zb::bridge;
  return run_guarded(ZB_BACKEND_ENTRY("account_device_at"), [&] {
    const auto& rows = state_->linking->state.account_devices();
    const std::size_t row = index < 0 ? 0 : static_cast<std::size_t>(index);
    if (row >= rows.size()) return QString();
    return to_interface_text(zb::wire::write_account_device(rows[row]));
  });
}
