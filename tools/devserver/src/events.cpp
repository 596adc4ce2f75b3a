// POST /v2/events: a device submits one event encrypted for every other device of the
// conversation's delivery roster. The event is accepted only when the sender encrypted for the
// roster as it stands: the same trust-chain boundaries and exactly its devices. A boundary that
// is an earlier head of its account's chain, followed only by admits and revokes, is accepted
// too, since a sender's outbox keeps what it encrypted: envelopes for devices revoked since are
// dropped, and devices admitted since may lack one. Each envelope
// goes to its recipient device's stream, and the device's push sockets are told. A repeated
// submission of the same client event id into the same conversation is answered like the first,
// without a new event; the same id sent into another conversation is refused, never taken for
// a repeat.

#include <algorithm>
#include <iterator>
#include <set>

#include "conversations.hpp"
#include "device_streams.hpp"
#include "peer_trust.hpp"
#include "routes.hpp"
#include "sessions.hpp"
#include "trust_chains.hpp"
#include "zb/device_trust/transition.hpp"

namespace zb::devserver {
namespace {

// Envelopes for up to 127 devices, each a few KiB.
constexpr std::size_t kEventBodyLimit = 4 * 1024 * 1024;

struct EventBody {
  Uuid client_event_id;
  Uuid conversation_id;
  std::vector<wire::V2EventEnvelope> envelopes;
  std::string event_kind;
  std::vector<wire::V2EventRoster> rosters;

  static constexpr auto wire() {
    using B = EventBody;
    return wire::record<B>("V2EventSubmission",
                           wire::required("client_event_id", &B::client_event_id),
                           wire::required("conversation_id", &B::conversation_id),
                           wire::required("envelopes", &B::envelopes),
                           wire::required("event_kind", &B::event_kind),
                           wire::required("rosters", &B::rosters));
  }
};

// The boundaries an event was accepted with, as stored beside it.
struct StoredRosters {
  std::vector<wire::V2EventRoster> rosters;

