// The new device's claim of a link and the issuer's approval of it. The claim names the new
// device and proves that it holds the bundle's key over the link's transcript hash T; the
// approval proves the issuer's user present, signs T and the claim's proof, and brings the ADMIT
// that the chain rules accept as the head's successor. The ADMIT stays pending: the link's
// consumption commits it.

#include <algorithm>
#include <utility>

#include "accounts.hpp"
#include "device_links.hpp"
#include "link_credentials.hpp"
#include "presence_challenges.hpp"
#include "routes.hpp"
#include "secrets.hpp"
#include "trust_chains.hpp"
#include "zb/device_trust/ed25519.hpp"
#include "zb/device_trust/link_objects.hpp"
#include "zb/device_trust/secure_bytes.hpp"
#include "zb/multi_device/binary_fields.hpp"
#include "zb/wire/records/session.hpp"

namespace zb::devserver {
namespace {

namespace dt = device_trust;

// A claim or an approval keeps the link open this long after it, so that the relay's expiry
// stays inside the client's window during the key setup.
constexpr std::int64_t kLinkStepLifetimeMs = 120 * 1000;
// Counted from the approval, not from the first use: an approval at 1,000,000 ms gives a
// credential that check_unexpired refuses from 1,120,000 ms on. The key setup does not extend it,
// so the new device's remaining requests share this one window.
constexpr std::int64_t kBootstrapLifetimeMs = 120 * 1000;

// The body of POST /v2/device-links/{id}/claim as the client writes it
// (write_link_claim_request); the client never reads one, so its reader lives here.
struct LinkClaimBody {
  // Stored as the text the client sent, like the two members after it; stored_claim decodes all
  // three again for the approval and the later steps.
  std::string target_bundle;
  std::string transcript_hash;
  // 64 bytes once decoded, verified against T, the bundle's hash and the bundle itself.
  std::string target_pop;
  std::string name;
  std::string platform;

  static constexpr auto wire() {
    using C = LinkClaimBody;
    return wire::record<C>("LinkClaimRequest", wire::required("target_bundle", &C::target_bundle),
                           wire::required("transcript_hash", &C::transcript_hash),
                           wire::required("target_pop", &C::target_pop),
                           wire::required("name", &C::name),
                           wire::required("platform", &C::platform));
  }
};

// The body of POST /v2/device-links/{id}/approve (write_link_approval_request).
struct LinkApprovalBody {
  // Does two jobs: it marks a repeated approval, and the bootstrap credential is derived from it,
  // so a retry must send the same key to get the same credential.
  Uuid idempotency_key;
  // Signature over T, the claim's proof and the current head's hash, so it holds for one claim at
  // one position of the chain.
  std::string issuer_approval;
  // Once decoded and checked, these bytes are stored as they are. The consume request must bring
  // the same transition back, so nothing here is rebuilt from the decoded form.
  std::string admit_transition_body;
  std::string admit_transition_signature;
  Uuid challenge_id;
  std::string presence_signature;

