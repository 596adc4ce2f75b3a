#include "accounts.hpp"
#include "conversations.hpp"
#include "routes.hpp"
#include "sessions.hpp"

namespace zb::devserver {
namespace {

// A device counts as online while it authenticated a request within this time.
constexpr std::int64_t kOnlineWindowMs = 60 * 1000;

// The reply of GET /v2/devices/{device_id}/presence; the client reads it as a generic value.
struct PresenceReply {
  bool online = false;
  std::int64_t last_seen_ms = 0;

  static constexpr auto wire() {
    return wire::record<PresenceReply>(
        "PresenceReply", wire::required("online", &PresenceReply::online),
        wire::required("last_seen_ms", &PresenceReply::last_seen_ms));
  }
};

// A device may ask about the devices of its own account and those it shares a conversation
// with. Any other device answers as an unknown one, so that presence cannot be probed.
Response presence(ServerState& state, const Request& request) {
  auto caller = authenticate(state, request);
  if (!caller) return std::move(caller.error());
  auto device_id = uuid_parameter(request, "device_id");
  if (!device_id) return std::move(device_id.error());
  auto device = find_device(state.database, *device_id);
  if (!device) return internal_error(device.error());
  if (!*device) return text_response(404, "unknown device");
  if ((*device)->account_id != caller->account_id) {
    auto shared = devices_share_conversation(state.database, caller->device_id, *device_id);
    if (!shared) return internal_error(shared.error());
    if (!*shared) return text_response(404, "unknown device");
  }
  const std::int64_t last_seen = (*device)->last_seen_at_ms.value_or((*device)->added_at_ms);
  const bool online = state.clock.now_ms() - last_seen < kOnlineWindowMs;
  return json_response(200, PresenceReply{online, last_seen});
}

}  // namespace

void register_presence_routes(ServerState& state) {
  state.router.add(http::verb::get, "/v2/devices/{device_id}/presence",
                   [&state](const Request& request) { return presence(state, request); });
}

}  // namespace zb::devserver
