/*
 * Carries a confirmed link from the new device's claim to the finished key setup, in attempts that
 * can be repeated. Each attempt reads the client, identity and roster afresh, polls for the claim
 * and checks it against the handshake. It then prepares and posts only what the retry record does
 * not hold yet, and goes on to the key-setup exchange. The handshake and the record are the state
 * shared between attempts: the steps change them in place, and a failed attempt returns them for
 * the caller to pass into the next.
 */
#include "backend/linking/link_approval.hpp"

#include <algorithm>
#include <utility>

#include "backend/linking/device_identity.hpp"
#include "backend/linking/link_key_setup.hpp"
#include "backend/linking/link_support.hpp"
#include "zb/base/base64.hpp"
#include "zb/crypto/crypto_state.hpp"
#include "zb/device_trust/transition.hpp"
#include "zb/multi_device/api/account_trust.hpp"
#include "zb/multi_device/api/device_link_status.hpp"
#include "zb/multi_device/api/presence_challenge.hpp"
#include "zb/multi_device/transition_signing.hpp"
#include "zb/store/trust_storage.hpp"
#include "zb/wire/records/session.hpp"

namespace zb::linking {
namespace {

namespace asio = boost::asio;
namespace dt = device_trust;
namespace md = multi_device;

// Unpadded base64url of exactly N bytes: the decoder's own text for a text that does not
// decode, kInvalidBase64urlLength for another length.
template <std::size_t N>
Result<std::array<std::uint8_t, N>> decode_exact(std::string_view text) {
  auto bytes = base64_decode(text, Base64::url_unpadded);
  if (!bytes) return failed(bytes);
  // The length must be checked before the copy, which writes into a fixed array. For N = 64 the
  // text has 86 characters; one of 43 characters decodes to 32 bytes and is refused here.
  if (bytes->size() != N) return fail(std::string(kInvalidBase64urlLength));
  std::array<std::uint8_t, N> out{};
  std::ranges::copy(*bytes, out.begin());
  return out;
}

// One text for both kinds of mismatch, whether of the device and its bundle or of the transcript
// hash.
Error contradiction() {
  return Error(std::string(kClaimContradictsTranscript));
}

// What every attempt works out again before it reaches the approval.
struct ApprovalSetup {
  // Rebuilt on each attempt and never kept in the retry record, so a retry works with what the
  // store holds at that time.
  md::MultiDeviceClient client;
  crypto::CryptoState identity;
  crypto::VerifiedRoster roster;
};

// Only local state is read here, so a missing identity or roster ends the attempt before the first
// status fetch.
Result<ApprovalSetup> set_up(const LinkApprovalInput& input, const LinkingServices& services) {
  auto client = md::new_multi_device_client(input.store, services.origin, input.access_token,
                                            input.device_id);
  if (!client) return failed(client);
  auto identity = read_device_identity(input.store, input.pickle_key, kNoLocalIdentity);
  if (!identity) return failed(identity);
  auto roster = store::load_trust_transitions(input.store);
  if (!roster) return failed(roster);
  if (!*roster) return fail(std::string(kNoVerifiedRoster));
  return ApprovalSetup{std::move(*client), std::move(*identity), std::move(**roster)};
}

bool claimed(const wire::DeviceLinkSummary& summary) {
  // Both fields must be there, as one alone keeps the poll going. The bundle is not looked at
  // here; check_link_claim reports a missing one.
  return summary.transcript_hash && summary.target_pop;
}

// The link's status, fetched every 250 ms until it shows the new device's claim, or that the
// link was cancelled. The deadline is checked only while the claim is missing, after each
// fetch.
asio::awaitable<Result<wire::DeviceLinkSummary>> wait_for_claim(const md::MultiDeviceClient& client,
                                                                const IssuedDeviceLink& link,
                                                                const LinkingServices& services) {
  // Cancellation is tested before the claim, and the claim before the deadline. With expiry at
  // 120000 and a fetch at 119900 that shows no claim, the loop sleeps 250 ms and fetches once more
  // after expiry: a claim seen then is still accepted, otherwise the wait ends as expired. A
  // failed fetch ends the wait at once.
  while (true) {
    auto summary = co_await md::fetch_device_link_status(client, link.link_id);
    if (!summary) co_return failed(summary);
    if (summary->state == wire::LinkState::cancelled) {
      co_return fail(std::string(kLinkCancelledBeforeApproval));
    }
    if (claimed(*summary)) co_return std::move(*summary);
    if (now_unix_ms(services.clock) >= link.expires_at_ms) {
      co_return fail(std::string(kLinkExpiredBeforeApproval));
    }
    co_await services.sleeper(kRelayPollInterval);
  }
}

// The approval prepared once: ADMIT, issuer approval, presence answer and idempotency key. The
// record exists only once all of them do.
asio::awaitable<Result<LinkApprovalRetry>> prepare_approval(const ApprovalSetup& setup,
                                                            const LinkApprovalInput& input,
                                                            const CheckedClaim& claim,
                                                            const LinkingServices& services) {
  // A reference into the setup, used across the wait below, so the caller must keep the setup
  // alive until this coroutine ends.
  const dt::Digest32& head_hash = setup.roster.checkpoint.head_hash;
  auto admit =
      md::sign_admit_transition(setup.roster, input.device_id, claim.bundle, claim.transcript_hash,
                                static_cast<std::uint64_t>(now_unix_ms(services.clock)),
                                setup.identity.account, services.random);
  if (!admit) co_return failed(admit);
  // The signature covers the transcript hash, the target's proof and the head hash together, so it
  // does not fit a claim or head that differs in any of them.
  auto issuer_approval = crypto::sign_with_device_identity(
      setup.identity, dt::issuer_approval_hash(claim.transcript_hash, claim.target_pop, head_hash));
  if (!issuer_approval) co_return failed(issuer_approval);
  // The only request in this function, made after both signatures above so that a failure to sign
  // costs no round trip.
  auto challenge =
      co_await md::create_presence_challenge(setup.client, now_unix_ms(services.clock));
  if (!challenge) co_return failed(challenge);
  const Uuid idempotency_key = Uuid::random(services.random);
  auto presence_signature = crypto::sign_with_device_identity(setup.identity, challenge->message);
  if (!presence_signature) co_return failed(presence_signature);
  // The values are positional. The two empty ones are the approval answer and the sealed
  // credential frame, which belong to later steps.
  co_return LinkApprovalRetry{std::nullopt,       std::nullopt,     std::move(*admit),
                              idempotency_key,    *issuer_approval, challenge->challenge_id,
                              *presence_signature};
}

asio::awaitable<Result<ApprovalAnswer>> post_approval(const md::MultiDeviceClient& client,
                                                      const Uuid& link_id,
                                                      const LinkApprovalRetry& retry) {
  // Checked on every post, because the record may come from an earlier attempt and not from this
  // one.
  if (!dt::verify_signed_transition(retry.admit)) co_return fail(std::string(kInvalidPendingAdmit));
  net::HttpRequest request = md::client_request(
      client, net::HttpMethod::post, "/v2/device-links/" + link_id.to_string() + "/approve");
  // The body is built from the record alone, so a repeated post carries the same idempotency key
  // and signatures as the first.
  wire::json_body_link_approval(request, approval_request(retry));
  auto answer = co_await md::call_endpoint<wire::BootstrapCredential>(
      client, std::move(request), kApproveLinkBodyLimit, kApproveLinkCall);
  if (!answer) co_return failed(answer);
  ApprovalAnswer kept{SecretText(std::move(answer->bootstrap_credential)),
                      std::move(answer->expires_at)};
  co_return kept;
}

}  // namespace

// Treats the handshake as the reference and the server's summary as the data to be tested. The
// order matters for the text the user gets, since the first failing check decides it.
Result<CheckedClaim> check_link_claim(const wire::DeviceLinkSummary& summary,
                                      const IssuerHandshake& handshake) {
  CheckedClaim claim;
  if (!summary.target_bundle) return fail(std::string(kNoTargetBundle));
  auto bundle_bytes = base64_decode(*summary.target_bundle, Base64::url_unpadded);
  if (!bundle_bytes) return failed(bundle_bytes);
  auto bundle = dt::decode_device_bundle(*bundle_bytes);
  if (!bundle) return fail(std::string(kBundleNotCanonical));
  claim.bundle = *bundle;

  // Worked out from our own handshake; the server's copy is only compared with it further down and
  // never stored in the claim.
  claim.transcript_hash = dt::link_transcript_hash(handshake.transcript);

  if (!summary.target_pop) return fail(std::string(kNoTargetPop));
  auto pop = decode_exact<64>(*summary.target_pop);
  if (!pop) return failed(pop);
  claim.target_pop = *pop;

  // The bundle must be the one whose hash the new device's hello carried, under its id.
  if (summary.target_device_id != handshake.target_device_id ||
      claim.bundle.device_id != handshake.target_device_id ||
      dt::bundle_hash(claim.bundle) != handshake.target_bundle_hash) {
    return std::unexpected(contradiction());
  }

  if (!summary.transcript_hash) return fail(std::string(kNoServerTranscript));
  auto server_transcript = decode_exact<32>(*summary.transcript_hash);
  if (!server_transcript) return failed(server_transcript);
  if (*server_transcript != claim.transcript_hash) return std::unexpected(contradiction());

  // Comes last because it relies on the bundle, whose hash has been matched with the handshake's
  // by now, and on the locally derived transcript hash.
  if (auto proven = dt::verify_target_pop(claim.transcript_hash, handshake.target_bundle_hash,
                                          claim.target_pop, claim.bundle);
      !proven) {
    return std::unexpected(dt::to_error(proven.error()));
  }
  return claim;
}

wire::LinkApprovalRequest approval_request(const LinkApprovalRetry& retry) {
  return {retry.idempotency_key,
          b64(retry.issuer_approval),
          b64(dt::encode_trust_transition(retry.admit.transition)),
          b64(retry.admit.signature),
          retry.challenge_id,
          b64(retry.presence_signature)};
}

// The record decides where an attempt resumes. With no record it prepares and posts; with a record
// but no answer it only posts; with an answer it goes straight to key setup. The claim is fetched
// and checked in all three cases.
asio::awaitable<Status> approve_link_as_issuer(const LinkApprovalInput& input,
                                               IssuerHandshake& handshake,
                                               std::optional<LinkApprovalRetry>& retry,
                                               const LinkingServices& services) {
  auto setup = set_up(input, services);
  if (!setup) co_return failed(setup);
  auto summary = co_await wait_for_claim(setup->client, input.link, services);
  if (!summary) co_return failed(summary);
  auto claim = check_link_claim(*summary, handshake);
  if (!claim) co_return failed(claim);

  if (!retry) {
    auto prepared = co_await prepare_approval(*setup, input, *claim, services);
    if (!prepared) co_return failed(prepared);
    // Stored before the post, so that a post that fails leaves the prepared approval for the next
    // attempt.
    retry.emplace(std::move(*prepared));
  }
  if (!retry->approval_answer) {
    auto answer = co_await post_approval(setup->client, input.link.link_id, *retry);
    if (!answer) co_return failed(answer);
    // Stored before key setup starts, so that a failure there does not make the next attempt post
    // the approval again.
    retry->approval_answer.emplace(std::move(*answer));
  }
  // The handshake and the frame slot are the caller's own objects, so what the exchange changes in
  // them is kept when it fails.
  auto set_up_keys = co_await run_issuer_key_setup(
      setup->client, input.link.link_id, claim->transcript_hash, setup->roster.checkpoint.head_hash,
      handshake, *retry->approval_answer, retry->sealed_credential_frame, services);
  if (!set_up_keys) co_return set_up_keys;
  // The admitted device joins this device's pinned chain and device list now, so that it is
  // known as one of the account's own (never a chat's other end) before the next start-up's
  // trust refresh. A refresh that fails leaves that to the next one.
  (void)co_await md::refresh_account_trust(setup->client);
  co_return Status{};
}

asio::awaitable<LinkApprovalOutcome> run_link_approval(LinkApprovalInput input,
                                                       IssuerHandshake handshake,
                                                       std::optional<LinkApprovalRetry> retry,
                                                       const LinkingServices& services) {
  // The inner coroutine works on references to this one's parameters, which live in its frame
  // until it has finished. Only then are the handshake and record moved into the failure.
  auto approved = co_await approve_link_as_issuer(input, handshake, retry, services);
  if (approved) co_return LinkApprovalOutcome{};
  co_return std::unexpected(LinkApprovalFailure{approved.error().outermost_phrase(),
                                                std::move(handshake), std::move(retry)});
}

}  // namespace zb::linking
