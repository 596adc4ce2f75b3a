// The peer-trust hooks of --test-hooks, which let a test play a server that lies about
// accounts: a delivery roster planted in place of the computed one for every member or for one
// device (devices or accounts added, keys swapped, boundaries moved), with how often it was
// served, an account's chain cut back to an earlier head, a transition
// appended to a chain under the usual chain rules, and the count of peer chains served.

#include <fmt/format.h>

#include "peer_trust.hpp"
#include "routes.hpp"
#include "trust_chains.hpp"
#include "zb/multi_device/transition_wire.hpp"

namespace zb::devserver {
namespace {

// PUT /test-hooks/conversations/{id}/delivery-roster[?for_device=ID], body a `DeliveryRoster`
// of that conversation: served from now on instead of the computed roster, to every member or
// to the one device named.
Response plant_roster(ServerState& state, const Request& request) {
  auto conversation_id = uuid_parameter(request, "id");
  if (!conversation_id) return std::move(conversation_id.error());
  auto roster = read_json_body<wire::DeliveryRoster>(request);
  if (!roster) return std::move(roster.error());
  if (roster->conversation_id != *conversation_id) {
    return text_response(400, "the roster is for another conversation");
  }
  std::optional<Uuid> for_device;
  if (const auto named = request.query.find("for_device"); named != request.query.end()) {
    auto device = Uuid::parse(named->second);
    if (!device) return text_response(400, "`for_device` is not a UUID");
    for_device = *device;
  }
  state.planted_rosters.insert_or_assign(*conversation_id,
                                         ServerState::PlantedRoster{std::move(*roster), for_device});
  return text_response(204, "");
}

// GET /test-hooks/conversations/{id}/delivery-roster/served: how often the planted roster of
// the conversation was handed out (to a roster request or held against a submitted event).
Response planted_roster_served(ServerState& state, const Request& request) {
  auto conversation_id = uuid_parameter(request, "id");
  if (!conversation_id) return std::move(conversation_id.error());
  const auto planted = state.planted_rosters.find(*conversation_id);
  if (planted == state.planted_rosters.end()) return text_response(404, "no planted roster");
  return text_response(200, std::to_string(planted->second.served));
}

// DELETE /test-hooks/conversations/{id}/delivery-roster: the computed roster again.
Response unplant_roster(ServerState& state, const Request& request) {
  auto conversation_id = uuid_parameter(request, "id");
  if (!conversation_id) return std::move(conversation_id.error());
  state.planted_rosters.erase(*conversation_id);
  return text_response(204, "");
}

// POST /test-hooks/accounts/{account_id}/trust/transitions, body a `TrustTransitionWire`: the
// transition appended after the chain's head when the chain verifies with it.
Response append_signed_transition(ServerState& state, const Request& request) {
  auto account_id = uuid_parameter(request, "account_id");
  if (!account_id) return std::move(account_id.error());
  auto body = read_json_body<wire::TrustTransitionWire>(request);
  if (!body) return std::move(body.error());
  auto transition = multi_device::decode_trust_transition_wire(*body);
  if (!transition) return text_response(400, transition.error().to_string());
  auto transaction = state.database.begin();
  if (!transaction) return internal_error(transaction.error());
  auto head = append_transition(state.database, *account_id, *transition);
  if (!head) return std::move(head.error());
  if (auto committed = transaction->commit(); !committed) return internal_error(committed.error());
  return json_response(200, wire::TrustUpdateResponse{*account_id, trust_summary(*head)});
}

// POST /test-hooks/accounts/{account_id}/trust/truncate?keep=N: every transition after the
// N-th is dropped, and nothing else changes, as a server that rolls a chain back would do.
Response truncate_chain(ServerState& state, const Request& request) {
  auto account_id = uuid_parameter(request, "account_id");
  if (!account_id) return std::move(account_id.error());
  auto keep = number_query<std::int64_t>(request, "keep");
  if (!keep) return std::move(keep.error());
  if (*keep < 1) return text_response(400, "`keep` is at least 1: the genesis stays");
  if (auto dropped = state.database.execute(
          "DELETE FROM trust_transitions WHERE account_id = ?1 AND sequence > ?2;",
          account_id->to_string(), *keep);
      !dropped) {
    return internal_error(dropped.error());
  }
  return text_response(204, "");
}

}  // namespace

void register_peer_trust_hooks(ServerState& state) {
  Router& router = state.router;
  router.add(http::verb::put, "/test-hooks/conversations/{id}/delivery-roster",
             [&state](const Request& request) { return plant_roster(state, request); });
  router.add(http::verb::get, "/test-hooks/conversations/{id}/delivery-roster/served",
             [&state](const Request& request) { return planted_roster_served(state, request); });
  router.add(http::verb::delete_, "/test-hooks/conversations/{id}/delivery-roster",
             [&state](const Request& request) { return unplant_roster(state, request); });
  router.add(http::verb::post, "/test-hooks/accounts/{account_id}/trust/transitions",
             [&state](const Request& request) { return append_signed_transition(state, request); });
  router.add(http::verb::post, "/test-hooks/accounts/{account_id}/trust/truncate",
             [&state](const Request& request) { return truncate_chain(state, request); });
  router.add(http::verb::get, "/test-hooks/peer-trust/chain-requests", [&state](const Request&) {
    return text_response(200, std::to_string(state.peer_chain_requests));
  });
}

}  // namespace zb::devserver
