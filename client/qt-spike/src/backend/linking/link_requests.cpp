/*
 * Builds and sends the new device's HTTP requests for a link and makes two of the signatures they
 * carry. Signing, body writing and sending are separate steps: the caller signs, passes the
 * signature to the body writer and hands the finished text to the sender. The consume rests on the
 * fetched ADMIT, so the same transition must go into both its signature and its body. Nothing is
 * kept here between calls.
 */
#include "backend/linking/link_requests.hpp"

#include <sodium.h>

#include <utility>

#include "backend/linking/link_support.hpp"
#include "zb/base/base64.hpp"
#include "zb/device_trust/mdtp_hash.hpp"
#include "zb/multi_device/device_metadata.hpp"
#include "zb/multi_device/transition_wire.hpp"
#include "zb/net/http.hpp"
#include "zb/wire/records/device_links.hpp"
#include "zb/wire/value.hpp"

namespace zb::linking {
namespace {

namespace asio = boost::asio;
namespace dt = device_trust;
namespace md = multi_device;

// `rest` is appended as it stands, so it must begin with a slash and any query in it must already
// be fit for a URL.
std::string link_path(const Uuid& link_id, std::string_view rest) {
  return "/v2/device-links/" + link_id.to_string() + std::string(rest);
}

// The callback moves the body out, so it can yield the text only once.
net::HttpRequest with_json(net::HttpRequest request, std::string body) {
  wire::set_written_json_body(request, [&] { return std::move(body); });
  return request;
}

}  // namespace

asio::awaitable<Status> claim_target_link(const md::ManualLinkCode& code,
                                          const dt::DeviceBundle& bundle,
                                          const dt::Digest32& transcript_hash,
                                          const dt::Signature64& target_pop,
                                          std::string_view device_name) {
  // The client is owned by this coroutine and lives until the answer is in. The address is built
  // from the code's own origin, since no MultiDeviceClient is passed in.
  auto http = net::HttpClient::build({});
  if (!http) co_return std::unexpected(std::move(http.error()));
  net::HttpRequest request(net::HttpMethod::post, code.origin + link_path(code.link_id, "/claim"));
  // The text form of the capability is wiped as soon as the header is set, so this copy does not
  // stay in the coroutine's frame while the request is under way.
  std::string capability = b64(code.capability.bytes);
  request.set_secret_header(kCapabilityHeader, capability);
  dt::secure_wipe(capability);
  // The fields are given by position: bundle, transcript hash, PoP, device name, platform. Several
  // are plain text, so a swapped pair could still compile.
  wire::json_body_link_claim(
      request, {b64(dt::encode_device_bundle(bundle)), b64(transcript_hash), b64(target_pop),
                md::normalize_device_label(device_name, md::kDeviceNameLimit),
                md::normalize_device_label(md::kOwnPlatform, md::kOwnPlatformLimit)});
  co_return co_await md::call_endpoint_unread(**http, std::move(request), kLinkRequestBodyLimit,
                                              md::SuccessRule::not_refused, kClaimLinkCall);
}

// The label and the order of the four inputs are part of what is signed; whoever verifies the
// signature must hash them in the same way. The separate label keeps this signature from standing
// in for the consume signature.
Result<dt::Signature64> key_setup_signature(const crypto::CryptoState& identity,
                                            const KeySetupProofs& proofs) {
  const dt::Digest32 hash = dt::mdtp_hash(
      dt::labels::key_setup_ack,
      {proofs.transcript_hash, proofs.challenge, proofs.issuer_proof, proofs.target_proof});
  return crypto::sign_with_device_identity(identity, hash);
}

// The text contains the credential itself, so it must be handled as a secret and kept out of logs.
// The proofs must be the ones that were signed, or the signature will not fit the body.
std::string link_key_setup_body(const dt::Secret32& credential, const KeySetupProofs& proofs,
                                const dt::Signature64& target_signature) {
  wire::Value::Object body;
  body.emplace("transcript_hash", b64(proofs.transcript_hash));
  body.emplace("target_signature", b64(target_signature));
  body.emplace("target_proof", b64(proofs.target_proof));
  body.emplace("issuer_proof", b64(proofs.issuer_proof));
  body.emplace("challenge", b64(proofs.challenge));
  body.emplace("bootstrap_credential", b64(credential.bytes));
  return wire::write_value(wire::Value(std::move(body)));
}

// The body is taken by value and moved into the request, while the client and link id are
// references that must outlive the call.
asio::awaitable<Status> acknowledge_key_setup(const md::MultiDeviceClient& client,
                                              const Uuid& link_id, std::string body) {
  net::HttpRequest request =
      with_json(md::client_request(client, net::HttpMethod::post, link_path(link_id, "/key-setup")),
                std::move(body));
  co_return co_await md::call_endpoint_unread(*client.http, std::move(request),
                                              kLinkRequestBodyLimit, md::SuccessRule::not_refused,
                                              kKeySetupCall);
}

// The transcript hash may stand in the query, but the credential goes into a secret header and so
// stays out of the URL.
asio::awaitable<Result<dt::SignedTransition>> fetch_pending_admit(
    const md::MultiDeviceClient& client, const Uuid& link_id, const dt::Digest32& transcript_hash,
    const dt::Secret32& credential) {
  net::HttpRequest request = md::client_request(
      client, net::HttpMethod::get,
      link_path(link_id, "/pending-admit?transcript_hash=" + b64(transcript_hash)));
  // Wiped before the request is awaited, as with the capability in claim_target_link.
  std::string credential_text = b64(credential.bytes);
  request.set_secret_header(kBootstrapCredentialHeader, credential_text);
  dt::secure_wipe(credential_text);
  auto admit = co_await md::call_endpoint<wire::PendingAdmit>(
      client, std::move(request), kLinkRequestBodyLimit, kPendingAdmitCall);
  if (!admit) co_return std::unexpected(std::move(admit.error()));
  co_return md::parse_trust_transition_wire(*admit);
}

// Hashes the credential first, to the same digest as bootstrap_acknowledgement, so the signed
// input holds its SHA-256 and not the secret. The transition hash ties the signature to this one
// ADMIT; another ADMIT needs a new signature.
Result<dt::Signature64> consume_signature(const crypto::CryptoState& identity, const Uuid& link_id,
                                          const dt::Secret32& credential,
                                          const dt::SignedTransition& admit) {
  dt::Digest32 acknowledgement{};
  crypto_hash_sha256(acknowledgement.data(), credential.bytes.data(), credential.bytes.size());
  const dt::Digest32 hash = dt::mdtp_hash(
      dt::labels::target_consume, {link_id.bytes, acknowledgement, dt::transition_hash(admit)});
  return crypto::sign_with_device_identity(identity, hash);
}

Result<std::string> link_consume_body(const dt::Secret32& credential,
                                      const dt::SignedTransition& admit,
                                      const dt::Signature64& consume_signature) {
  const dt::TrustTransition& transition = admit.transition;
  // Checked before the subtraction below: an ADMIT at sequence 8 expects the head at 7, while 0
  // has nothing before it.
  if (transition.sequence == 0) return fail("the pending ADMIT has no predecessor");
  wire::Value::Object body;
  body.emplace("transition_signature", b64(admit.signature));
  body.emplace("transition_body", b64(dt::encode_trust_transition(transition)));
  body.emplace("target_consume_signature", b64(consume_signature));
  // The key comes from the ADMIT and is not drawn here, so a body built again for the same ADMIT
  // repeats it.
  body.emplace("idempotency_key", transition.idempotency_key.to_string());
  body.emplace("expected_sequence", wire::Value(transition.sequence - 1));
  // Sent as the ADMIT states it, without the step back that the sequence takes. The expected head
  // hash is likewise the ADMIT's parent.
  body.emplace("expected_revocation_epoch", wire::Value(transition.revocation_epoch));
  body.emplace("expected_head_hash", b64(transition.parent_hash));
  body.emplace("bootstrap_credential", b64(credential.bytes));
  return wire::write_value(wire::Value(std::move(body)));
}

// Unlike the claim and the key-setup acknowledgement, this answer is decoded, because it brings
// the linked device's credentials.
asio::awaitable<Result<wire::LinkedDeviceCredentials>> consume_device_link(
    const md::MultiDeviceClient& client, const Uuid& link_id, std::string body) {
  net::HttpRequest request =
      with_json(md::client_request(client, net::HttpMethod::post, link_path(link_id, "/consume")),
                std::move(body));
  co_return co_await md::call_endpoint<wire::LinkedDeviceCredentials>(
      client, std::move(request), kLinkRequestBodyLimit, kConsumeLinkCall);
}

}  // namespace zb::linking