  static constexpr auto wire() {
    using A = LinkApprovalBody;
    return wire::record<A>(
        "LinkApprovalRequest", wire::required("idempotency_key", &A::idempotency_key),
        wire::required("issuer_approval", &A::issuer_approval),
        wire::required("admit_transition_body", &A::admit_transition_body),
        wire::required("admit_transition_signature", &A::admit_transition_signature),
        wire::required("challenge_id", &A::challenge_id),
        wire::required("presence_signature", &A::presence_signature));
  }
};

// A member of `length` bytes; 400 naming the member when it does not decode.
Checked<Bytes> bytes_member(std::string_view name, std::string_view text, std::size_t length) {
  // The decoder accepts exactly `length` bytes and nothing shorter or longer, which is why callers
  // hand the result to fixed<N> without another size check.
  auto bytes = multi_device::decode_base64url_exact(text, length);
  if (!bytes) return refuse(400, fmt::format("`{}`: {}", name, bytes.error().to_string()));
  return std::move(*bytes);
}

// Records a claim that claim_link has already checked. The statement selects the row by link_id
// alone and does not look at the old state, so a caller must have found the link pending first.
Status set_claim(Database& db, const DeviceLinkRow& link, const LinkClaimBody& body,
                 const Uuid& target_device_id, std::int64_t expires_at_ms) {
  return db.execute(
      "UPDATE device_links SET state = 'claimed', target_name = ?2, target_platform = ?3, "
      "target_device_id = ?4, target_bundle = ?5, transcript_hash = ?6, target_pop = ?7, "
      "expires_at_ms = ?8 WHERE link_id = ?1;",
      link.link_id.to_string(), body.name, body.platform, target_device_id.to_string(),
      body.target_bundle, body.transcript_hash, body.target_pop, expires_at_ms);
}

// POST /v2/device-links/{link_id}/claim, with the link code's capability.
Response claim_link(ServerState& state, const Request& request) {
  auto link = find_link(state, request);
  if (!link) return std::move(link.error());
  // Comes before the state check, so that only a holder of the link code's capability learns
  // whether the link is still pending.
  if (auto allowed = authenticate_link_target(request, *link); !allowed) {
    return std::move(allowed.error());
  }
  // One reading of the clock serves the state check, the new expiry and the summary, so the three
  // cannot disagree about the time.
  const std::int64_t now = state.clock.now_ms();
  if (visible_state(*link, now) != wire::LinkState::pending) {
    return text_response(409, "the device link is not pending");
  }
  auto body = read_json_body<LinkClaimBody>(request);
  if (!body) return std::move(body.error());
  auto bundle_bytes = bytes_member("target_bundle", body->target_bundle, dt::kDeviceBundleSize);
  if (!bundle_bytes) return std::move(bundle_bytes.error());
  auto bundle = dt::decode_device_bundle(*bundle_bytes);
  if (!bundle) return text_response(400, "`target_bundle` is not a canonical device bundle");
  auto transcript = bytes_member("transcript_hash", body->transcript_hash, 32);
  if (!transcript) return std::move(transcript.error());
  auto pop = bytes_member("target_pop", body->target_pop, 64);
  if (!pop) return std::move(pop.error());
  // size() counts bytes, not characters: a name of 300 two-byte letters takes 600 bytes and is
  // refused.
  if (body->name.size() > kMaxLabelBytes || body->platform.size() > kMaxLabelBytes) {
    return text_response(400, "`name` and `platform` hold at most 512 bytes each");
  }

  Database& db = state.database;
  auto transaction = db.begin();
  if (!transaction) return internal_error(transaction.error());
  // The claimed id must be new to the server, because admit_device later creates a device row
  // under it when the link is consumed.
  auto known = find_device(db, bundle->device_id);
  if (!known) return internal_error(known.error());
  if (*known) return text_response(409, "the device id belongs to a device of this server");
  // Proves that the claimant holds the key of the bundle it presents. Without this check a claim
  // could name a bundle copied from another device.
  if (!dt::verify_target_pop(fixed<32>(*transcript), dt::bundle_hash(*bundle), *pop, *bundle)) {
    return text_response(403, "the target PoP does not verify");
  }
  // Replaces the link's earlier expiry instead of adding to it: a claim at 500,000 ms leaves the
  // link open until 620,000 ms, whatever was left before.
  const std::int64_t expires_at_ms = now + kLinkStepLifetimeMs;
  if (auto stored = set_claim(db, *link, *body, bundle->device_id, expires_at_ms); !stored) {
    return internal_error(stored.error());
  }
  if (auto committed = transaction->commit(); !committed) return internal_error(committed.error());
  // Read again after the commit, so the summary shows the row as stored and not the pending row
  // loaded at the start.
  auto claimed = find_device_link(db, link->link_id);
  if (!claimed || !*claimed) return internal_error(Error("the claimed device link is gone"));
  return json_response(200, link_summary(**claimed, now));
}

// The signing key that the verified chain gave the device.
Checked<dt::Key32> device_signing_key(Database& db, const Uuid& device_id) {
  auto found =
      db.query("SELECT signing_key FROM devices WHERE device_id = ?1;", device_id.to_string());
  if (!found) return internal_failure(found.error());
  auto row = found->step();
  if (!row) return internal_failure(row.error());
  // A device without a row yields an empty key here, which the size check below turns into the
  // same 403 as a key of the wrong length.
  const Bytes key = *row ? found->blob(0) : Bytes();
  if (key.size() != dt::Key32().size())
    return refuse(403, "the device has no verified signing key");
  return fixed<32>(key);
}

// Counts the account's devices in the active state only; a device in another state takes no place
// in the limit that approve_link applies.
Result<std::size_t> active_devices(Database& db, const Uuid& account_id) {
  auto devices = account_devices(db, account_id);
  if (!devices) return std::unexpected(std::move(devices.error()));
  return static_cast<std::size_t>(
      std::ranges::count(*devices, wire::DeviceState::active, &DeviceRow::state));
}

// The ADMIT must add the claimed device, by the caller, bound to the claimed T.
Checked<void> check_admit(const dt::TrustTransition& admit, const Uuid& caller,
                          const StoredClaim& claim) {
  // verify_next_transition judges the ADMIT against the chain; these checks tie it to this link.
  // Both are needed, since a transition can be a valid successor and still admit some other
  // device.
  if (admit.action != dt::TransitionAction::Admit) return refuse(400, "the transition is no ADMIT");
  if (admit.actor_device_id != caller) return refuse(400, "the ADMIT's actor is not the caller");
  // The id and both keys have to match the claimed bundle. Comparing the id alone would let the
  // ADMIT give the claimed device keys that it never presented.
  if (admit.subject_device_id != claim.bundle.device_id ||
      admit.subject_signing_key != claim.bundle.signing_key ||
      admit.subject_olm_key != claim.bundle.olm_key) {
    return refuse(400, "the ADMIT's subject is not the claimed device");
  }
  // Ties the ADMIT to one run of the linking exchange, so an ADMIT signed for another claim of the
  // same device is refused.
  if (admit.admit_binding != claim.transcript_hash) {
    return refuse(400, "the ADMIT is not bound to the claimed transcript");
  }
  return {};
}

// The link's bootstrap credential as its text, made again from the approval's idempotency key.
// The caller wipes it.
Result<std::string> bootstrap_credential(const ServerState& state, const Uuid& link_id,
                                         const Uuid& idempotency_key) {
  // The credential is computed, never stored: the same server key, link id and idempotency key
  // lead to the same text. Changing the derivation or its inputs would make a retried approval
  // return a credential that no longer matches the stored hash.
  auto key = link_credential_key(state.data_dir, state.random);
  if (!key) return std::unexpected(std::move(key.error()));
  auto credential = derive_bootstrap_credential(*key, link_id, idempotency_key);
  dt::secure_wipe(*key);
  std::string text = base64_encode(credential, Base64::url_unpadded);
  dt::secure_wipe(credential);
  return text;
}

// The answer of an approval; the credential's text is wiped.
Response credential_answer(std::string& credential, std::int64_t expires_at_ms) {
  // The reply has to be serialized before the wipe below, because it is written from this same
  // string.
  Response answer =
      json_response(200, wire::BootstrapCredential{credential, format_timestamp(expires_at_ms)});
  dt::secure_wipe(credential);
  return answer;
}

// Only the credential's hash goes into the row, beside the request's hash for recognizing a retry.
// The ADMIT and its signature are stored as decoded bytes, unlike the claim's members, which stay
// text.
Status set_approval(Database& db, const DeviceLinkRow& link, const LinkApprovalBody& body,
                    const Bytes& body_hash, const Bytes& bootstrap_hash,
                    std::int64_t bootstrap_expires_at_ms, const Bytes& admit,
                    const Bytes& admit_signature, std::int64_t expires_at_ms) {
  return db.execute(
      "UPDATE device_links SET state = 'approved', approval_key = ?2, approval_body_hash = ?3, "
      "bootstrap_hash = ?4, bootstrap_expires_at_ms = ?5, pending_admit = ?6, "
      "pending_admit_signature = ?7, expires_at_ms = ?8 WHERE link_id = ?1;",
      link.link_id.to_string(), body.idempotency_key.to_string(), Blob{body_hash},
      Blob{bootstrap_hash}, bootstrap_expires_at_ms, Blob{admit}, Blob{admit_signature},
      expires_at_ms);
}

// POST /v2/device-links/{link_id}/approve, by the device that created the link.
Response approve_link(ServerState& state, const Request& request) {
  auto link = find_link(state, request);
  if (!link) return std::move(link.error());
  // Only the issuer's device gets past this point, and that holds for the retry branch as well,
  // which hands out the credential again.
  auto caller = authenticate_link_issuer(state, request, *link);
  if (!caller) return std::move(caller.error());
  auto body = read_json_body<LinkApprovalBody>(request);
  if (!body) return std::move(body.error());
  // Taken over the raw body, so a retry must repeat it byte for byte; the same members in another
  // order or spacing count as another approval and get 409.
  const Bytes body_hash = secret_hash(request.message.body());  // SHA-256 of the body

  // The same approval again (its answer was lost) gets the same credential, whatever the link
  // has become since; the same key with another body is a conflict.
  if (link->approval_key == body->idempotency_key) {
    if (!dt::constant_time_equal(link->approval_body_hash, body_hash)) {
      return text_response(409, "the idempotency key was used for another approval");
    }
    auto credential = bootstrap_credential(state, link->link_id, body->idempotency_key);
    if (!credential) return internal_error(credential.error());
    // Reports the stored expiry, not a fresh one: an approval at 1,000,000 ms repeated at
    // 1,050,000 ms still answers 1,120,000 ms. After the consumption this is the time of the
    // consumption.
    return credential_answer(*credential, link->bootstrap_expires_at_ms);
  }
  const std::int64_t now = state.clock.now_ms();
  // Has to stay below the retry branch: the first approval moved the link to approved, so a retry
  // would end here with 409 instead of getting its credential.
  if (visible_state(*link, now) != wire::LinkState::claimed) {
    return text_response(409, "the device link is not claimed");
  }
  auto claim = stored_claim(*link);
  if (!claim) return std::move(claim.error());
  auto issuer_approval = bytes_member("issuer_approval", body->issuer_approval, 64);
  if (!issuer_approval) return std::move(issuer_approval.error());
  auto admit_bytes =
      bytes_member("admit_transition_body", body->admit_transition_body, dt::kTrustTransitionSize);
  if (!admit_bytes) return std::move(admit_bytes.error());
  auto admit = dt::decode_trust_transition(*admit_bytes);
  if (!admit) return text_response(400, "`admit_transition_body` is not a canonical transition");
  auto admit_signature =
      bytes_member("admit_transition_signature", body->admit_transition_signature, 64);
  if (!admit_signature) return std::move(admit_signature.error());
  auto presence_signature = bytes_member("presence_signature", body->presence_signature, 64);
  if (!presence_signature) return std::move(presence_signature.error());

  Database& db = state.database;
  // The challenge is used up, the head read and the approval stored in one transaction. A refusal
  // further down returns before the commit, so the use of the challenge is committed only together
  // with the approval.
  auto transaction = db.begin();
  if (!transaction) return internal_error(transaction.error());
  if (auto present = use_presence_challenge(db, caller->device_id, body->challenge_id,
                                            *presence_signature, now);
      !present) {
    return std::move(present.error());
  }
  auto head = chain_head(db, link->account_id);
  if (!head) return internal_error(head.error());
  if (!*head) return text_response(409, "the account has no trust chain");
  auto issuer_key = device_signing_key(db, caller->device_id);
  if (!issuer_key) return std::move(issuer_key.error());
  // The head comes from the database and not from the request. If the chain moved after the issuer
  // signed, this hash differs and the signature fails with 403.
  const dt::Digest32 approval_hash =
      dt::issuer_approval_hash(claim->transcript_hash, claim->target_pop, (*head)->head_hash);
  if (!dt::verify_ed25519(*issuer_key, approval_hash, *issuer_approval)) {
    return text_response(403, "the issuer approval does not verify");
  }
  auto active = active_devices(db, link->account_id);
  if (!active) return internal_error(active.error());
  // The caller's device is counted too: one active device leaves room for the new one, two do not.
  if (*active >= 2) return text_response(409, "the account holds its most active devices");
  const dt::SignedTransition signed_admit{*admit, fixed<64>(*admit_signature)};
  // Checks the ADMIT without appending it; append_transition runs only when the link is consumed,
  // so the chain's head stays where it is until then.
  if (auto verified = verify_next_transition(db, link->account_id, signed_admit); !verified) {
    return std::move(verified.error());
  }
  if (auto fits = check_admit(*admit, caller->device_id, *claim); !fits) {
    return std::move(fits.error());
  }

  auto credential = bootstrap_credential(state, link->link_id, body->idempotency_key);
  if (!credential) return internal_error(credential.error());
  // Hashes the credential's base64url text, not its decoded bytes. check_credential hashes the
  // text it receives in the same way, so the two must change together.
  const Bytes bootstrap_hash = secret_hash(*credential);
  const std::int64_t bootstrap_expires_at_ms = now + kBootstrapLifetimeMs;
  // The credential and the link get the same end, 120,000 ms after `now`. From here on each
  // failing path wipes the credential itself; on success credential_answer does it.
  if (auto stored =
          set_approval(db, *link, *body, body_hash, bootstrap_hash, bootstrap_expires_at_ms,
                       *admit_bytes, *admit_signature, now + kLinkStepLifetimeMs);
      !stored) {
    dt::secure_wipe(*credential);
    return internal_error(stored.error());
  }
  if (auto committed = transaction->commit(); !committed) {
    dt::secure_wipe(*credential);
    return internal_error(committed.error());
  }
  return credential_answer(*credential, bootstrap_expires_at_ms);
}

}  // namespace

// Turns the stored texts of a claim back into typed values for the approval, the key setup, the
// pending-ADMIT fetch and the consume. An unclaimed link gives 409, while text that does not
// decode is an internal failure, because claim_link checked it before storing it.
Checked<StoredClaim> stored_claim(const DeviceLinkRow& link) {
  if (!link.target_bundle || !link.transcript_hash || !link.target_pop) {
    return refuse(409, "the device link has not been claimed");
  }
  auto bundle = base64_decode(*link.target_bundle, Base64::url_unpadded);
  auto transcript = base64_decode(*link.transcript_hash, Base64::url_unpadded);
  auto pop = base64_decode(*link.target_pop, Base64::url_unpadded);
  // When the base64 text itself is bad, an error of the decoder's own type stands in for its
  // result, so one test below covers both cases.
  auto decoded = bundle ? dt::decode_device_bundle(*bundle)
                        : dt::refuse(dt::DeviceTrustError::InvalidCanonicalObject);
  if (!decoded || !transcript || transcript->size() != 32 || !pop || pop->size() != 64) {
    return internal_failure(Error("a stored device link claim does not read"));
  }
  return StoredClaim{*decoded, fixed<32>(*transcript), fixed<64>(*pop)};
}

// The handlers keep a reference to `state`, so it must outlive the use of its router.
void register_link_approval_routes(ServerState& state) {
  state.router.add(http::verb::post, "/v2/device-links/{link_id}/claim",
                   [&state](const Request& request) { return claim_link(state, request); });
  state.router.add(http::verb::post, "/v2/device-links/{link_id}/approve",
                   [&state](const Request& request) { return approve_link(state, request); });
}

}  // namespace zb::devserver
