/*
 * Takes one revocation from stored state to a fresh device list in a single coroutine that stops
 * at the first failure. The transition is signed on the stored roster, then compared with the
 * checkpoint read again from the same store after the network wait for the presence challenge, and
 * only a match is posted. The local helpers do the comparing, build the request from that later
 * checkpoint and check the form of the answer. Once the request is sent, a failure no longer means
 * that nothing changed.
 */
#include "backend/linking/device_revocation.hpp"

#include <algorithm>
#include <utility>

#include "backend/linking/device_identity.hpp"
#include "backend/linking/device_link_creation.hpp"
#include "backend/linking/link_support.hpp"
#include "zb/crypto/crypto_state.hpp"
#include "zb/device_trust/transition.hpp"
#include "zb/multi_device/api/account_trust.hpp"
#include "zb/multi_device/api/presence_challenge.hpp"
#include "zb/multi_device/transition_signing.hpp"
#include "zb/store/trust_storage.hpp"
#include "zb/wire/records/delivery.hpp"
#include "zb/wire/records/devices.hpp"
#include "zb/wire/value.hpp"

namespace zb::linking {
namespace {

namespace asio = boost::asio;
namespace dt = device_trust;
namespace md = multi_device;

DeviceListLoad failure(const Error& error) {
  return std::unexpected(error.outermost_phrase());
}

DeviceListLoad failure(std::string_view text) {
  return std::unexpected(std::string(text));
}

// The transition still extends the head pinned now, by this device, of the target.
bool bound_to(const dt::TrustTransition& transition, const crypto::TrustCheckpoint& pinned,
              const DeviceRevocationInput& input) {
  // If the transition was signed on head A and a refresh has since pinned head B, the parent hash
  // still says A, so the comparison fails and nothing is posted.
  return transition.action == dt::TransitionAction::Revoke &&
         transition.subject_device_id == input.target_device_id &&
         transition.actor_device_id == input.device_id &&
         transition.parent_hash == pinned.head_hash;
}

wire::DeviceRevocationRequest revocation_request(const dt::SignedTransition& revocation,
                                                 const crypto::TrustCheckpoint& pinned,
                                                 const md::AcceptedPresenceChallenge& challenge,
                                                 const dt::Signature64& presence_signature) {
  // Call this only after bound_to has matched the head hash: sequence, hash and epoch all come
  // from one checkpoint, so they describe the same state that the transition extends.
  wire::DeviceRevocationRequest request;
  request.expected_sequence = pinned.sequence;
  request.expected_head_hash = b64(pinned.head_hash);
  request.expected_revocation_epoch = pinned.revocation_epoch;
  const Bytes encoded = dt::encode_trust_transition(revocation.transition);
  // The copy neither resizes nor checks its target, so the request's buffer must already have room
  // for the whole encoding.
  std::ranges::copy(encoded, request.revocation.encoded.begin());
  std::ranges::copy(revocation.signature, request.revocation.signature.begin());
  request.challenge_id = challenge.challenge_id;
  request.presence_signature = b64(presence_signature);
  return request;
}

// The answer must be JSON with a well-formed boundary, which is then dropped.
Status read_revocation_answer(const net::HttpResponse& response) {
  // A body that does not parse gets the fixed phrase, while a malformed boundary passes on the
  // decoder's own error.
  auto value = wire::parse_value(response.body);
  if (!value) return fail(std::string(kDecodeRevocationResponse));
  auto boundary = wire::revocation_reply_boundary(std::move(*value));
  if (!boundary) return std::unexpected(std::move(boundary.error()));
  return {};
}

}  // namespace

asio::awaitable<DeviceListLoad> revoke_account_device(DeviceRevocationInput input,
                                                      LinkingServices services) {
  auto roster = store::load_trust_transitions(input.store);
  if (!roster) co_return failure(roster.error());
  // The test above is for a read that failed, this one for a read that worked but found nothing
  // stored.
  if (!*roster) co_return failure(kNoVerifiedDeviceRoster);
  auto identity = read_device_identity(input.store, input.pickle_key, kNoDeviceIdentity);
  if (!identity) co_return failure(identity.error());
  auto client = md::new_multi_device_client(input.store, services.origin, input.access_token,
                                            input.device_id);
  if (!client) co_return failure(client.error());

  auto challenge =
      co_await md::create_presence_challenge(*client, now_unix_ms(services.clock));
  if (!challenge) co_return failure(challenge.error());
  // The clock is read a second time because the challenge request may have taken a while.
  const auto signed_at = static_cast<std::uint64_t>(now_unix_ms(services.clock));
  auto revocation = md::sign_revocation_transition(**roster, input.device_id,
                                                   input.target_device_id, md::kDeactivateReason,
                                                   signed_at, identity->account, services.random);
  if (!revocation) co_return failure(revocation.error());
  auto presence_signature = crypto::sign_with_device_identity(*identity, challenge->message);
  if (!presence_signature) co_return failure(presence_signature.error());

  // A refresh may have moved the head since the roster was read.
  auto pinned = store::load_trust_checkpoint(input.store);
  if (!pinned) co_return failure(pinned.error());
  if (!*pinned) co_return failure(kNoPinnedRosterForRevocation);
  if (!bound_to(revocation->transition, **pinned, input)) co_return failure(kRevocationNotBound);
  // A signature that does not verify here ends the call locally instead of being sent to the
  // server.
  if (!dt::verify_signed_transition(*revocation)) co_return failure(kInvalidLocalRevocation);

  net::HttpRequest request = md::client_request(
      *client, net::HttpMethod::post,
      "/v2/account/devices/" + input.target_device_id.to_string() + "/revoke");
  wire::json_body_device_revocation(
      request, revocation_request(*revocation, **pinned, *challenge, *presence_signature));
  auto response = co_await client->http->send(std::move(request), kRevocationBodyLimit);
  // This has to come before the response is dereferenced below, since the send itself may have
  // failed.
  if (auto judged = md::judge_unread_reply(response, md::SuccessRule::not_refused,
                                           kRevokeDeviceCall);
      !judged) {
    co_return failure(judged.error());
  }
  if (auto answer = read_revocation_answer(*response); !answer) co_return failure(answer.error());

  // The rows come from the trust refresh, not from editing a local list. If it fails the whole
  // call fails, although the revocation has already been posted.
  auto refreshed = co_await md::refresh_account_trust(*client);
  if (!refreshed) co_return failure(refreshed.error());
  co_return std::move(refreshed->devices);
}

}  // namespace zb::linking
