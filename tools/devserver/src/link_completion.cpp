// The new device's last three requests of a link, each proving the bootstrap credential of the
// approval: the key-setup acknowledgement (in its body), the pending-ADMIT fetch (in
// "x-bootstrap-credential") and the consume (in its body), which commits the ADMIT and makes
// the new device an active device of the account with a session of its own.

#include <utility>

#include "accounts.hpp"
#include "device_links.hpp"
#include "routes.hpp"
#include "secrets.hpp"
#include "sessions.hpp"
#include "trust_chains.hpp"
#include "zb/device_trust/ed25519.hpp"
#include "zb/device_trust/mdtp_hash.hpp"
#include "zb/device_trust/secure_bytes.hpp"
#include "zb/multi_device/binary_fields.hpp"
#include "zb/wire/records/devices.hpp"
#include "zb/wire/records/session.hpp"

namespace zb::devserver {
namespace {

namespace dt = device_trust;

constexpr std::string_view kCredentialHeader = "x-bootstrap-credential";

// The body of POST /v2/device-links/{id}/key-setup, as the new device writes it.
struct LinkKeySetupBody {
  // Sent as the base64url text that the approval answered, since the stored hash was taken over
  // that text.
  std::string bootstrap_credential;
  std::string challenge;
  std::string issuer_proof;
  std::string target_proof;
  // Signature by the claimed bundle's signing key over T, the challenge and both proofs together.
  std::string target_signature;
  std::string transcript_hash;

  static constexpr auto wire() {
    using K = LinkKeySetupBody;
    return wire::record<K>("LinkKeySetupRequest",
                           wire::required("bootstrap_credential", &K::bootstrap_credential),
                           wire::required("challenge", &K::challenge),
                           wire::required("issuer_proof", &K::issuer_proof),
                           wire::required("target_proof", &K::target_proof),
                           wire::required("target_signature", &K::target_signature),
                           wire::required("transcript_hash", &K::transcript_hash));
  }
};

// The body of POST /v2/device-links/{id}/consume.
struct LinkConsumeBody {
  std::string bootstrap_credential;
  // This and the two numbers below describe the head before the ADMIT is appended. All three must
  // match the stored head, or the consume is answered with 409.
  std::string expected_head_hash;
  std::uint64_t expected_revocation_epoch = 0;
  std::uint64_t expected_sequence = 0;
  // Not a free choice of the client: it must repeat the idempotency key inside the pending ADMIT.
  Uuid idempotency_key;
  std::string target_consume_signature;
  // Compared as text with the stored ADMIT encoded as unpadded base64url, so the client sends back
  // exactly what the pending-ADMIT fetch gave it.
  std::string transition_body;
  std::string transition_signature;

