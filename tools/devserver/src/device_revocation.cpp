// A trusted device revoking another device of its account: the revoke transition must extend
// the current head, by the caller, of the device the path names, with the user's presence
// proven. Committing it cuts the revoked device off: its bearer and refresh tokens stop
// working, it leaves every conversation, and its push sockets close.

#include <utility>

#include "database.hpp"
#include "presence_challenges.hpp"
#include "routes.hpp"
#include "secrets.hpp"
#include "sessions.hpp"
#include "trust_chains.hpp"
#include "zb/base/base64.hpp"
#include "zb/device_trust/secure_bytes.hpp"
#include "zb/device_trust/transition.hpp"
#include "zb/multi_device/binary_fields.hpp"
#include "zb/multi_device/transition_signing.hpp"
#include "zb/wire/records/delivery.hpp"
#include "zb/wire/records/devices.hpp"

namespace zb::devserver {
namespace {

namespace dt = device_trust;

// The body as the client writes it (write_device_revocation_request).
struct DeviceRevocationBody {
  // Must equal the key inside the signed transition, and is also what a repeated request is looked
  // up by in device_revocations.
  Uuid idempotency_key;
  // With the hash and the epoch below, this names the trust head the client built its transition
  // on. All three are compared with the chain's head inside the commit's transaction.
  std::uint64_t expected_sequence = 0;
  std::string expected_head_hash;
  std::uint64_t expected_revocation_epoch = 0;
  std::string transition_body;
  std::string transition_signature;
  Uuid challenge_id;
  std::string presence_signature;
  std::string reason;

  static constexpr auto wire() {
    using B = DeviceRevocationBody;
    return wire::record<B>(
        "DeviceRevocationRequest", wire::required("idempotency_key", &B::idempotency_key),
        wire::required("expected_sequence", &B::expected_sequence),
        wire::required("expected_head_hash", &B::expected_head_hash),
        wire::required("expected_revocation_epoch", &B::expected_revocation_epoch),
        wire::required("transition_body", &B::transition_body),
        wire::required("transition_signature", &B::transition_signature),
        wire::required("challenge_id", &B::challenge_id),
        wire::required("presence_signature", &B::presence_signature),
        wire::required("reason", &B::reason));
  }
};

struct DeviceRevocationReply {
  wire::RevocationBoundary boundary;

