#include "backend/linking/target_link_join.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "backend/linking/link_support.hpp"
#include "zb/crypto/crypto_state.hpp"
#include "zb/delivery/identity_publication.hpp"
#include "zb/device_trust/link_objects.hpp"
#include "zb/device_trust/secure_bytes.hpp"
#include "zb/multi_device/noise/noise_link.hpp"
#include "zb/multi_device/noise/noise_relay_client.hpp"
#include "zb/net/credential_store.hpp"
#include "zb/net/log.hpp"
#include "zb/store/client_metadata.hpp"
#include "zb/store/crypto_state.hpp"
#include "zb/store/local_account.hpp"
#include "zb/store/trust_storage.hpp"

namespace zb::linking {
namespace {

namespace asio = boost::asio;
namespace dt = device_trust;
namespace md = multi_device;

// Refuses a device that already belongs to an account, and a name that its local account
// could not keep once the link is consumed, before anything else is touched.
Status check_joinable(const TargetLinkInput& input) {
  auto account = store::load_local_account(input.store);
  if (!account) return failed(account);
  if (*account) return fail(std::string(kAccountAlreadyActive));
  return store::check_display_name(input.device_name);
}

Result<crypto::PickleKey> pickle_key(const LinkingServices& services) {
  auto stored = net::load_or_create_pickle_key(services.credentials, services.random);
  if (!stored) return failed(stored);
  auto key = crypto::PickleKey::from_bytes(*stored);
  dt::secure_wipe(*stored);
  return key;
}

// Whether the marker of a failed completion names the device of `state`.
bool named_as_spent(const std::optional<std::string>& marker, const crypto::CryptoState& state) {
  return marker && *marker == state.device_id.to_string();
}

// This device's identity: the stored one, or a new one with a new device id, stored before the
// function returns. A stored snapshot that the key does not open belongs to no account (the
// device has none), so it is replaced rather than kept: kept, it would refuse every join. One
// that a completion spent is replaced as well; the new identity is stored before the trust state
// and the marker go, so that no failure leaves the spent identity without its marker.
Result<crypto::CryptoState> own_identity(const store::LocalStore& store,
                                         const crypto::PickleKey& key, RandomSource& random) {
  auto lock = store::CryptoStateLock::acquire();
  if (!lock) return failed(lock);
  auto marker = store::get_client_metadata(store, kSpentLinkIdentityKey);
  if (!marker) return failed(marker);
  auto snapshot = store::load_crypto_snapshot(store, *lock);
  if (!snapshot) return failed(snapshot);
  std::optional<crypto::CryptoState> kept;
  if (*snapshot) {
    auto state = crypto::decode_crypto_snapshot(**snapshot, key);
    if (!state) {
      net::log_line("link join: replacing a crypto snapshot that does not decode (" +
                    state.error().to_string() + ")");
    } else if (named_as_spent(*marker, *state)) {
      net::log_line("link join: replacing the identity of a link that failed after its consume");
    } else {
      kept = std::move(*state);
    }
  }
  if (!kept) {
    auto created =
        delivery::create_stored_identity(store, *lock, Uuid::random(random), key, random);
    if (!created) return failed(created);
    kept = std::move(*created);
  }
  if (*marker) {
    if (auto cleared = store::clear_trust_state(store); !cleared) return failed(cleared);
    if (auto removed = store::remove_client_metadata(store, kSpentLinkIdentityKey); !removed) {
      return failed(removed);
    }
  }
  return std::move(*kept);
}

// The Noise initiator of the link, with message 1 ready to send.
Result<md::TargetNoiseState> start_handshake(const md::ManualLinkCode& code,
                                             const dt::DeviceBundle& identity,
                                             RandomSource& random) {
  auto origin_hash = dt::origin_hash(code.origin);
  if (!origin_hash) return std::unexpected(dt::to_error(origin_hash.error()));
  const dt::Digest32 capability_hash =
      dt::capability_hash(code.account_id, code.link_id, code.capability.view());
  return md::start_target_noise(md::ManualLinkCode(code), identity, capability_hash, *origin_hash,
                                random);
}

// Noise message 2: the issuer's frame 1, asked for from the start with every poll. Without it,
// the clock read after the answer decides between the link's end and the next poll.
asio::awaitable<Result<Bytes>> wait_for_issuer_hello(const md::ManualLinkCode& code,
                                                     const LinkingServices& services) {
  while (true) {
    auto polled = co_await md::poll_target_relay(code, 0, now_unix_ms(services.clock));
    if (!polled) co_return failed(polled);
    if (!polled->frames.empty() && polled->frames.front().sequence == 1) {
      co_return std::move(polled->frames.front().data);
    }
    if (now_unix_ms(services.clock) >= polled->expires_at_ms) {
      co_return fail(std::string(kLinkCodeExpired));
    }
    co_await services.sleeper(kRelayPollInterval);
  }
}

asio::awaitable<Result<PendingTargetLink>> run_join(TargetLinkInput input,
                                                    const LinkingServices& services) {
  if (auto joinable = check_joinable(input); !joinable) co_return failed(joinable);
  auto key = pickle_key(services);
  if (!key) co_return failed(key);
  auto state = own_identity(input.store, *key, services.random);
  if (!state) co_return failed(state);
  auto identity = crypto::local_identity_keys(*state);
  if (!identity) co_return failed(identity);

  auto initiator = start_handshake(input.code, *identity, services.random);
  if (!initiator) co_return failed(initiator);
  auto first = co_await md::send_target_relay_frame(input.code, 1, std::move(initiator->message_1),
                                                    now_unix_ms(services.clock));
  if (!first) co_return failed(first);
  auto message_2 = co_await wait_for_issuer_hello(input.code, services);
  if (!message_2) co_return failed(message_2);
  auto channel = md::target_read_issuer_hello(std::move(*initiator), *message_2,
                                              identity->device_id, now_unix_ms(services.clock));
  if (!channel) co_return failed(channel);
  auto third = co_await md::send_target_relay_frame(input.code, 2, std::move(channel->message_3),
                                                    now_unix_ms(services.clock));
  if (!third) co_return failed(third);
  co_return PendingTargetLink{std::move(input.code), std::move(*channel),
                              std::move(input.device_name), *identity};
}

}  // namespace

asio::awaitable<TargetLinkJoin> join_link_as_target(TargetLinkInput input,
                                                    const LinkingServices& services) {
  auto joined = co_await run_join(std::move(input), services);
  if (!joined) co_return std::unexpected(joined.error().outermost_phrase());
  co_return std::move(*joined);
}

asio::awaitable<Result<Bytes>> wait_for_issuer_relay_frame(const md::ManualLinkCode& code,
                                                           std::uint16_t after,
                                                           std::uint16_t wanted,
                                                           const LinkingServices& services) {
  while (true) {
    auto polled = co_await md::poll_target_relay(code, after, now_unix_ms(services.clock));
    if (!polled) co_return failed(polled);
    const auto frame = std::ranges::find(polled->frames, wanted, &md::RelayPeerFrame::sequence);
    if (frame != polled->frames.end()) co_return std::move(frame->data);
    co_await services.sleeper(kRelayPollInterval);
  }
}

}  // namespace zb::linking
