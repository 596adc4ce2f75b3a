/*
 * Answers the three routes that start an account's trust chain, read it and list the account's
 * devices. Each handler first authenticates the caller and then works only on that caller's
 * account, so no request can name another one. Helpers that can refuse a request return a finished
 * Response as their error, which is passed on as it is, while database errors go through
 * internal_error. Both reading routes answer 404 until a genesis has created the chain.
 */
#include <algorithm>

#include "accounts.hpp"
#include "device_links.hpp"
#include "routes.hpp"
#include "sessions.hpp"
#include "trust_chains.hpp"

namespace zb::devserver {
namespace {

namespace dt = device_trust;

// The body of POST /v2/account/trust/genesis as the client writes it
// (write_trust_genesis_request); the client itself never reads one, so its reader lives here.
struct TrustGenesisBody {
  // Stands a second time inside the signed transition; create_genesis requires the two to be
  // equal.
  Uuid idempotency_key;
  std::string transition_body;
  std::string transition_signature;
  // The label is not taken from the transition: it goes into the device's row beside the chain.
  std::string name;
  std::string platform;

  // Ties each JSON field name to the member it fills. All five are required, so a new field added
  // the same way would turn away clients that do not send it.
  static constexpr auto wire() {
    using T = TrustGenesisBody;
    return wire::record<T>(
        "TrustGenesisRequest", wire::required("idempotency_key", &T::idempotency_key),
        wire::required("transition_body", &T::transition_body),
        wire::required("transition_signature", &T::transition_signature),
        wire::required("name", &T::name), wire::required("platform", &T::platform));
  }
};

// The first transition of the caller's account, signed by the calling device itself.
Response create_genesis(ServerState& state, const Request& request) {
  auto caller = authenticate(state, request);
  if (!caller) return std::move(caller.error());
  auto body = read_json_body<TrustGenesisBody>(request);
  if (!body) return std::move(body.error());
  // Counts bytes, not characters, so a name of 200 characters with three bytes each is 600 bytes
  // and too long.
  if (body->name.size() > kMaxLabelBytes || body->platform.size() > kMaxLabelBytes) {
    return text_response(400, "`name` and `platform` hold at most 512 bytes each");
  }
  auto genesis = decode_signed_transition(body->transition_body, body->transition_signature);
  if (!genesis) return std::move(genesis.error());
  const dt::TrustTransition& transition = genesis->transition;
  if (transition.action != dt::TransitionAction::Genesis) {
    return text_response(400, "the transition is not a genesis");
  }
  if (body->idempotency_key != transition.idempotency_key) {
    return text_response(400, "`idempotency_key` is not the transition's own");
  }
  // The account and device inside the transition must be those of the authenticated session; being
  // logged in does not allow a genesis to be handed in for somebody else.
  if (transition.account_id != caller->account_id) {
    return text_response(403, "the genesis is for another account");
  }
  if (transition.actor_device_id != caller->device_id) {
    return text_response(403, "the genesis is not the calling device's");
  }

  Database& db = state.database;
  // Two layers: the Result fails on a database error, and the optional inside it is empty when the
  // account has no chain yet.
  auto head = chain_head(db, caller->account_id);
  if (!head) return internal_error(head.error());
  // A repeat is recognised only while the genesis is still the head. Once a second transition
  // follows, sequence is 2 and the same request gets 409. A repeat returns before the transaction,
  // so its name and platform are not stored.
  if (*head) {
    // The same genesis sent again (its reply was lost) gets the same answer.
    const bool repeated =
        (*head)->sequence == 1 && (*head)->head_hash == dt::transition_hash(*genesis);
    if (!repeated) return text_response(409, "the account has a trust chain already");
    return json_response(200, wire::TrustUpdateResponse{caller->account_id, trust_summary(**head)});
  }
  // The transition and the device's label belong together and become lasting with one commit; each
  // error return below leaves before it.
  auto transaction = db.begin();
  if (!transaction) return internal_error(transaction.error());
  auto appended = append_transition(db, caller->account_id, *genesis);
  if (!appended) return std::move(appended.error());
  if (auto labelled = set_device_label(db, caller->device_id, body->name, body->platform);
      !labelled) {
    return internal_error(labelled.error());
  }
  if (auto committed = transaction->commit(); !committed) return internal_error(committed.error());
  // The append returned the new head, so the reply needs no second read of the chain.
  return json_response(200,
                       wire::TrustUpdateResponse{caller->account_id, trust_summary(*appended)});
}

// The chain after `after_sequence` and its head.
Response fetch_trust(ServerState& state, const Request& request) {
  auto caller = authenticate(state, request);
  if (!caller) return std::move(caller.error());
  auto after = number_query<std::uint64_t>(request, "after_sequence");
  if (!after) return std::move(after.error());
  auto head = chain_head(state.database, caller->account_id);
  if (!head) return internal_error(head.error());
  if (!*head) return text_response(404, "the account has no trust chain yet");
  // Only the part the client lacks is sent, but always with the current head. With after_sequence
  // 3 and a head at 5, the reply carries 4 and 5 and the head's hash to compare them with.
  auto transitions = transitions_after(state.database, caller->account_id, *after);
  if (!transitions) return internal_error(transitions.error());
  const wire::TrustSummary summary = trust_summary(**head);
  return json_response(200,
                       wire::TrustResponse{caller->account_id, summary.sequence, summary.head_hash,
                                           summary.revocation_epoch, std::move(*transitions)});
}

// The account's devices with the states the verified chain gave them, then the new devices of
// its claimed links that are no devices yet, incomplete; the caller's is the current one.
Response fetch_devices(ServerState& state, const Request& request) {
  auto caller = authenticate(state, request);
  if (!caller) return std::move(caller.error());
  auto head = chain_head(state.database, caller->account_id);
  if (!head) return internal_error(head.error());
  if (!*head) return text_response(404, "the account has no trust chain yet");
  auto rows = account_devices(state.database, caller->account_id);
  if (!rows) return internal_error(rows.error());
  auto targets = claimed_link_targets(state.database, caller->account_id, state.clock.now_ms());
  if (!targets) return internal_error(targets.error());
  for (DeviceRow& target : *targets) {
    // A target that is a device already is listed once, as that device.
    const bool known = std::ranges::any_of(
        *rows, [&](const DeviceRow& row) { return row.device_id == target.device_id; });
    // `rows` grows inside the loop, so a target that occurs twice among the links is also added
    // only once.
    if (!known) rows->push_back(std::move(target));
  }
  wire::DevicesResponse reply{caller->account_id, caller->device_id, trust_summary(**head), {}};
  for (const DeviceRow& row : *rows) {
    // Stays empty for a device without a recorded time, so the reply can tell that from a time of
    // zero.
    std::optional<wire::TimestampValue> last_seen;
    if (row.last_seen_at_ms) last_seen = wire::TimestampValue{*row.last_seen_at_ms};
    // The values are given by position and must follow the member order of the wire type; the last
    // one marks the caller's own device.
    reply.devices.push_back({row.device_id, row.name, row.platform, row.state,
                             wire::TimestampValue{row.added_at_ms}, last_seen,
                             row.device_id == caller->device_id});
  }
  return json_response(200, reply);
}

}  // namespace

// The handlers keep a reference to `state`, so it must outlive every request the router serves.
void register_account_trust_routes(ServerState& state) {
  Router& router = state.router;
  router.add(http::verb::get, "/v2/account/trust",
             [&state](const Request& request) { return fetch_trust(state, request); });
  router.add(http::verb::post, "/v2/account/trust/genesis",
             [&state](const Request& request) { return create_genesis(state, request); });
  router.add(http::verb::get, "/v2/account/devices",
             [&state](const Request& request) { return fetch_devices(state, request); });
}

}  // namespace zb::devserver
