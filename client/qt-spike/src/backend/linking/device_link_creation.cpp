/*
 * Creates a device link on the server, hands its code to the caller and then answers the new
 * device's handshake through the relay. The run first obtains a state to sign with, posting the
 * account's genesis when no trust checkpoint is pinned, then creates the link against the pinned
 * head, reports the code and waits for the other side. The order matters: the link request needs a
 * checkpoint in the store, and the new device needs the code before it can start. Errors travel up
 * as `Result` values and become a single phrase at the outermost task.
 */
#include "backend/linking/device_link_creation.hpp"

#include <optional>
#include <utility>

#include "backend/linking/device_identity.hpp"
#include "backend/linking/link_support.hpp"
#include "zb/base/base64.hpp"
#include "zb/base/saturating.hpp"
#include "zb/crypto/crypto_state.hpp"
#include "zb/device_trust/link_objects.hpp"
#include "zb/multi_device/api/account_trust.hpp"
#include "zb/multi_device/api/issuer_relay.hpp"
#include "zb/multi_device/api/presence_challenge.hpp"
#include "zb/multi_device/binary_fields.hpp"
#include "zb/multi_device/manual_link_code.hpp"
#include "zb/multi_device/noise/noise_link.hpp"
#include "zb/multi_device/transition_signing.hpp"
#include "zb/multi_device/trust_chain.hpp"
#include "zb/store/local_account.hpp"
#include "zb/store/trust_storage.hpp"
#include "zb/wire/datetime.hpp"

