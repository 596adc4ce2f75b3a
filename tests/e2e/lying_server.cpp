/*
 * Forges delivery rosters, key bundles and signed trust transitions, and hands them to a devserver
 * through its test hooks. A roster is usually fetched genuine, altered as a struct, written back
 * to JSON and planted, after which the served count shows whether a client got it. The signing
 * helpers work from the signer's local store alone, using its pinned chain and its Olm account,
 * and change nothing on the server until the result is appended. Since they build on the pinned
 * chain, a signer has to refresh its trust after an append before it can sign on top of the new
 * head.
 */
#include "e2e/lying_server.hpp"

#include <fmt/format.h>

#include <string>

#include "devserver/devserver_api.hpp"
#include "zb/base/base64.hpp"
#include "zb/crypto/key_bundle.hpp"
#include "zb/multi_device/api/account_trust.hpp"
#include "zb/multi_device/transition_signing.hpp"
#include "zb/net/runtime.hpp"
#include "zb/store/crypto_state.hpp"
#include "zb/store/trust_storage.hpp"

namespace zb::e2e {
namespace {

// Turns a transport failure and an unexpected status alike into an error that names the step. The
// match is exact, so a 200 fails where 204 is expected, and the reply's body is kept in the
// message.
Status expect_status(Result<net::HttpResponse> reply, unsigned status, std::string_view what) {
  if (!reply) return std::unexpected(std::move(reply.error()).wrap(std::string(what)));
  if (reply->status != status) {
    return fail(fmt::format("{}: status {}: {}", what, reply->status, reply->body));
  }
  return {};
}

// Converts the account's key from the net type to the crypto type that the state loader takes. A
// key that is refused throws through value() instead of returning an error.
crypto::PickleKey state_key_of(const E2eAccount& account) {
  return crypto::PickleKey::from_bytes(account.state_key).value();
}

std::uint64_t now_ms() { return static_cast<std::uint64_t>(test::now_ms()); }

// The signer's pinned chain and its Olm account, for a transition signed from that chain.
template <class Sign>
Result<device_trust::SignedTransition> sign_from_own_chain(const E2eAccount& signer, Sign sign) {
  auto chain = store::load_trust_transitions(signer.store);
  if (!chain) return std::unexpected(std::move(chain.error()));
  // There are two layers to unwrap: the outer result says whether the store could be read, the
  // inner value whether a chain was pinned at all.
  if (!*chain) return fail("the signer has no pinned chain");
  auto guard = store::load_crypto_state(signer.store, state_key_of(signer));
  if (!guard) return std::unexpected(std::move(guard.error()));
  // `guard` stays alive across this call because the account passed to `sign` is a reference into
  // the state it holds.
  return sign(**chain, guard->state().account);
}

}  // namespace

// The comma goes in front of each entry but the first, so an empty list comes out as [] and two
// entries as {...},{...}. Strings are inserted without escaping, so the hashes and bundles must be
// free of quotes and backslashes, as base64url text is.
std::string roster_json(const wire::DeliveryRoster& roster) {
  std::string out = fmt::format(R"({{"conversation_id":"{}","accounts":[)",
                                roster.conversation_id.to_string());
  for (std::size_t a = 0; a < roster.accounts.size(); ++a) {
    const wire::DeliveryAccount& account = roster.accounts[a];
    out += fmt::format(
        R"({}{{"account_id":"{}","boundary":{{"sequence":{},"head_hash":"{}","revocation_epoch":{}}},"devices":[)",
        a == 0 ? "" : ",", account.account_id.to_string(), account.boundary.sequence,
        account.boundary.head_hash, account.boundary.revocation_epoch);
    for (std::size_t d = 0; d < account.devices.size(); ++d) {
      out += fmt::format(R"({}{{"device_id":"{}","key_bundle":"{}"}})", d == 0 ? "" : ",",
                         account.devices[d].device_id.to_string(), account.devices[d].key_bundle);
    }
    out += "]}";
  }
  return out + "]}";
}

std::string bundle_with_keys(const Uuid& device_id, const E2eAccount& keys) {
  auto guard = store::load_crypto_state(keys.store, state_key_of(keys));
  auto bundle = crypto::local_identity_keys(guard.value().state()).value();
  // Until here the bundle names the device that owns the keys. Replacing the id is what makes it
  // claim those keys for another device.
  bundle.device_id = device_id;
  return base64_encode(device_trust::encode_device_bundle(bundle), Base64::url_unpadded);
}

wire::DeliveryBoundary boundary_of(const crypto::TrustCheckpoint& checkpoint) {
  return {checkpoint.sequence, base64_encode(checkpoint.head_hash, Base64::url_unpadded),
          checkpoint.revocation_epoch};
}

Result<wire::DeliveryRoster> LyingServer::genuine_roster(const Uuid& conversation,
                                                         const E2eAccount& reader) const {
  auto reply = test::get(
      server_, fmt::format("/v2/conversations/{}/delivery-roster", conversation.to_string()),
      reader.access_token);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->status != 200) return fail(fmt::format("roster status {}", reply->status));
  return wire::in_context(wire::read<wire::DeliveryRoster>(reply->body), "decode delivery roster");
}

