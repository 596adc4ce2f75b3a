/*
 * Sends requests to a running devserver, reads the replies of its set-up hooks into records, and
 * builds signed genesis requests. The functions that talk to the server all end in call, which
 * blocks until it has a response or an error. The hook functions hand that result to read_reply,
 * so a failed request, a status other than 200 and an unreadable body reach the caller as one kind
 * of error. The signing part needs no server: signing_device makes the keys, signed_genesis signs
 * with them, and genesis_body packs the result.
 */
#include "devserver/devserver_api.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>

#include "zb/net/runtime.hpp"
#include "zb/wire/records/devices.hpp"

namespace zb::test {
namespace {

constexpr net::HttpClientSettings kSettings{std::chrono::seconds(5), std::chrono::seconds(10)};
constexpr std::uint64_t kBodyLimit = 1024 * 1024;

// `hook` is only a label for messages: a 404 becomes "mint session answered 404: not found".
template <class Record>
Result<Record> read_reply(Result<net::HttpResponse> response, std::string_view hook) {
  if (!response) return std::unexpected(std::move(response.error()));
  if (response->status != 200) {
    return fail(fmt::format("{} answered {}: {}", hook, response->status, response->body));
  }
  return wire::in_context(wire::read<Record>(response->body), hook);
}

}  // namespace

// A status such as 404 is still a successful Result here; only a call without a usable response is
// an error, so callers check the status themselves.
Result<net::HttpResponse> call(const DevserverProcess& server, ApiCall api_call) {
  net::HttpRequest request(api_call.method, server.origin() + api_call.path_and_query);
  // An absent body differs from an empty one: post with "" still sets the content type, while get
  // sets neither.
  if (api_call.body) {
    request.set_header("Content-Type", "application/json");
    request.set_body(std::move(*api_call.body));
  }
  if (api_call.bearer) request.set_bearer_token(*api_call.bearer);
  for (const auto& [name, value] : api_call.secret_headers) request.set_secret_header(name, value);
  auto client = net::HttpClient::build(kSettings);
  if (!client) return std::unexpected(client.error());
  // Declared after the client, so it is destroyed first, while the client still exists.
  net::WorkerRuntime runtime;
  return runtime.run((*client)->send(std::move(request), kBodyLimit));
}

Result<net::HttpResponse> get(const DevserverProcess& server, std::string path_and_query,
                              std::optional<std::string> bearer) {
  return call(
      server,
      {net::HttpMethod::get, std::move(path_and_query), std::nullopt, std::move(bearer), {}});
}

Result<net::HttpResponse> post(const DevserverProcess& server, std::string path_and_query,
                               std::string body, std::optional<std::string> bearer) {
  return call(
      server,
      {net::HttpMethod::post, std::move(path_and_query), std::move(body), std::move(bearer), {}});
}

Result<MintedSession> mint_session(const DevserverProcess& server, std::string_view query) {
  return read_reply<MintedSession>(post(server, fmt::format("/test-hooks/sessions{}", query), ""),
                                   "mint session");
}

Result<std::string> create_invitation(const DevserverProcess& server) {
  struct Invitation {
    std::string invite_token;
    static constexpr auto wire() {
      return wire::record<Invitation>("Invitation",
                                      wire::required("invite_token", &Invitation::invite_token));
    }
  };
  auto invitation =
      read_reply<Invitation>(post(server, "/test-hooks/invitations", ""), "create invitation");
  if (!invitation) return std::unexpected(std::move(invitation.error()));
  return invitation->invite_token;
}

// `more_query` follows an existing parameter, so it has to begin with "&", not "?".
Result<SeededLink> seed_link(const DevserverProcess& server, const Uuid& issuer_device_id,
                             std::string_view more_query) {
  return read_reply<SeededLink>(post(server,
                                     fmt::format("/test-hooks/device-links?issuer_device_id={}{}",
                                                 issuer_device_id.to_string(), more_query),
                                     ""),
                                "seed device link");
}

// The same seed gives the same key pair each time, so devices that must differ need different
// seeds.
SigningDevice signing_device(const Uuid& device_id, std::uint8_t seed) {
  SigningDevice device{device_id, {}, {}, {}};
  std::array<std::uint8_t, crypto_sign_SEEDBYTES> key_seed{};
  key_seed.fill(seed);
  crypto_sign_seed_keypair(device.signing_key.data(), device.secret_key.data(), key_seed.data());
  // Not derived from the key pair: seed 7 fills it with 8, and seed 255 wraps to 0.
  device.olm_key.fill(static_cast<std::uint8_t>(seed + 1));
  return device;
}

device_trust::SignedTransition signed_genesis(const Uuid& account_id, const SigningDevice& device,
                                              std::uint8_t idempotency_byte) {
  device_trust::TrustTransition genesis;
  genesis.action = device_trust::TransitionAction::Genesis;
  genesis.account_id = account_id;
  genesis.sequence = 1;
  genesis.actor_device_id = device.device_id;
  genesis.actor_signing_key = device.signing_key;
  genesis.subject_device_id = device.device_id;
  genesis.subject_signing_key = device.signing_key;
  genesis.subject_olm_key = device.olm_key;
  genesis.idempotency_key.bytes.fill(idempotency_byte);
  genesis.issued_at_ms = static_cast<std::uint64_t>(now_ms());
  device_trust::SignedTransition signed_transition{genesis, {}};
  // The signature covers exactly these bytes, so every field must be set before this point.
  const Bytes encoded = device_trust::encode_trust_transition(genesis);
  // The length output can be null because a detached Ed25519 signature has a fixed size of 64
  // bytes.
  crypto_sign_detached(signed_transition.signature.data(), nullptr, encoded.data(), encoded.size(),
                       device.secret_key.data());
  return signed_transition;
}

std::string genesis_body(const device_trust::SignedTransition& genesis, std::string name,
                         std::string platform) {
  wire::TrustGenesisRequest request;
  const Bytes encoded = device_trust::encode_trust_transition(genesis.transition);
  // std::copy does not grow its target, which must already have room for the whole encoding.
  std::copy(encoded.begin(), encoded.end(), request.genesis.encoded.begin());
  request.genesis.signature = genesis.signature;
  request.name = std::move(name);
  request.platform = std::move(platform);
  return wire::write_trust_genesis_request(request);
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace zb::test