namespace zb::linking {
namespace {

namespace asio = boost::asio;
namespace dt = device_trust;
namespace md = multi_device;

// Converts the trust library's own error type into the common one, so callers can pass it on like
// their other failures.
Result<dt::Digest32> hash_of_origin(std::string_view origin) {
  auto hash = dt::origin_hash(origin);
  if (!hash) return std::unexpected(dt::to_error(hash.error()));
  return *hash;
}

// Keeps two failures apart: a store that cannot be read passes its error on, while a store without
// a checkpoint fails with the caller's `none_text`.
Result<crypto::TrustCheckpoint> pinned_checkpoint(const store::LocalStore& store,
                                                  std::string_view none_text) {
  auto pinned = store::load_trust_checkpoint(store);
  if (!pinned) return failed(pinned);
  if (!*pinned) return fail(std::string(none_text));
  return **pinned;
}

// The account's first transition, by this device, named with the labels typed for the new
// device; the refresh that follows pins it. Gives the state it signed with.
asio::awaitable<Result<crypto::CryptoState>> post_account_genesis(
    const md::MultiDeviceClient& client, const DeviceLinkInput& input,
    const LinkingServices& services) {
  // The genesis is signed for the user id kept in this record, so without a local account nothing
  // is posted.
  auto account = store::load_local_account(input.store);
  if (!account) co_return failed(account);
  if (!*account) co_return fail(std::string(kNoLocalAccount));
  auto state = read_device_identity(input.store, input.pickle_key, kNoDeviceIdentity);
  if (!state) co_return failed(state);
  auto bundle = crypto::local_identity_keys(*state);
  if (!bundle) co_return failed(bundle);
  auto genesis = md::sign_genesis_transition(
      (*account)->user_id, *bundle, static_cast<std::uint64_t>(now_unix_ms(services.clock)),
      state->account, services.random);
  if (!genesis) co_return failed(genesis);
  auto posted =
      co_await md::create_account_trust_genesis(client, *genesis, input.name, input.platform);
  if (!posted) co_return failed(posted);
  // Must succeed before the state is returned: create_server_link reads the checkpoint from the
  // store and fails when none is pinned there.
  auto refreshed = co_await md::refresh_account_trust(client);
  if (!refreshed) co_return failed(refreshed);
  co_return std::move(*state);
}

// The link as the server created it, with the link id and capability this run made.
struct ServerLink {
  Uuid link_id;
  dt::Secret32 capability;
  crypto::TrustCheckpoint pinned;
  std::int64_t expires_at_ms = 0;
};

// Signs a fresh presence challenge and creates the link against the pinned head.
asio::awaitable<Result<ServerLink>> create_server_link(const md::MultiDeviceClient& client,
                                                       const crypto::CryptoState& state,
                                                       const LinkingServices& services) {
  auto challenge = co_await md::create_presence_challenge(client, now_unix_ms(services.clock));
  if (!challenge) co_return failed(challenge);
  // Read before the link request leaves, so the window that check_created_link allows for the
  // expiry starts here and not when the answer arrives.
  const std::int64_t reference_ms = now_unix_ms(services.clock);
  auto presence_signature = crypto::sign_with_device_identity(state, challenge->message);
  if (!presence_signature) co_return failed(presence_signature);

  ServerLink link;
  // The id and the capability are made on this device. The request carries the capability's hash,
  // while the capability itself goes into the code for the new device.
  services.random.fill(link.capability.bytes);
  link.link_id = Uuid::random(services.random);
  auto pinned = pinned_checkpoint(client.store, kNoPinnedRoster);
  if (!pinned) co_return failed(pinned);
  // This one copy serves the capability hash, the request and the check of the answer, so all
  // three refer to the same head even if the stored checkpoint moves on during the request.
  link.pinned = *pinned;
  auto origin_hash = hash_of_origin(client.origin);
  if (!origin_hash) co_return failed(origin_hash);
  // Mixing in the account and link ids ties the hash to this link; answer_handshake derives it
  // again from the same three values in the parsed code.
  const dt::Digest32 capability_hash =
      dt::capability_hash(link.pinned.account_id, link.link_id, link.capability.view());

  net::HttpRequest request = md::client_request(client, net::HttpMethod::post, "/v2/device-links");
  wire::json_body_link_create(
      request,
      wire::LinkCreateRequest{link.link_id, b64(capability_hash), b64(*origin_hash),
                              link.pinned.sequence, b64(link.pinned.head_hash),
                              link.pinned.revocation_epoch, challenge->challenge_id,
                              b64(*presence_signature)},
      services.random);
  auto answer = co_await md::call_endpoint<wire::DeviceLinkCreated>(
      client, std::move(request), kCreateLinkBodyLimit, kCreateLinkCall);
  if (!answer) co_return failed(answer);
  // The answer is compared with what was sent before its expiry is taken over; an answer about
  // another link or head ends the run before a code exists.
  auto expires_at_ms = check_created_link(*answer, link.link_id, link.pinned, reference_ms);
  if (!expires_at_ms) co_return failed(expires_at_ms);
  link.expires_at_ms = *expires_at_ms;
  co_return link;
}

// The relay binding of the link, taken from its parsed code.
struct RelayBinding {
  Uuid link_id;
  dt::Digest32 capability_hash{};
  dt::Digest32 origin_hash{};
  std::int64_t expires_at_ms = 0;
};

// The new device's frame `after + 1`, polled for every 250 ms until the link's expiry. The
// deadline is the server's expiry of the link; the relay's own expiry does not move it.
asio::awaitable<Result<Bytes>> wait_for_target_frame(const md::MultiDeviceClient& client,
                                                     const RelayBinding& binding,
                                                     std::uint16_t after,
                                                     const LinkingServices& services) {
  // The clock is checked ahead of each poll, so no poll starts once the expiry is reached: at
  // exactly `expires_at_ms` the wait already fails. A poll that fails ends the wait at once and is
  // not retried.
  while (true) {
    const std::int64_t now_ms = now_unix_ms(services.clock);
    if (now_ms >= binding.expires_at_ms) co_return fail(std::string(kHandshakeExpired));
    auto polled = co_await md::poll_issuer_relay(
        client, binding.link_id, after, binding.capability_hash, binding.origin_hash, now_ms);
    if (!polled) co_return failed(polled);
    // With `after` 0 the wait ends on frame 1, with `after` 1 on frame 2. Only the first frame of
    // an answer is looked at; an empty answer or another number there leads to the sleep and a new
    // poll. The sum is computed as `int`, so 65,535 gives 65,536 and does not wrap to 0.
    if (!polled->frames.empty() && polled->frames.front().sequence == after + 1) {
      co_return std::move(polled->frames.front().data);
    }
    co_await services.sleeper(kRelayPollInterval);
  }
}

// The Noise responder through the relay, bound to the code as the new device reads it.
asio::awaitable<Result<IssuerHandshake>> answer_handshake(const md::MultiDeviceClient& client,
                                                          const IssuedDeviceLink& issued,
                                                          const crypto::CryptoState& state,
                                                          const LinkingServices& services) {
  // Parsing the finished text back means that the origin, ids and capability used below are those
  // that survived formatting, not the values the code was built from. The expiry is taken from
  // `issued` instead.
  auto code = md::parse_manual_link_code(issued.code.view());
  if (!code) co_return failed(code);
  auto bundle = crypto::local_identity_keys(state);
  if (!bundle) co_return failed(bundle);
  // Read from the store again, so the handshake starts from the checkpoint pinned now, which need
  // not be the copy the link was created with.
  auto pinned = pinned_checkpoint(client.store, kNoTrustCheckpoint);
  if (!pinned) co_return failed(pinned);
  auto responder =
      md::start_issuer_noise(*code, *bundle, *pinned, issued.expires_at_ms, services.random);
  if (!responder) co_return failed(responder);
  auto origin_hash = hash_of_origin(code->origin);
  if (!origin_hash) co_return failed(origin_hash);
  const RelayBinding binding{
      code->link_id, dt::capability_hash(code->account_id, code->link_id, code->capability.view()),
      *origin_hash, issued.expires_at_ms};

  // Each side numbers its own frames: the new device sends 1, this device answers with its own 1,
  // and the new device closes with 2. Each step needs the responder state left by the one before,
  // so they cannot be reordered.
  auto message_1 = co_await wait_for_target_frame(client, binding, 0, services);
  if (!message_1) co_return failed(message_1);
  auto message_2 = md::issuer_answer_target_hello(*responder, *message_1);
  if (!message_2) co_return failed(message_2);
  auto sent = co_await md::send_issuer_relay_frame(
      client, binding.link_id, 1, std::move(*message_2), binding.capability_hash,
      binding.origin_hash, now_unix_ms(services.clock));
  if (!sent) co_return failed(sent);
  auto message_3 = co_await wait_for_target_frame(client, binding, 1, services);
  if (!message_3) co_return failed(message_3);
  // Consumes the responder; it must not be used after this.
  co_return md::issuer_finish_noise(std::move(*responder), *message_3);
}

asio::awaitable<Result<CreatedDeviceLink>> run_creation(DeviceLinkInput input,
                                                        const LinkingServices& services,
                                                        const DeviceLinkProgress& progress) {
  auto client = md::new_multi_device_client(input.store, services.origin, input.access_token,
                                            input.device_id);
  if (!client) co_return failed(client);
  // Read once, before a genesis can change the store. The value decides both branches below, so it
  // goes on meaning "was pinned when the run began".
  auto pinned = store::load_trust_checkpoint(input.store);
  if (!pinned) co_return failed(pinned);
  // A co_await inside a conditional expression miscompiles with g++ 12: one branch each.
  std::optional<Result<crypto::CryptoState>> state;
  if (*pinned) {
    state.emplace(read_device_identity(input.store, input.pickle_key, kNoDeviceIdentity));
  } else {
    state.emplace(co_await post_account_genesis(*client, input, services));
  }
  // Both branches filled the optional, so the outer dereference is valid here; the inner value may
  // still be an error.
  if (!*state) co_return failed(*state);
  // The verified chain tells whether the account has room for one more device; without room
  // no link is created, so no code is shown that could only fail at the approval.
  if (*pinned) {
    // Skipped for an account whose genesis this run has just posted, because `pinned` still holds
    // the empty value read before it.
    auto room = account_has_room(input.store);
    if (!room) co_return failed(room);
    if (!*room) co_return fail(std::string(kDeviceLimitReached));
  }

  // The first dereference opens the optional, the second the `Result`. The reference stays valid
  // because `state` lives in this frame until the run ends.
  const crypto::CryptoState& identity = **state;
  auto link = co_await create_server_link(*client, identity, services);
  if (!link) co_return failed(link);
  auto code = md::format_manual_link_code(client->origin, link->pinned.account_id, link->link_id,
                                          link->capability);
  if (!code) co_return failed(code);
  IssuedDeviceLink issued{SecretText(std::move(*code)), link->link_id, link->capability,
                          link->expires_at_ms};
  // Called ahead of the handshake, since the new device cannot send its first frame before someone
  // has passed it the code. A return of false ends the run before the relay is polled.
  if (!progress(issued)) co_return fail(std::string(kDesktopUiUnavailable));

  auto handshake = co_await answer_handshake(*client, issued, identity, services);
  if (!handshake) co_return failed(handshake);
  // `issued` may be moved only now: the handshake worked on a reference to it.
  co_return CreatedDeviceLink{std::move(issued), std::move(*handshake)};
}

}  // namespace

// Only active devices count. One fewer than the limit still leaves room, exactly the limit does
// not, and a store with no roster counts as having room.
Result<bool> account_has_room(const store::LocalStore& store) {
  auto roster = store::load_trust_transitions(store);
  if (!roster) return failed(roster);
  return !*roster || md::count_active_devices((*roster)->devices) < md::kMaxActiveDevices;
}

// Accepts the server's answer only if it describes the link just requested, still pending, against
// the same head, and gives back the expiry in Unix milliseconds.
Result<std::int64_t> check_created_link(const wire::DeviceLinkCreated& answer, const Uuid& link_id,
                                        const crypto::TrustCheckpoint& pinned,
                                        std::int64_t reference_ms) {
  auto expires_at = wire::parse_datetime(answer.expires_at, wire::DateTimeForm::strict);
  if (!expires_at) {
    return std::unexpected(std::move(expires_at.error()).wrap(std::string(kInvalidLinkExpiry)));
  }
  const std::int64_t expires_at_ms = expires_at->unix_ms();
  // The lower bound is excluded and the upper one included: for a reference of 5,000 ms an expiry
  // of 5,000 is refused, while 5,000 plus the window is still taken. The saturating sum keeps a
  // reference near the top of the range from overflowing.
  const bool inside = expires_at_ms > reference_ms &&
                      expires_at_ms <= saturating_add(reference_ms, kLinkExpiryWindowMs);
  if (answer.link_id != link_id || answer.state != wire::LinkState::pending || !inside ||
      answer.trust.sequence != pinned.sequence ||
      answer.trust.revocation_epoch != pinned.revocation_epoch) {
    return fail(std::string(kInvalidLinkResponse));
  }
  // Compared as decoded bytes, not as text. A hash that does not decode fails with the decoder's
  // error, a well-formed but different one with the invalid-response text.
  auto head_hash = md::decode_binary32(answer.trust.head_hash);
  if (!head_hash) return failed(head_hash);
  if (*head_hash != pinned.head_hash) return fail(std::string(kInvalidLinkResponse));
  return expires_at_ms;
}

// `services` is held by reference across every suspension, so the caller must keep it alive until
// the task ends. `progress` is taken by value and lives in this frame, which is why run_creation
// may refer to it.
asio::awaitable<DeviceLinkCreation> create_device_link(DeviceLinkInput input,
                                                       const LinkingServices& services,
                                                       DeviceLinkProgress progress) {
  auto created = co_await run_creation(std::move(input), services, progress);
  if (!created) co_return std::unexpected(created.error().outermost_phrase());
  co_return std::move(*created);
}

}  // namespace zb::linking