  static constexpr auto wire() {
    using C = LinkConsumeBody;
    return wire::record<C>(
        "LinkConsumeRequest", wire::required("bootstrap_credential", &C::bootstrap_credential),
        wire::required("expected_head_hash", &C::expected_head_hash),
        wire::required("expected_revocation_epoch", &C::expected_revocation_epoch),
        wire::required("expected_sequence", &C::expected_sequence),
        wire::required("idempotency_key", &C::idempotency_key),
        wire::required("target_consume_signature", &C::target_consume_signature),
        wire::required("transition_body", &C::transition_body),
        wire::required("transition_signature", &C::transition_signature));
  }
};

// The approval's credential: its hash must match (compared in constant time), else 403.
Checked<void> check_credential(const DeviceLinkRow& link, std::string_view credential) {
  const Bytes hash = secret_hash(credential);
  // A link without a stored hash is refused as well, with the same 403 as a wrong credential, so
  // the answer does not tell the two apart.
  if (link.bootstrap_hash.empty() || !dt::constant_time_equal(hash, link.bootstrap_hash)) {
    return refuse(403, "the bootstrap credential does not match");
  }
  return {};
}

Checked<void> check_unexpired(const DeviceLinkRow& link, std::int64_t now_ms) {
  // The expiry itself is already too late: with 1,120,000 stored, 1,119,999 passes and 1,120,000
  // is refused. Consumption relies on this when it sets the expiry to the current time.
  if (now_ms >= link.bootstrap_expires_at_ms) {
    return refuse(403, "the bootstrap credential has expired");
  }
  return {};
}

// Compares the state as of `now_ms`, through visible_state, instead of the stored column, so the
// passing of time counts too.
Checked<void> check_state(const DeviceLinkRow& link, wire::LinkState wanted, std::int64_t now_ms) {
  if (visible_state(link, now_ms) != wanted) {
    return refuse(409, fmt::format("the device link is not {}", wire::enum_text(wanted)));
  }
  return {};
}

// Call it only after check_state has found the link approved or later. Without a stored ADMIT the
// signature has the wrong size, and that is reported as an internal failure, not as a client's
// mistake.
Checked<dt::SignedTransition> pending_admit(const DeviceLinkRow& link) {
  auto admit = dt::decode_trust_transition(link.pending_admit);
  if (!admit || link.pending_admit_signature.size() != dt::Signature64().size()) {
    return internal_failure(Error("a stored pending ADMIT does not read"));
  }
  return dt::SignedTransition{*admit, fixed<64>(link.pending_admit_signature)};
}

// Text that does not decode to 32 bytes gets the same 403 as a wrong hash. A fetch without the
// query parameter passes an empty string and ends there too.
Checked<void> check_transcript(const StoredClaim& claim, std::string_view text) {
  auto transcript = multi_device::decode_binary32(text);
  if (!transcript || !dt::constant_time_equal(*transcript, claim.transcript_hash)) {
    return refuse(403, "the transcript hash is not the claimed one");
  }
  return {};
}

// Changes the state alone. Both expiry times stay as the approval set them, so moving to key_setup
// buys the new device no more time.
Status set_state(Database& db, const DeviceLinkRow& link, wire::LinkState state) {
  return db.execute("UPDATE device_links SET state = ?2 WHERE link_id = ?1;",
                    link.link_id.to_string(), wire::enum_text(state));
}

// POST /v2/device-links/{link_id}/key-setup: the proofs of the key-setup exchange, signed by the
// new device. No credential header: the credential is in the body.
Response acknowledge_key_setup(ServerState& state, const Request& request) {
  auto link = find_link(state, request);
  if (!link) return std::move(link.error());
  auto body = read_json_body<LinkKeySetupBody>(request);
  if (!body) return std::move(body.error());
  const std::int64_t now = state.clock.now_ms();
  // The credential is this request's only authentication, so it is checked before the expiry and
  // the state; a caller without it learns neither.
  if (auto valid = check_credential(*link, body->bootstrap_credential); !valid) {
    return std::move(valid.error());
  }
  if (auto alive = check_unexpired(*link, now); !alive) return std::move(alive.error());
  if (auto approved = check_state(*link, wire::LinkState::approved, now); !approved) {
    return std::move(approved.error());
  }
  auto claim = stored_claim(*link);
  if (!claim) return std::move(claim.error());
  if (auto same = check_transcript(*claim, body->transcript_hash); !same) {
    return std::move(same.error());
  }
  auto challenge = digest_member("challenge", body->challenge);
  if (!challenge) return std::move(challenge.error());
  auto issuer_proof = digest_member("issuer_proof", body->issuer_proof);
  if (!issuer_proof) return std::move(issuer_proof.error());
  auto target_proof = digest_member("target_proof", body->target_proof);
  if (!target_proof) return std::move(target_proof.error());
  auto signature = multi_device::decode_base64url_exact(body->target_signature, 64);
  if (!signature) return text_response(400, "`target_signature`: " + signature.error().to_string());
  auto admit = pending_admit(*link);
  if (!admit) return std::move(admit.error());

  const dt::Digest32& t = claim->transcript_hash;
  // The ADMIT's parent is the head that the issuer's approval was checked against, so the proofs
  // are tied to that position of the chain without a query of the chain here.
  const dt::Digest32& head = admit->transition.parent_hash;
  // The order of the two names separates the proofs: the issuer's hashes "issuer" then "target",
  // the new device's the reverse. The same T, challenge and head therefore give two different
  // values, and one side's proof cannot be returned as the other's.
  const auto proof = [&](std::string_view prover, std::string_view verifier) {
    return dt::mdtp_hash(dt::labels::key_setup,
                         {t, *challenge, head, dt::text_bytes(prover), dt::text_bytes(verifier)});
  };
  if (proof("issuer", "target") != *issuer_proof || proof("target", "issuer") != *target_proof) {
    return text_response(403, "the key-setup proofs do not match the link");
  }
  // Covers both proofs and the challenge, so a single signature by the claimed device's key
  // confirms the whole exchange.
  const dt::Digest32 acknowledged =
      dt::mdtp_hash(dt::labels::key_setup_ack, {t, *challenge, *issuer_proof, *target_proof});
  if (!dt::verify_ed25519(claim->bundle.signing_key, acknowledged, *signature)) {
    return text_response(403, "the key-setup signature does not verify");
  }
  // The proofs and the signature are not stored; the new state is the only record that they were
  // accepted. A second acknowledgement then fails the approved check with 409.
  if (auto moved = set_state(state.database, *link, wire::LinkState::key_setup); !moved) {
    return internal_error(moved.error());
  }
  return Response{204, "", "text/plain; charset=utf-8"};
}

// GET /v2/device-links/{link_id}/pending-admit?transcript_hash=...
Response fetch_pending_admit(ServerState& state, const Request& request) {
  auto link = find_link(state, request);
  if (!link) return std::move(link.error());
  const auto header = request.message.find(kCredentialHeader);
  if (header == request.message.end()) return text_response(403, "missing x-bootstrap-credential");
  const std::int64_t now = state.clock.now_ms();
  if (auto valid = check_credential(*link, header->value()); !valid) {
    return std::move(valid.error());
  }
  if (auto alive = check_unexpired(*link, now); !alive) return std::move(alive.error());
  // The ADMIT is handed out only after the key setup was acknowledged. The fetch changes nothing,
  // so it can be repeated until the credential expires or the link is consumed.
  if (auto ready = check_state(*link, wire::LinkState::key_setup, now); !ready) {
    return std::move(ready.error());
  }
  auto claim = stored_claim(*link);
  if (!claim) return std::move(claim.error());
  const auto transcript = request.query.find("transcript_hash");
  if (auto same = check_transcript(
          *claim, transcript == request.query.end() ? std::string() : transcript->second);
      !same) {
    return std::move(same.error());
  }
  // Encodes the stored bytes the same way consume_link does for its comparison; another alphabet
  // or padding on one side would make an honest consume fail.
  return json_response(
      200, wire::PendingAdmit{base64_encode(link->pending_admit, Base64::url_unpadded),
                              base64_encode(link->pending_admit_signature, Base64::url_unpadded)});
}

// The new device joins the account: its row, the ADMIT committed (which makes it active with
// its keys), its claimed labels, its session; the link is consumed, which burns the credential.
Checked<IssuedSession> admit_device(ServerState& state, const DeviceLinkRow& link,
                                    const dt::SignedTransition& admit, std::int64_t now) {
  // Begins no transaction of its own: consume_link has one open and commits after this returns, so
  // the device, the ADMIT, the session and the consumed state take effect together.
  Database& db = state.database;
  const Uuid& device_id = admit.transition.subject_device_id;
  // The row comes first because appending the ADMIT activates this device and gives it its keys.
  if (auto created = create_device(db, device_id, link.account_id, std::nullopt, now); !created) {
    return internal_failure(created.error());
  }
  if (auto appended = append_transition(db, link.account_id, admit); !appended) {
    return std::unexpected(std::move(appended.error()));
  }
  if (auto labelled = set_device_label(db, device_id, link.target_name, link.target_platform);
      !labelled) {
    return internal_failure(labelled.error());
  }
  // Issued before the commit, so its tokens must not leave the server until consume_link has
  // committed.
  auto session = issue_session(state, device_id, SessionLifetimes{});
  if (!session) return internal_failure(session.error());
  // Setting the expiry to `now` is what burns the credential: check_unexpired refuses from that
  // very millisecond, even if the approval had left, say, 90 seconds.
  if (auto consumed =
          db.execute("UPDATE device_links SET state = 'consumed', bootstrap_expires_at_ms = ?2 "
                     "WHERE link_id = ?1;",
                     link.link_id.to_string(), now);
      !consumed) {
    return internal_failure(consumed.error());
  }
  return std::move(*session);
}

// POST /v2/device-links/{link_id}/consume.
Response consume_link(ServerState& state, const Request& request) {
  auto link = find_link(state, request);
  if (!link) return std::move(link.error());
  auto body = read_json_body<LinkConsumeBody>(request);
  if (!body) return std::move(body.error());
  const std::int64_t now = state.clock.now_ms();
  if (auto valid = check_credential(*link, body->bootstrap_credential); !valid) {
    return std::move(valid.error());
  }
  // The state is checked before the expiry, the other way round than in the key setup. Consumption
  // also ends the credential's lifetime, so a second consume is answered here with 409 and not as
  // an expired credential.
  if (auto ready = check_state(*link, wire::LinkState::key_setup, now); !ready) {
    return std::move(ready.error());
  }
  if (auto alive = check_unexpired(*link, now); !alive) return std::move(alive.error());
  auto admit = pending_admit(*link);
  if (!admit) return std::move(admit.error());
  // The client must name the exact ADMIT it is about to commit, body and signature, though the
  // server goes on to use its own stored copy.
  if (body->transition_body != base64_encode(link->pending_admit, Base64::url_unpadded) ||
      body->transition_signature !=
          base64_encode(link->pending_admit_signature, Base64::url_unpadded)) {
    return text_response(400, "the transition is not the pending ADMIT");
  }
  if (body->idempotency_key != admit->transition.idempotency_key) {
    return text_response(400, "`idempotency_key` is not the ADMIT's");
  }
  auto claim = stored_claim(*link);
  if (!claim) return std::move(claim.error());
  auto signature = multi_device::decode_base64url_exact(body->target_consume_signature, 64);
  if (!signature) {
    return text_response(400, "`target_consume_signature`: " + signature.error().to_string());
  }
  auto credential = base64_decode(body->bootstrap_credential, Base64::url_unpadded);
  if (!credential) return text_response(403, "the bootstrap credential does not match");
  // This hash covers the decoded bytes of the credential, while the stored bootstrap_hash covers
  // its base64url text. The two values differ and cannot replace each other: the new device signs
  // over this one.
  const Bytes acknowledgement = secret_hash(
      std::string_view(reinterpret_cast<const char*>(credential->data()), credential->size()));
  dt::secure_wipe(*credential);
  // The signed hash joins the link id, the credential and the full ADMIT, so a signature made for
  // one link or transition does not verify for another.
  const dt::Digest32 consumed =
      dt::mdtp_hash(dt::labels::target_consume,
                    {link->link_id.bytes, acknowledgement, dt::transition_hash(*admit)});
  if (!dt::verify_ed25519(claim->bundle.signing_key, consumed, *signature)) {
    return text_response(403, "the consume signature does not verify");
  }

  Database& db = state.database;
  // The head is read inside the same transaction that appends the ADMIT, so the comparison below
  // and the append work on one view of the chain.
  auto transaction = db.begin();
  if (!transaction) return internal_error(transaction.error());
  auto head = chain_head(db, link->account_id);
  if (!head) return internal_error(head.error());
  auto expected_head = digest_member("expected_head_hash", body->expected_head_hash);
  if (!expected_head) return std::move(expected_head.error());
  // Guards against a chain that moved since the approval: if the client expects sequence 4 and the
  // head is already at 5, nothing is written and the answer is 409. An account without a head is
  // refused in the same way.
  if (!*head || body->expected_sequence != (*head)->sequence ||
      *expected_head != (*head)->head_hash ||
      body->expected_revocation_epoch != (*head)->revocation_epoch) {
    return text_response(409, "the account's trust head has moved");
  }
  auto session = admit_device(state, *link, *admit, now);
  if (!session) return std::move(session.error());
  if (auto committed = transaction->commit(); !committed) return internal_error(committed.error());
  const dt::TrustTransition& transition = admit->transition;
  // The trust summary is taken from the ADMIT itself, without reading the chain again, because the
  // ADMIT just appended is the new head. The refresh expiry is left empty when the session has
  // none.
  return json_response(
      200,
      wire::LinkedDeviceCredentials{
          transition.subject_device_id,
          session->access_token,
          session->refresh_token,
          format_timestamp(session->access_expires_at_ms),
          session->refresh_expires_at_ms
              ? std::optional(format_timestamp(*session->refresh_expires_at_ms))
              : std::nullopt,
          {transition.sequence, base64_encode(dt::transition_hash(*admit), Base64::url_unpadded),
           transition.revocation_epoch, format_timestamp(now)}});
}

// POST /test-hooks/accounts/{account_id}/transitions with a TrustTransitionWire body: the
// transition is committed as any other, after a device row for a subject the account lacks.
Response commit_transition(ServerState& state, const Request& request) {
  auto account_id = uuid_parameter(request, "account_id");
  if (!account_id) return std::move(account_id.error());
  auto body = read_json_body<wire::TrustTransitionWire>(request);
  if (!body) return std::move(body.error());
  auto encoded = multi_device::decode_base64url_exact(body->signed_bytes, dt::kTrustTransitionSize);
  auto signature = multi_device::decode_base64url_exact(body->signature, 64);
  auto transition = encoded ? dt::decode_trust_transition(*encoded)
                            : dt::refuse(dt::DeviceTrustError::InvalidCanonicalObject);
  // One answer covers a body or a signature of the wrong length and a transition that is not
  // canonical. Past it, fixed<64> has its 64 bytes.
  if (!signature || !transition) return text_response(400, "the transition does not read");
  const dt::SignedTransition next{*transition, fixed<64>(*signature)};

  Database& db = state.database;
  auto transaction = db.begin();
  if (!transaction) return internal_error(transaction.error());
  auto subject = find_device(db, next.transition.subject_device_id);
  if (!subject) return internal_error(subject.error());
  // A known subject keeps its row, so a transition about an existing device does not create it
  // twice. A new row shares the transaction with the append and is not committed if the chain
  // refuses the transition.
  if (!*subject) {
    if (auto created = create_device(db, next.transition.subject_device_id, *account_id,
                                     std::nullopt, state.clock.now_ms());
        !created) {
      return internal_error(created.error());
    }
  }
  // The chain rules apply here as they do in a consume; the hook skips the link's steps, not the
  // verification of the transition.
  auto head = append_transition(db, *account_id, next);
  if (!head) return std::move(head.error());
  if (auto committed = transaction->commit(); !committed) return internal_error(committed.error());
  return json_response(200, trust_summary(*head));
}

}  // namespace

void register_link_completion_routes(ServerState& state) {
  state.router.add(
      http::verb::post, "/v2/device-links/{link_id}/key-setup",
      [&state](const Request& request) { return acknowledge_key_setup(state, request); });
  state.router.add(
      http::verb::get, "/v2/device-links/{link_id}/pending-admit",
      [&state](const Request& request) { return fetch_pending_admit(state, request); });
  state.router.add(http::verb::post, "/v2/device-links/{link_id}/consume",
                   [&state](const Request& request) { return consume_link(state, request); });
  // Without hooks the route is never added, so the router does not know the path at all. The
  // choice is made once, at registration.
  if (state.hooks) {
    state.router.add(
        http::verb::post, "/test-hooks/accounts/{account_id}/transitions",
        [&state](const Request& request) { return commit_transition(state, request); });
  }
}

}  // namespace zb::devserver