Status LyingServer::plant(const wire::DeliveryRoster& roster, std::optional<Uuid> for_device) const {
  std::string path =
      fmt::format("/test-hooks/conversations/{}/delivery-roster", roster.conversation_id.to_string());
  // Without a device the query is left off and the roster is planted for every member.
  if (for_device) path += "?for_device=" + for_device->to_string();
  return expect_status(
      test::call(server_, {net::HttpMethod::put, path, roster_json(roster), std::nullopt, {}}), 204,
      "plant a roster");
}

Status LyingServer::unplant(const Uuid& conversation) const {
  return expect_status(
      test::call(server_, {net::HttpMethod::delete_,
                           fmt::format("/test-hooks/conversations/{}/delivery-roster",
                                       conversation.to_string()),
                           std::nullopt, std::nullopt, {}}),
      204, "unplant a roster");
}

Result<std::uint64_t> LyingServer::served(const Uuid& conversation) const {
  auto reply = test::get(server_, fmt::format("/test-hooks/conversations/{}/delivery-roster/served",
                                              conversation.to_string()));
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->status != 200) return fail(fmt::format("served status {}", reply->status));
  // The reply's body is the bare count in decimal, not a JSON object.
  return std::stoull(reply->body);
}

Status LyingServer::append(const Uuid& account_id,
                           const device_trust::SignedTransition& transition) const {
  // The encoded transition is posted as base64url text beside its signature, so the server
  // receives the encoded bytes themselves and not a JSON rendering of their fields.
  const Bytes encoded = device_trust::encode_trust_transition(transition.transition);
  return expect_status(
      test::post(server_,
                 fmt::format("/test-hooks/accounts/{}/trust/transitions", account_id.to_string()),
                 fmt::format(R"({{"signed_bytes":"{}","signature":"{}"}})",
                             base64_encode(encoded, Base64::url_unpadded),
                             base64_encode(transition.signature, Base64::url_unpadded))),
      200, "append a transition");
}

Result<device_trust::SignedTransition> admit_device(const E2eAccount& signer,
                                                    const E2eAccount& device,
                                                    RandomSource& random) {
  // One encryption state at a time: the lock on it is process-wide.
  device_trust::DeviceBundle target;
  {
    auto state = store::load_crypto_state(device.store, state_key_of(device));
    if (!state) return std::unexpected(std::move(state.error()));
    auto keys = crypto::local_identity_keys(state->state());
    if (!keys) return std::unexpected(std::move(keys.error()));
    // The keys are moved out so that the guard can go at the end of this block, before the
    // signer's state is loaded below.
    target = std::move(*keys);
  }
  // The binding is drawn afresh on each call, so two admissions of the same device carry different
  // ones as the random source moves on.
  device_trust::Digest32 binding{};
  random.fill(binding);
  return sign_from_own_chain(signer, [&](const crypto::VerifiedRoster& chain,
                                         const crypto::Account& account) {
    return multi_device::sign_admit_transition(chain, signer.device_id, target, binding, now_ms(),
                                               account, random);
  });
}

Result<device_trust::SignedTransition> revoke_device(const E2eAccount& signer, const Uuid& device,
                                                     RandomSource& random) {
  // Unlike an admission, a revocation names its target by id alone, so the revoked device's own
  // state is never loaded.
  return sign_from_own_chain(signer, [&](const crypto::VerifiedRoster& chain,
                                         const crypto::Account& account) {
    return multi_device::sign_revocation_transition(chain, signer.device_id, device,
                                                    multi_device::kDeactivateReason, now_ms(),
                                                    account, random);
  });
}

Status refresh_own_trust(const E2eAccount& account) {
  auto client = multi_device::new_multi_device_client(account.store, account.origin,
                                                      account.access_token, account.device_id);
  if (!client) return std::unexpected(std::move(client.error()));
  net::WorkerRuntime runtime;
  auto refreshed = runtime.run(multi_device::refresh_account_trust(*client));
  if (!refreshed) return std::unexpected(std::move(refreshed.error()));
  return {};
}

}  // namespace zb::e2e
