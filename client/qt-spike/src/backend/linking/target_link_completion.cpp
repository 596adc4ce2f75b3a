/*
 * Turns a confirmed handshake into a linked device through a chain of fallible steps, stopping at
 * the first failure. The stored identity is read once and makes every signature here, while the
 * transcript hash ties the claim, the key setup, the acknowledgement and the ADMIT to one
 * handshake. Requests first use a bootstrap client; the consume's answer supplies the access token
 * for the last one. The order of local writes matters: spent marker, consume, session, trust
 * state, account row, and only then removal of the marker.
 */
#include "backend/linking/target_link_completion.hpp"

#include <utility>

#include "backend/linking/device_identity.hpp"
#include "backend/linking/link_approval.hpp"
#include "backend/linking/link_key_setup.hpp"
#include "backend/linking/link_requests.hpp"
#include "backend/linking/link_support.hpp"
#include "backend/linking/target_link_join.hpp"
#include "zb/device_trust/secure_bytes.hpp"
#include "zb/multi_device/api/account_trust.hpp"
#include "zb/multi_device/api/multi_device_client.hpp"
#include "zb/multi_device/binary_fields.hpp"
#include "zb/net/log.hpp"
#include "zb/store/client_metadata.hpp"

namespace zb::linking {
namespace {

namespace asio = boost::asio;
namespace dt = device_trust;
namespace md = multi_device;

// Hashes and keys are compared in constant time.
bool same(dt::ByteView a, dt::ByteView b) {
  return dt::constant_time_equal(a, b);
}

// The device's identity as its store holds it, read once for signing, with its pickle key.
struct TargetIdentity {
  // Kept after the state is opened because the outcome hands the key on to the bridge.
  dt::Secret32 pickle_key;
  crypto::CryptoState state;
  dt::DeviceBundle bundle;
};

// The bundle is derived from the stored state, not taken from the pending link, so later checks
// compare the channel with the very keys that sign.
Result<TargetIdentity> read_target_identity(const store::LocalStore& store,
                                            const LinkingServices& services) {
  auto key = net::load_or_create_pickle_key(services.credentials, services.random);
  if (!key) return failed(key);
  dt::Secret32 pickle_key(*key);
  // Wiped before the next fallible step, so an early return leaves no plain copy of the key here.
  dt::secure_wipe(*key);
  auto state = read_device_identity(store, pickle_key.bytes, kNoTargetIdentity);
  if (!state) return failed(state);
  auto bundle = crypto::local_identity_keys(*state);
  if (!bundle) return failed(bundle);
  return TargetIdentity{std::move(pickle_key), std::move(*state), *bundle};
}

// The transcript binds the code, the identity and the origin; the origin's hash is taken last,
// so that a non-canonical origin fails with the origin rule's text only when all else binds.
Status check_claim_binding(const PendingTargetLink& link, const dt::DeviceBundle& identity) {
  const dt::LinkTranscript& transcript = link.handshake.transcript;
  // An identity replaced in the store since the join has another device id and stops here, before
  // anything is sent.
  const bool bound = transcript.account_id == link.code.account_id &&
                     transcript.link_id == link.code.link_id &&
                     transcript.target_device_id == identity.device_id &&
                     same(dt::bundle_hash(identity), transcript.target_bundle_hash);
  if (!bound) return fail(std::string(kClaimBindingMismatch));
  auto origin = dt::origin_hash(link.code.origin);
  if (!origin) return std::unexpected(dt::to_error(origin.error()));
  if (!same(*origin, transcript.origin_hash)) return fail(std::string(kClaimBindingMismatch));
  return {};
}

// The marker goes once the account row is stored; when it cannot, nothing changes, since a
// device with a local account never joins again.
void clear_spent_marker(const store::LocalStore& store) {
  // A failure is logged and not returned, since the account row already exists and an error would
  // report a linked device as unlinked.
  if (auto cleared = store::remove_client_metadata(store, kSpentLinkIdentityKey); !cleared) {
    net::log_line("link completion: the spent-identity marker stays (" +
                  cleared.error().outermost_phrase() + ")");
  }
}

// The store and the link are taken by value so that they live in the coroutine frame across
// suspensions. `services` is a reference and must outlive the whole run.
asio::awaitable<Result<LinkedDeviceOutcome>> run_completion(store::LocalStore store,
                                                            PendingTargetLink link,
                                                            const LinkingServices& services) {
  // The name is stored only after the consume; refusing it there would cost a spent identity, so
  // it is checked before any request.
  if (auto name = store::check_display_name(link.device_name); !name) co_return failed(name);
  auto identity = read_target_identity(store, services);
  if (!identity) co_return failed(identity);
  const dt::DeviceBundle& own = identity->bundle;
  const dt::LinkTranscript& transcript = link.handshake.transcript;
  const dt::Digest32 t = dt::link_transcript_hash(transcript);
  // Signs the transcript's bundle hash, which the check below compares with the stored identity's;
  // the signature is not sent unless that check passes.
  auto pop = crypto::sign_with_device_identity(
      identity->state, dt::target_pop_hash(t, transcript.target_bundle_hash));
  if (!pop) co_return failed(pop);
  if (auto bound = check_claim_binding(link, own); !bound) co_return failed(bound);

  if (auto claimed = co_await claim_target_link(link.code, own, t, *pop, link.device_name);
      !claimed) {
    co_return failed(claimed);
  }
  auto setup = co_await run_target_key_setup(link, t, services);
  if (!setup) co_return failed(setup);

  auto client = md::new_bootstrap_device_client(store, link.code, own.device_id);
  if (!client) co_return failed(client);
  // One value feeds both the signature and the request body, so what is signed is what is sent.
  const KeySetupProofs proofs{t, setup->challenge.bytes, setup->issuer_proof.bytes,
                              setup->target_proof.bytes};
  auto signature = key_setup_signature(identity->state, proofs);
  if (!signature) co_return failed(signature);
  if (auto acknowledged = co_await acknowledge_key_setup(
          *client, link.code.link_id,
          link_key_setup_body(setup->bootstrap_credential, proofs, *signature));
      !acknowledged) {
    co_return failed(acknowledged);
  }
  auto admit =
      co_await fetch_pending_admit(*client, link.code.link_id, t, setup->bootstrap_credential);
  if (!admit) co_return failed(admit);
  // Must pass before the consume signature is made, because that signature covers this ADMIT.
  if (auto matches = check_admit_against_channel(admit->transition, transcript, own, t); !matches) {
    co_return failed(matches);
  }
  auto consume_hash_signature =
      consume_signature(identity->state, link.code.link_id, setup->bootstrap_credential, *admit);
  if (!consume_hash_signature) co_return failed(consume_hash_signature);
  // Matching fields do not prove the ADMIT's signatures. Verifying them before the marker is
  // written means that a bad ADMIT does not spend the identity.
  if (!dt::verify_signed_transition(*admit)) co_return fail(std::string(kInvalidPendingAdmit));
  // Built ahead of the marker because it can fail; a failure up to here sets no marker, so the
  // next join can keep this identity.
  auto consume_body =
      link_consume_body(setup->bootstrap_credential, *admit, *consume_hash_signature);
  if (!consume_body) co_return failed(consume_body);

  // From the consume on, the server may hold this identity as an admitted device.
  if (auto marked =
          store::set_client_metadata(store, kSpentLinkIdentityKey, own.device_id.to_string());
      !marked) {
    // Without a stored marker the consume must not go out: after a later failure the next join
    // would reuse an identity the server may already have admitted.
    co_return failed(marked);
  }
  auto credentials =
      co_await consume_device_link(*client, link.code.link_id, std::move(*consume_body));
  // An error does not show that the server refused the consume, as the answer may have been lost,
  // so the marker stays.
  if (!credentials) co_return failed(credentials);
  if (auto boundary = check_credential_boundary(*credentials, *admit); !boundary) {
    co_return failed(boundary);
  }

  // The boundary check matched this device id to the ADMIT's subject, which was already matched to
  // the stored identity.
  LinkedDeviceOutcome outcome{{link.code.account_id, credentials->device_id, link.device_name},
                              wire::session_after_link(*credentials),
                              identity->pickle_key.bytes};
  // If a later step fails, the session stays stored, but without an account row the device can
  // still join again.
  if (auto saved = net::save_stored_session(services.credentials, outcome.session); !saved) {
    co_return failed(saved);
  }
  auto session_client = md::new_link_device_client(store, link.code, credentials->access_token,
                                                   credentials->device_id);
  if (!session_client) co_return failed(session_client);
  // Needs the new access token. If a later step fails, the marker makes the next join clear the
  // trust state.
  if (auto trust = co_await md::refresh_account_trust(*session_client); !trust) {
    co_return failed(trust);
  }
  if (auto account = store::save_local_account(store, outcome.account); !account) {
    co_return failed(account);
  }
  // Removed only after the account row is saved; the other way round, a failed save would leave a
  // spent identity without its marker.
  clear_spent_marker(store);
  co_return std::move(outcome);
}

}  // namespace

// With a transcript head at sequence 7, only an ADMIT with sequence 8 passes; 7 and 9 are refused.
// The epoch must be unchanged, and the binding rejects an ADMIT made for another handshake even
// when account and devices agree.
Status check_admit_against_channel(const dt::TrustTransition& admit,
                                   const dt::LinkTranscript& transcript,
                                   const dt::DeviceBundle& identity,
                                   const dt::Digest32& transcript_hash) {
  const bool matches = admit.account_id == transcript.account_id &&
                       admit.actor_device_id == transcript.issuer_device_id &&
                       admit.subject_device_id == identity.device_id &&
                       same(admit.subject_signing_key, identity.signing_key) &&
                       same(admit.subject_olm_key, identity.olm_key) &&
                       same(admit.parent_hash, transcript.head_hash) &&
                       admit.sequence == transcript.sequence + 1 &&
                       admit.revocation_epoch == transcript.revocation_epoch &&
                       same(admit.admit_binding, transcript_hash);
  if (!matches) return fail(std::string(kAdmitChannelMismatch));
  return {};
}

// The boundary must name the ADMIT itself as head: for an ADMIT with sequence 8, a boundary at 9
// is refused. Plain fields are compared first, so a wrong device or sequence is reported before
// the head hash is decoded.
Status check_credential_boundary(const wire::LinkedDeviceCredentials& credentials,
                                 const dt::SignedTransition& admit) {
  const dt::TrustTransition& transition = admit.transition;
  const wire::RevocationBoundary& boundary = credentials.boundary;
  if (credentials.device_id != transition.subject_device_id ||
      boundary.sequence != transition.sequence) {
    return fail(std::string(kBoundaryMismatch));
  }
  auto head_hash = md::decode_binary32(boundary.head_hash);
  if (!head_hash) return failed(head_hash);
  // The expected hash is computed here from the ADMIT in hand, so a different transition with the
  // same sequence does not pass.
  if (!same(*head_hash, dt::transition_hash(admit)) ||
      boundary.revocation_epoch != transition.revocation_epoch) {
    return fail(std::string(kBoundaryMismatch));
  }
  return {};
}

// Runs the steps and reduces a failure to its outermost phrase, so the caller gets text to show
// and no error chain.
asio::awaitable<TargetLinkCompletion> complete_link_as_target(store::LocalStore store,
                                                              PendingTargetLink link,
                                                              const LinkingServices& services) {
  auto completed = co_await run_completion(std::move(store), std::move(link), services);
  if (!completed) co_return std::unexpected(completed.error().outermost_phrase());
  co_return std::move(*completed);
}

}  // namespace zb::linking
