#include "accounts.hpp"
#include "routes.hpp"
#include "sessions.hpp"
#include "zb/base/unicode_whitespace.hpp"
#include "zb/wire/records/session.hpp"

namespace zb::devserver {
namespace {

// The longest display name the server keeps, in bytes; the client sends names as typed.
constexpr std::size_t kMaxDisplayNameBytes = 1024;
constexpr std::size_t kDeviceKeySize = 32;

// The body of POST /v1/activate as the client writes it (write_activate_request); the client
// itself never reads one, so its reader lives here.
struct ActivateRequestBody {
  std::string invite_token;
  std::string display_name;
  std::vector<std::uint8_t> device_public_key;

  static constexpr auto wire() {
    using A = ActivateRequestBody;
    return wire::record<A>("ActivateRequest", wire::required("invite_token", &A::invite_token),
                           wire::required("display_name", &A::display_name),
                           wire::required("device_public_key", &A::device_public_key));
  }
};

// A new account whose first device has a long-lived session that cannot be refreshed. The
// invitation is spent in the same transaction, so a second use is refused.
Response activate(ServerState& state, const Request& request) {
  auto body = read_json_body<ActivateRequestBody>(request);
  if (!body) return std::move(body.error());
  if (body->device_public_key.size() != kDeviceKeySize) {
    return text_response(400, "`device_public_key` must hold 32 bytes");
  }
  if (is_unicode_whitespace_only(body->display_name) || body->display_name.size() > kMaxDisplayNameBytes) {
    return text_response(400, "`display_name` must be 1 to 1024 bytes and not blank");
  }
  Database& db = state.database;
  const std::int64_t now = state.clock.now_ms();
  const Uuid account_id = Uuid::random(state.random);
  const Uuid device_id = Uuid::random(state.random);

  auto transaction = db.begin();
  if (!transaction) return internal_error(transaction.error());
  if (auto created = create_account(db, account_id, body->display_name, now); !created) {
    return internal_error(created.error());
  }
  auto used = use_invitation(db, body->invite_token, account_id, now);
  if (!used) return internal_error(used.error());
  if (!*used) return text_response(401, "the invitation is unknown or was used already");
  if (auto device =
          create_device(db, device_id, account_id, std::move(body->device_public_key), now);
      !device) {
    return internal_error(device.error());
  }
  auto session = issue_session(state, device_id, {kActivationAccessLifetimeMs, std::nullopt});
  if (!session) return internal_error(session.error());
  if (auto committed = transaction->commit(); !committed) return internal_error(committed.error());
  return json_response(200, wire::ActivateResponse{account_id, device_id, session->access_token});
}

}  // namespace

void register_activation_routes(ServerState& state) {
  state.router.add(http::verb::post, "/v1/activate",
                   [&state](const Request& request) { return activate(state, request); });
}

}  // namespace zb::devserver