  // Marks the reply as one that is not written directly; json_response writes it through
  // ServerReply, which sets this flag to false.
  static constexpr bool read_only = true;
  static constexpr auto wire() {
    return wire::record<DeviceRevocationReply>(
        "DeviceRevocationResponse", wire::required("boundary", &DeviceRevocationReply::boundary));
  }
};

// A revocation committed before, found by its idempotency key.
struct StoredRevocation {
  Uuid account_id;
  // Hash of the request body's raw text, so a repeat must match byte for byte: the same values
  // with other spacing or key order count as another body.
  Bytes body_hash;
  wire::RevocationBoundary boundary;
};

// Looks a revocation up by key alone, whichever account made it; the caller compares the account.
// An unknown key gives an empty optional, while a database failure or an unreadable stored id
// gives a 500 refusal.
Checked<std::optional<StoredRevocation>> find_revocation(Database& db, const Uuid& key) {
  auto found = db.query(
      "SELECT account_id, body_hash, sequence, head_hash, revocation_epoch, committed_at_ms "
      "FROM device_revocations WHERE idempotency_key = ?1;",
      key.to_string());
  if (!found) return internal_failure(found.error());
  auto row = found->step();
  if (!row) return internal_failure(row.error());
  if (!*row) return std::optional<StoredRevocation>();
  auto account_id = Uuid::parse(found->text(0));
  if (!account_id) return internal_failure(account_id.error());
  // The sequence and epoch were cast to signed integers for storage and are cast back here. The
  // time is kept as milliseconds and formatted again, which gives the same text as the first
  // answer.
  return std::optional(StoredRevocation{
      *account_id,
      found->blob(1),
      {static_cast<std::uint64_t>(found->integer(2)), found->text(3),
       static_cast<std::uint64_t>(found->integer(4)), format_timestamp(found->integer(5))}});
}

// A deactivation of the path's device by the caller, keyed by its own random bytes.
Checked<void> check_revocation(const dt::TrustTransition& transition,
                               const DeviceRevocationBody& body, const Caller& caller,
                               const Uuid& target) {
  if (transition.action != dt::TransitionAction::Revoke) {
    return refuse(400, "the transition is not a revocation");
  }
  if (transition.actor_device_id != caller.device_id) {
    return refuse(400, "the revocation's actor is not the caller");
  }
  // Ties the signed subject to the path. The handler later cuts off the path's device, so without
  // this check a transition revoking one device could end the sessions of another.
  if (transition.subject_device_id != target) {
    return refuse(400, "the revocation's subject is not the path's device");
  }
  // The reason is given twice, as the transition's own code and as the body's text, and both must
  // say deactivation.
  if (transition.reason != multi_device::kDeactivateReason || body.reason != wire::kRevocationReason) {
    return refuse(400, "the revocation is not a deactivation");
  }
  // Storing the revocation under the transition's own key means one signed transition cannot be
  // sent again under a fresh key to get past the lookup of earlier revocations.
  if (body.idempotency_key != transition.idempotency_key) {
    return refuse(400, "`idempotency_key` is not the transition's own");
  }
  return {};
}

// Tells a malformed request from an outdated one: a hash that does not decode is 400, while a
// well-formed head that is no longer the account's is 409.
Checked<void> check_expected_head(const DeviceRevocationBody& body,
                                  const std::optional<crypto::TrustCheckpoint>& head) {
  // The exact length matters to the std::equal below, which runs over the decoded bytes only: a
  // shorter value would match on a mere prefix, and an empty one would match any head.
  auto expected_head = multi_device::decode_base64url_exact(body.expected_head_hash, 32);
  if (!expected_head) {
    return refuse(400, "`expected_head_hash`: " + expected_head.error().to_string());
  }
  // An account with no chain yet has no head to extend and is refused here too, before the head is
  // dereferenced.
  if (!head || body.expected_sequence != head->sequence ||
      !std::equal(expected_head->begin(), expected_head->end(), head->head_hash.begin()) ||
      body.expected_revocation_epoch != head->revocation_epoch) {
    return refuse(409, "the account's trust head has moved");
  }
  return {};
}

// In the commit's transaction: no session of the device is left, nor any membership.
Status cut_off(Database& db, const Uuid& device_id) {
  // Sessions go first; if that fails, the memberships are not touched and the caller returns
  // before its commit.
  if (auto ended = db.execute("DELETE FROM sessions WHERE device_id = ?1;", device_id.to_string());
      !ended) {
    return ended;
  }
  return db.execute("DELETE FROM conversation_members WHERE device_id = ?1;",
                    device_id.to_string());
}

// Records the head that the revocation produced, not the one the client expected, because
// find_revocation rebuilds the reply's boundary from these columns.
Status store_revocation(Database& db, const DeviceRevocationBody& body, const Uuid& account_id,
                        const Bytes& body_hash, const crypto::TrustCheckpoint& head,
                        std::int64_t now) {
  return db.execute(
      "INSERT INTO device_revocations (idempotency_key, account_id, body_hash, sequence, "
      "head_hash, revocation_epoch, committed_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7);",
      body.idempotency_key.to_string(), account_id.to_string(), Blob{body_hash},
      static_cast<std::int64_t>(head.sequence), base64_encode(head.head_hash, Base64::url_unpadded),
      static_cast<std::int64_t>(head.revocation_epoch), now);
}

// POST /v2/account/devices/{device_id}/revoke, by an active device of the account.
Response revoke_device(ServerState& state, const Request& request) {
  auto caller = authenticate(state, request);
  if (!caller) return std::move(caller.error());
  auto target = uuid_parameter(request, "device_id");
  if (!target) return std::move(target.error());
  auto body = read_json_body<DeviceRevocationBody>(request);
  if (!body) return std::move(body.error());
  // Taken over the body as received, not over the parsed record, and used both to recognise a
  // repeat and to store this revocation.
  const Bytes body_hash = secret_hash(request.message.body());
  Database& db = state.database;

  // The same revocation again (its answer was lost) gets the same answer, without its spent
  // challenge being looked at; the same key with another body is a conflict.
  auto earlier = find_revocation(db, body->idempotency_key);
  if (!earlier) return std::move(earlier.error());
  if (*earlier) {
    // A key used by another account gets the same 409 as a changed body, so the stored boundary is
    // returned only to the account that made it.
    if ((*earlier)->account_id != caller->account_id ||
        !dt::constant_time_equal((*earlier)->body_hash, body_hash)) {
      return text_response(409, "the idempotency key was used for another revocation");
    }
    return json_response(200, DeviceRevocationReply{(*earlier)->boundary});
  }

  // Reached only for a new key. The checks from here to the transaction need no database access,
  // so a malformed request is refused before its presence challenge is used.
  auto revocation =
      decode_signed_transition(body->transition_body, body->transition_signature);
  if (!revocation) return std::move(revocation.error());
  if (auto fits = check_revocation(revocation->transition, *body, *caller, *target); !fits) {
    return std::move(fits.error());
  }
  auto presence_signature = multi_device::decode_base64url_exact(body->presence_signature, 64);
  if (!presence_signature) {
    return text_response(400, "`presence_signature`: " + presence_signature.error().to_string());
  }

  // Read once, so that the challenge check, the stored row and the reply share one time, and a
  // repeat later reports the same committed_at.
  const std::int64_t now = state.clock.now_ms();
  // Using the challenge, extending the chain, cutting the device off and recording the answer
  // belong to one transaction. Each refusal or failure below returns before the commit.
  auto transaction = db.begin();
  if (!transaction) return internal_error(transaction.error());
  if (auto present = use_presence_challenge(db, caller->device_id, body->challenge_id,
                                            *presence_signature, now);
      !present) {
    return std::move(present.error());
  }
  // Read inside the transaction, so the head compared with the client's is the one that
  // append_transition then extends.
  auto head = chain_head(db, caller->account_id);
  if (!head) return internal_error(head.error());
  if (auto current = check_expected_head(*body, *head); !current) {
    return std::move(current.error());
  }
  // The result is the new head; its sequence, hash and epoch go into both the stored row and the
  // reply.
  auto appended = append_transition(db, caller->account_id, *revocation);
  if (!appended) return std::move(appended.error());
  if (auto cut = cut_off(db, *target); !cut) return internal_error(cut.error());
  // Stored together with the transition, so that a client whose answer was lost finds its
  // revocation by key instead of failing the head check, as the head has moved by then.
  if (auto stored = store_revocation(db, *body, caller->account_id, body_hash, *appended, now);
      !stored) {
    return internal_error(stored.error());
  }
  if (auto committed = transaction->commit(); !committed) return internal_error(committed.error());
  // Sockets are closed only after the commit. Closing them earlier would disconnect a device that
  // stays trusted if the commit fails.
  state.push.close_device(*target);
  return json_response(
      200, DeviceRevocationReply{{appended->sequence,
                                  base64_encode(appended->head_hash, Base64::url_unpadded),
                                  appended->revocation_epoch, format_timestamp(now)}});
}

}  // namespace

void register_device_revocation_routes(ServerState& state) {
  state.router.add(http::verb::post, "/v2/account/devices/{device_id}/revoke",
                   [&state](const Request& request) { return revoke_device(state, request); });
}

}  // namespace zb::devserver
