// GET /v2/accounts/{account_id}/trust: an account's trust chain for the members of a
// conversation it takes part in, so that they verify its devices themselves. Anyone else gets
// the same 404 as for an account that does not exist.

#include "peer_trust.hpp"

#include "accounts.hpp"
#include "routes.hpp"
#include "sessions.hpp"
#include "trust_chains.hpp"

namespace zb::devserver {
namespace {

// The caller's own account, or one with a device that shares a conversation with the caller.
Result<bool> may_read_chain(Database& db, const Caller& caller, const Uuid& account_id) {
  if (account_id == caller.account_id) return true;
  auto devices = account_devices(db, account_id);
  if (!devices) return std::unexpected(std::move(devices.error()));
  for (const DeviceRow& device : *devices) {
    auto shared = devices_share_conversation(db, caller.device_id, device.device_id);
    if (!shared) return std::unexpected(std::move(shared.error()));
    if (*shared) return true;
  }
  return false;
}

Response fetch_account_chain(ServerState& state, const Request& request) {
  auto caller = authenticate(state, request);
  if (!caller) return std::move(caller.error());
  auto account_id = uuid_parameter(request, "account_id");
  if (!account_id) return std::move(account_id.error());
  auto after = number_query<std::uint64_t>(request, "after_sequence");
  if (!after) return std::move(after.error());
  Database& db = state.database;
  auto allowed = may_read_chain(db, *caller, *account_id);
  if (!allowed) return internal_error(allowed.error());
  if (!*allowed) return text_response(404, "unknown account");
  ++state.peer_chain_requests;
  auto head = chain_head(db, *account_id);
  if (!head) return internal_error(head.error());
  if (!*head) return text_response(404, "the account has no trust chain yet");
  auto transitions = transitions_after(db, *account_id, *after);
  if (!transitions) return internal_error(transitions.error());
  const wire::TrustSummary summary = trust_summary(**head);
  return json_response(200, wire::TrustResponse{*account_id, summary.sequence, summary.head_hash,
                                                summary.revocation_epoch, std::move(*transitions)});
}

}  // namespace

namespace {

// The roster planted for the conversation that `caller` is served, if any.
template <class State>
auto planted_for(State& state, const Uuid& conversation_id, const Uuid& caller)
    -> decltype(&state.planted_rosters.begin()->second) {
  const auto planted = state.planted_rosters.find(conversation_id);
  if (planted == state.planted_rosters.end()) return nullptr;
  const std::optional<Uuid>& only = planted->second.for_device;
  return only && *only != caller ? nullptr : &planted->second;
}

}  // namespace

Checked<wire::DeliveryRoster> served_delivery_roster(ServerState& state,
                                                     const ConversationRow& conversation,
                                                     const Uuid& caller) {
  if (auto* planted = planted_for(state, conversation.conversation_id, caller)) {
    ++planted->served;
    return planted->roster;
  }
  return delivery_roster(state.database, conversation);
}

bool roster_is_planted(const ServerState& state, const Uuid& conversation_id, const Uuid& caller) {
  return planted_for(state, conversation_id, caller) != nullptr;
}

void register_peer_trust_routes(ServerState& state) {
  state.router.add(http::verb::get, "/v2/accounts/{account_id}/trust",
                   [&state](const Request& request) { return fetch_account_chain(state, request); });
}

}  // namespace zb::devserver