  static constexpr auto wire() {
    return wire::record<StoredRosters>("StoredRosters",
                                       wire::required("rosters", &StoredRosters::rosters));
  }
};

struct StoredEvent {
  Uuid conversation_id;
  std::int64_t server_sequence = 0;
  std::int64_t event_order = 0;
  std::vector<wire::V2EventRoster> rosters;
};

Result<std::optional<StoredEvent>> earlier_submission(Database& db, const Uuid& sender,
                                                      const Uuid& client_event_id) {
  auto row = db.query(
      "SELECT server_sequence, event_order, rosters, conversation_id FROM events"
      " WHERE sender_device_id = ?1 AND client_event_id = ?2;",
      sender.to_string(), client_event_id.to_string());
  if (!row) return std::unexpected(std::move(row.error()));
  auto found = row->step();
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::optional<StoredEvent>();
  auto rosters = wire::read<StoredRosters>(row->text(2));
  if (!rosters) return fail("stored event rosters do not decode");
  auto conversation = Uuid::parse(row->text(3));
  if (!conversation) return fail("a stored event's conversation id does not parse");
  return std::optional<StoredEvent>(
      StoredEvent{*conversation, row->integer(0), row->integer(1), std::move(rosters->rosters)});
}

std::vector<wire::V2EventRoster> by_account(std::vector<wire::V2EventRoster> rosters) {
  std::ranges::sort(rosters, {}, &wire::V2EventRoster::account_id);
  return rosters;
}

// The devices of an account admitted and revoked after a boundary that a sender encrypted with.
struct DeviceChanges {
  std::set<Uuid> admitted;
  std::set<Uuid> revoked;
};

// The changes since `boundary` when it is an earlier head of its account's chain that only
// admits and revokes follow; none otherwise.
Result<std::optional<DeviceChanges>> changes_since(Database& db,
                                                   const wire::V2EventRoster& boundary) {
  namespace dt = device_trust;
  auto chain = load_chain(db, boundary.account_id);
  if (!chain) return std::unexpected(std::move(chain.error()));
  const auto head = std::ranges::find(*chain, boundary.sequence, [](const dt::SignedTransition& t) {
    return t.transition.sequence;
  });
  if (head == chain->end() || head->transition.revocation_epoch != boundary.revocation_epoch ||
      base64_encode(dt::transition_hash(*head), Base64::url_unpadded) != boundary.head_hash) {
    return std::optional<DeviceChanges>();
  }
  DeviceChanges changes;
  for (auto later = std::next(head); later != chain->end(); ++later) {
    const dt::TrustTransition& transition = later->transition;
    if (transition.action == dt::TransitionAction::Admit) {
      changes.admitted.insert(transition.subject_device_id);
    } else if (transition.action == dt::TransitionAction::Revoke) {
      changes.revoked.insert(transition.subject_device_id);
    } else {
      return std::optional<DeviceChanges>();
    }
  }
  return std::optional(std::move(changes));
}

// One boundary per account of the roster, each the current head or an earlier one that only
// device changes follow; 409 otherwise.
Checked<DeviceChanges> changes_since_boundaries(Database& db,
                                                const std::vector<wire::V2EventRoster>& sent,
                                                const std::vector<wire::V2EventRoster>& current) {
  const auto stale = [] { return refuse(409, "the event's roster boundaries are stale"); };
  const std::vector<wire::V2EventRoster> sent_sorted = by_account(sent);
  const std::vector<wire::V2EventRoster> current_sorted = by_account(current);
  if (sent_sorted.size() != current_sorted.size()) return stale();
  DeviceChanges all;
  for (std::size_t i = 0; i < sent_sorted.size(); ++i) {
    if (sent_sorted[i].account_id != current_sorted[i].account_id) return stale();
    if (sent_sorted[i] == current_sorted[i]) continue;
    auto changes = changes_since(db, sent_sorted[i]);
    if (!changes) return internal_failure(changes.error());
    if (!*changes) return stale();
    all.admitted.merge((*changes)->admitted);
    all.revoked.merge((*changes)->revoked);
  }
  return all;
}

// The envelopes must be one per roster device other than the sender, each readable, except
// that devices admitted since the sender's boundaries may lack one; for a planted roster, one
// for some of its devices.
Checked<bool> check_envelopes(const std::vector<wire::V2EventEnvelope>& envelopes,
                              const wire::DeliveryRoster& roster, const Uuid& sender,
                              bool planted, const DeviceChanges& changes) {
  std::set<Uuid> addressed;
  for (const wire::V2EventEnvelope& envelope : envelopes) {
    if (!addressed.insert(envelope.recipient_device_id).second) {
      return refuse(400, "a device has two envelopes");
    }
    auto ciphertext = base64_decode(envelope.ciphertext, Base64::url_unpadded);
    if (!ciphertext || ciphertext->empty()) {
      return refuse(400, "an envelope's `ciphertext` is not base64url without padding");
    }
  }
  std::set<Uuid> expected;
  for (const wire::DeliveryAccount& account : roster.accounts) {
    for (const wire::DeliveryDevice& device : account.devices) {
      if (device.device_id != sender) expected.insert(device.device_id);
    }
  }
  std::set<Uuid> missing;
  std::ranges::set_difference(expected, addressed, std::inserter(missing, missing.end()));
  const bool exact = std::ranges::includes(expected, addressed) &&
                     std::ranges::includes(changes.admitted, missing);
  if (planted ? !std::ranges::includes(expected, addressed) : !exact) {
    return refuse(409, "the envelopes are not for the conversation's current devices");
  }
  return true;
}

wire::SendV2EventResponse reply_of(const StoredEvent& event, bool duplicate) {
  return {static_cast<std::uint64_t>(event.server_sequence),
          static_cast<std::uint64_t>(event.event_order), duplicate, event.rosters};
}

Checked<StoredEvent> store_event(ServerState& state, const Caller& caller, const EventBody& body,
                                 std::vector<wire::V2EventRoster> rosters) {
  Database& db = state.database;
  const std::string conversation = body.conversation_id.to_string();
  if (auto counted = db.execute(
          "UPDATE conversations SET event_count = event_count + 1 WHERE conversation_id = ?1;",
          conversation);
      !counted) {
    return internal_failure(counted.error());
  }
  auto order = db.query("SELECT event_count FROM conversations WHERE conversation_id = ?1;",
                        conversation);
  if (!order) return internal_failure(order.error());
  if (auto stepped = order->step(); !stepped) return internal_failure(stepped.error());
  StoredEvent event{body.conversation_id, 0, order->integer(0), std::move(rosters)};
  if (auto inserted = db.execute(
          "INSERT INTO events (conversation_id, event_order, sender_device_id, client_event_id,"
          " event_kind, created_at_ms, rosters) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7);",
          conversation, event.event_order, caller.device_id.to_string(),
          body.client_event_id.to_string(), body.event_kind, state.clock.now_ms(),
          wire::write(StoredRosters{event.rosters}));
      !inserted) {
    return internal_failure(inserted.error());
  }
  auto sequence = db.query_integer("SELECT last_insert_rowid();");
  if (!sequence) return internal_failure(sequence.error());
  event.server_sequence = *sequence;
  for (const wire::V2EventEnvelope& envelope : body.envelopes) {
    if (auto appended = append_to_stream(db, envelope.recipient_device_id, event.server_sequence,
                                         envelope.ciphertext);
        !appended) {
      return internal_failure(appended.error());
    }
  }
  return event;
}

Response submit_event(ServerState& state, const Request& request) {
  auto caller = authenticate(state, request);
  if (!caller) return std::move(caller.error());
  auto body = read_json_body<EventBody>(request);
  if (!body) return std::move(body.error());
  if (body->event_kind != wire::kDirectEventKind) {
    return text_response(400, "`event_kind` is \"message.olm.v1\"");
  }
  Database& db = state.database;
  auto conversation = member_conversation(db, body->conversation_id, caller->device_id);
  if (!conversation) return std::move(conversation.error());
  auto earlier = earlier_submission(db, caller->device_id, body->client_event_id);
  if (!earlier) return internal_error(earlier.error());
  if (*earlier) {
    if ((*earlier)->conversation_id != body->conversation_id) {
      return text_response(409, "`client_event_id` was used in another conversation");
    }
    return json_response(200, reply_of(**earlier, true));
  }

  auto roster = served_delivery_roster(state, *conversation, caller->device_id);
  if (!roster) return std::move(roster.error());
  std::vector<wire::V2EventRoster> current = roster_boundaries(*roster);
  auto changes = changes_since_boundaries(db, body->rosters, current);
  if (!changes) return std::move(changes.error());
  // Nothing is stored or notified for a device revoked since.
  std::erase_if(body->envelopes, [&](const wire::V2EventEnvelope& envelope) {
    return changes->revoked.contains(envelope.recipient_device_id);
  });
  if (auto checked = check_envelopes(body->envelopes, *roster, caller->device_id,
                                     roster_is_planted(state, conversation->conversation_id, caller->device_id),
                                     *changes);
      !checked) {
    return std::move(checked.error());
  }
  auto transaction = db.begin();
  if (!transaction) return internal_error(transaction.error());
  auto stored = store_event(state, *caller, *body, std::move(current));
  if (!stored) return std::move(stored.error());
  if (auto committed = transaction->commit(); !committed) return internal_error(committed.error());
  for (const wire::V2EventEnvelope& envelope : body->envelopes) {
    state.push.notify(envelope.recipient_device_id);
  }
  return json_response(200, reply_of(*stored, false));
}

}  // namespace

void register_event_routes(ServerState& state) {
  state.router.add_large(
      http::verb::post, "/v2/events",
      [&state](const Request& request) { return submit_event(state, request); }, kEventBodyLimit,
      [&state](const Request& request) { return refusal_of(authenticate(state, request)); });
}

}  // namespace zb::devserver
