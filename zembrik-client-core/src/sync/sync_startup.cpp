/*
 * Takes a device from its stored credentials to running sync passes. It settles the session, makes
 * sure of an encryption identity and of pinned account trust, builds the API clients, starts the
 * push listener and publishes the identity keys before entering the pass loop. The order matters,
 * since a genesis is signed with the identity and the clients need a current token. A step that
 * fails posts its own message and ends the task. The listener and the pass loop share one wake-up
 * object, through which a push can cut a wait short.
 */
#include "zb/sync/sync_startup.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <utility>

#include "zb/crypto/crypto_state.hpp"
#include "zb/delivery/identity_publication.hpp"
#include "zb/multi_device/api/account_trust.hpp"
#include "zb/multi_device/device_metadata.hpp"
#include "zb/multi_device/transition_signing.hpp"
#include "zb/net/session_refresh.hpp"
#include "zb/store/crypto_state.hpp"
#include "zb/store/local_account.hpp"
#include "zb/store/trust_storage.hpp"
#include "zb/sync/push_listener.hpp"

namespace zb::sync {
namespace {

namespace asio = boost::asio;

// Any failure to load falls back to the given token. The fallback sets no expiry or refresh token,
// so access_token_due does not ask for a refresh of it.
wire::StoredSession stored_or_given_session(net::CredentialStore& credentials,
                                            std::string access_token) {
  auto stored = net::load_stored_session(credentials);
  if (stored) return std::move(*stored);
  wire::StoredSession fallback;
  fallback.version = 0;
  fallback.access_token = std::move(access_token);
  return fallback;
}

// The signed genesis of this device as the account's first. The encryption-state lock is held
// only while signing.
Result<device_trust::SignedTransition> sign_own_genesis(const SyncInputs& inputs,
                                                        const SyncServices& services,
                                                        store::LocalAccount& account_out) {
  // A load error and an absent account are told apart: the outer result is the error, the inner
  // optional the absence.
  auto account = store::load_local_account(inputs.store);
  if (!account) return std::unexpected(std::move(account.error()));
  if (!account->has_value()) return fail(std::string(kNoAccountForGenesis));
  // Filled before the signing steps; the caller reads it only when the whole function succeeds.
  account_out = **account;
  // Held until return, so the snapshot is read, decoded and signed with under one lock. The
  // decoded state is local and is not saved back.
  auto lock = store::CryptoStateLock::acquire();
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto snapshot = store::load_crypto_snapshot(inputs.store, *lock);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  if (!snapshot->has_value()) return fail(std::string(kNoIdentityForGenesis));
  auto key = crypto::PickleKey::from_bytes(inputs.state_key);
  if (!key) return std::unexpected(std::move(key.error()));
  auto state = crypto::decode_crypto_snapshot(**snapshot, *key);
  if (!state) return std::unexpected(std::move(state.error()));
  auto bundle = crypto::local_identity_keys(*state);
  if (!bundle) return std::unexpected(std::move(bundle.error()));
  return multi_device::sign_genesis_transition(account_out.user_id, *bundle,
                                               std::uint64_t(now_unix_ms(services.clock)),
                                               state->account, services.random);
}

// The refresh decides the result. It runs even when creating failed, because the account may
// already have a genesis, for instance from an attempt whose reply was lost.
asio::awaitable<Status> genesis_then_refresh(const SyncInputs& inputs, const SyncServices& services,
                                             const multi_device::MultiDeviceClient& client) {
  store::LocalAccount account;
  auto genesis = sign_own_genesis(inputs, services, account);
  if (!genesis) co_return std::unexpected(std::move(genesis.error()));
  auto created = co_await multi_device::create_account_trust_genesis(client, *genesis,
                                                                     account.display_name,
                                                                     multi_device::kOwnPlatform);
  auto refreshed = co_await multi_device::refresh_account_trust(client);
  if (refreshed) co_return Status{};
  // Creation worked, so only the refresh error matters; when both failed, the message below joins
  // the two.
  if (created) co_return std::unexpected(std::move(refreshed.error()));
  co_return fail("create trust genesis: " + created.error().to_string() +
                 "; refresh: " + refreshed.error().to_string());
}

}  // namespace

// The key is checked before the lock is taken. The lock is released on return, which matters
// because signing a genesis acquires it again later in the same startup.
Status ensure_device_identity(const store::LocalStore& store, const Uuid& device_id,
                              const net::PickleKey& state_key, RandomSource& random) {
  auto key = crypto::PickleKey::from_bytes(state_key);
  if (!key) return std::unexpected(std::move(key.error()));
  auto lock = store::CryptoStateLock::acquire();
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto identity = delivery::stored_or_new_identity(store, *lock, device_id, *key, random);
  if (!identity) return std::unexpected(std::move(identity.error()));
  return {};
}

asio::awaitable<Status> set_up_account_trust(const SyncInputs& inputs, const SyncServices& services,
                                             const std::string& access_token) {
  auto pinned = store::load_trust_checkpoint(inputs.store);
  if (!pinned) co_return std::unexpected(std::move(pinned.error()));
  // A pinned checkpoint ends the setup here, before a client is built or a request made.
  if (pinned->has_value()) co_return Status{};
  auto client = multi_device::new_multi_device_client(inputs.store, services.origin, access_token,
                                                      inputs.device_id, services.multi_device_http);
  if (!client) co_return std::unexpected(std::move(client.error()));
  // A genesis is attempted only when this refresh fails, whatever the reason; the error itself is
  // dropped, and the second refresh reports its own.
  if (auto refreshed = co_await multi_device::refresh_account_trust(*client)) co_return Status{};
  co_return co_await genesis_then_refresh(inputs, services, *client);
}

asio::awaitable<void> run_sync_loop(SyncInputs inputs, const SyncServices& services) {
  wire::StoredSession session =
      stored_or_given_session(services.credentials, std::move(inputs.access_token));
  // A moved-from string has an unspecified value; clearing it makes sure that `inputs` keeps no
  // token for the rest of the run.
  inputs.access_token.clear();
  // Refreshed in place, unlike in the pass loop, which hands over to a new thread: nothing here
  // has used the old token yet.
  if (access_token_due(session, now_unix_ms(services.clock))) {
    auto refreshed =
        co_await net::refresh_device_session(services.credentials, services.origin, session);
    if (!refreshed) {
      services.posts.sync_offline(refreshed.error().to_string());
      co_return;
    }
    // Lets the first check in run_sync_passes see the token as fresh rather than refresh it again.
    note_refreshed_session(*refreshed, now_unix_ms(services.clock));
    session = std::move(*refreshed);
  }
  // A copy, because `session` is moved into the pass state while the clients and the listener also
  // need the token.
  const std::string token = session.access_token;

  // A freshly activated device has no encryption identity yet, and a genesis signs with it.
  if (!ensure_device_identity(inputs.store, inputs.device_id, inputs.state_key, services.random)) {
    services.posts.e2ee_init_failed();
    co_return;
  }
  if (!co_await set_up_account_trust(inputs, services, token)) {
    services.posts.trust_unavailable();
    co_return;
  }

  // A client that cannot be built (a blank token) ends the task with the E2EE failure shown,
  // rather than leaving the interface waiting for a sync that never runs.
  auto quick = net::new_quick_api_client(inputs.store.path, services.origin, token);
  if (!quick) {
    services.posts.e2ee_init_failed();
    co_return;
  }
  const auto executor = co_await asio::this_coro::executor;
  auto wakeup = std::make_shared<SyncWakeup>(executor);
  // Runs beside the passes on the same executor. Being detached, its end or failure does not end
  // the sync; waits then simply run to their timer. If a later step returns early, the listener is
  // not awaited, and it stops when SyncThread stops the context.
  asio::co_spawn(executor, run_push_socket(services.origin, token, wakeup, services.sleeper),
                 asio::detached);
  auto full = net::new_api_client(inputs.store.path, services.origin, token, inputs.device_id,
                                  inputs.state_key);
  if (!full) {
    services.posts.e2ee_init_failed();
    co_return;
  }
  // Activation is reported only after the keys are published; a failed publication ends the task
  // with the E2EE failure instead.
  if (auto published = co_await delivery::publish_identity_keys(*full, services.random);
      !published) {
    services.posts.e2ee_init_failed();
    co_return;
  }
  services.posts.e2ee_activated();
  // A named state, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
  PassState state{std::move(session), std::move(*quick), std::move(*full), std::move(wakeup),
                  std::move(inputs.window_visible), std::move(inputs.stop)};
  // `services` is passed by reference through the whole chain; SyncThread keeps it as a member for
  // the life of the task.
  co_await run_sync_passes(std::move(state), services);
}

}  // namespace zb::sync
