/*
 * Builds working accounts on a devserver by running the client's own tasks to their end from plain
 * synchronous test code. Activation opens a local store and fills in the ids, the access token and
 * the state key; every later step builds its clients from those fields. A full set-up then
 * publishes the identity keys and starts the account's trust chain, while an added device stops
 * after publishing. The remaining functions use such accounts to create chats, read a device's
 * stream and decrypt its events. Failures come back as results, so a test can print the step that
 * broke.
 */
#include "e2e/e2e_accounts.hpp"

#include <fmt/format.h>

#include "backend/account/local_account_writer.hpp"
#include "backend/conversations/chat_creation.hpp"
#include "zb/base/base64.hpp"
#include "zb/crypto/key_bundle.hpp"
#include "zb/delivery/delivery_roster.hpp"
#include "zb/delivery/identity_publication.hpp"
#include "zb/multi_device/api/account_trust.hpp"
#include "zb/multi_device/transition_signing.hpp"
#include "zb/net/activation.hpp"
#include "zb/net/runtime.hpp"
#include "zb/store/crypto_state.hpp"
#include "zb/store/local_account.hpp"

namespace zb::e2e {
namespace {

constexpr net::HttpClientSettings kClientSettings{std::chrono::seconds(5), std::chrono::seconds(20)};
// The most that a stream reply may hold, 64 MiB; it is passed to the client with the request.
constexpr std::uint64_t kStreamBodyLimit = 64 * 1024 * 1024;

// Blocks the caller until the task has finished. Each call has a runtime of its own, so nothing
// carries over from one step to the next.
template <class T>
Result<T> run(boost::asio::awaitable<Result<T>> task) {
  net::WorkerRuntime runtime;
  return runtime.run(std::move(task));
}
Status run(boost::asio::awaitable<Status> task) {
  net::WorkerRuntime runtime;
  return runtime.run(std::move(task));
}

// Returns null when the client cannot be built, so a caller that sends with it directly has to
// test it first.
std::shared_ptr<net::HttpClient> http_client() {
  auto client = net::HttpClient::build(kClientSettings);
  return client ? *client : nullptr;
}

// The genesis of a fresh account, signed by the device's stored identity, then the refresh
// that verifies and pins the chain.
Status start_trust(const E2eAccount& account, RandomSource& random) {
  auto client = multi_device::new_multi_device_client(account.store, account.origin,
                                                      account.access_token, account.device_id);
  if (!client) return std::unexpected(std::move(client.error()));
  // Only a starting value, since the result must outlive the block below; signing replaces it.
  Result<device_trust::SignedTransition> genesis = fail("no identity");
  {
    // The guard lives in this block alone, so the loaded state is released before the requests to
    // the server. It is not committed, as signing here has nothing to save.
    auto guard = store::load_crypto_state(account.store,
                                          crypto::PickleKey::from_bytes(account.state_key).value());
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto bundle = crypto::local_identity_keys(guard->state());
    if (!bundle) return std::unexpected(std::move(bundle.error()));
    // Milliseconds since the Unix epoch, by the system clock.
    const auto issued_at = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    genesis = multi_device::sign_genesis_transition(account.account_id, *bundle,
                                                    static_cast<std::uint64_t>(issued_at),
                                                    guard->state().account, random);
  }
  if (!genesis) return std::unexpected(std::move(genesis.error()));
  auto created = run(multi_device::create_account_trust_genesis(*client, *genesis, "E2E", "linux"));
  if (!created) return std::unexpected(std::move(created.error()));
  // The refresh must follow the creation: it fetches the chain that the step above has just put on
  // the server.
  auto pinned = run(multi_device::refresh_account_trust(*client));
  if (!pinned) return std::unexpected(std::move(pinned.error()));
  return {};
}

}  // namespace

// Takes the fields as they are at the call and builds a new HTTP client each time, so a client
// made earlier does not follow a later change of the token.
net::ApiClient E2eAccount::api_client() const {
  return net::ApiClient{store.path, origin, access_token, http_client(), device_id, state_key};
}

// Carries neither the device id nor the state key, unlike the client above, so it suits calls that
// need only the token.
net::QuickApiClient E2eAccount::quick_client() const {
  return net::QuickApiClient{store.path, origin, access_token, http_client()};
}

// Without a place the account makes a temporary folder and owns it, so the database lives no
// longer than the account. With a place the caller owns both database and credentials, `folder`
// stays null, and the files outlast the account.
Result<E2eAccount> activate_account(const test::DevserverProcess& server,
                                    std::string display_name, RandomSource& random,
                                    std::optional<AccountPlace> place) {
  E2eAccount account;
  if (!place) {
    account.folder = std::make_unique<test::TempDir>();
    place = AccountPlace{account.folder->path() / "client.sqlite3",
                         std::make_shared<test::MemoryCredentialStore>()};
  }
  account.credentials = place->credentials;
  account.origin = server.origin();
  auto opened = store::open_local_store(place->database);
  if (!opened) return std::unexpected(std::move(opened.error()));
  account.store = *opened;

  auto invitation = test::create_invitation(server);
  if (!invitation) return std::unexpected(std::move(invitation.error()));
  auto activated = run(net::activate_with_invitation(
      {display_name, *invitation, account.store.path},
      net::ActivationServices{server.origin(), *account.credentials, random,
                              backend::write_local_account}));
  if (!activated) return std::unexpected(std::move(activated.error()).wrap("activate"));
  // An activation may succeed and still carry a warning. The tests need a complete account, so a
  // warning counts as a failure here.
  if (activated->warning) return fail(*activated->warning);
  account.account_id = activated->user_id;
  account.device_id = activated->device_id;
  account.access_token = activated->access_token;
  // Read through the credential store that the activation was given, so the account's key and its
  // stored credentials belong together.
  auto key = net::load_or_create_pickle_key(*account.credentials, random);
  if (!key) return std::unexpected(std::move(key.error()));
  account.state_key = *key;
  return account;
}

// Returns an account that is ready to exchange messages, or the error of the first step that
// failed, labelled with that step. An account left half set up is not handed out, though what the
// server already recorded stays there.
Result<E2eAccount> set_up_account(const test::DevserverProcess& server, std::string display_name,
                                  RandomSource& random, std::optional<AccountPlace> place) {
  auto activated = activate_account(server, std::move(display_name), random, std::move(place));
  if (!activated) return activated;
  E2eAccount account = std::move(*activated);
  if (auto published = run(delivery::publish_identity_keys(account.api_client(), random));
      !published) {
    return std::unexpected(std::move(published.error()).wrap("publish identity keys"));
  }
  // Runs after publishing: it loads the crypto state from the store with the same state key and
  // signs with the identity found there.
  if (auto trusted = start_trust(account, random); !trusted) {
    return std::unexpected(std::move(trusted.error()).wrap("start account trust"));
  }
  return account;
}

// Gives the owner's account a second device with its own store and credentials. The session comes
// from the server's test hook instead of an invitation, so no activation runs. No trust transition
// is made for the device either; a test that needs one has to add it.
Result<E2eAccount> add_device(const test::DevserverProcess& server, const E2eAccount& owner,
                              RandomSource& random) {
  auto session = test::mint_session(server, "?account_id=" + owner.account_id.to_string());
  if (!session) return std::unexpected(std::move(session.error()));
  E2eAccount device;
  device.folder = std::make_unique<test::TempDir>();
  device.credentials = std::make_shared<test::MemoryCredentialStore>();
  device.origin = server.origin();
  auto opened = store::open_local_store(device.folder->path() / "client.sqlite3");
  if (!opened) return std::unexpected(std::move(opened.error()));
  device.store = *opened;
  device.account_id = session->account_id;
  device.device_id = session->device_id;
  device.access_token = session->access_token;
  // Drawn directly and held only in this object: unlike an activated account's key, it is not put
  // into the credential store, so the device's stored state cannot be opened without this object.
  random.fill(device.state_key);
  if (auto published = run(delivery::publish_identity_keys(device.api_client(), random));
      !published) {
    return std::unexpected(std::move(published.error()).wrap("publish identity keys"));
  }
  return device;
}

// Asks a test hook by device id and sends no access token, so a test can read any device's stream,
// even one it holds no account for.
Result<std::vector<wire::SyncV2Event>> device_stream(const test::DevserverProcess& server,
                                                     const Uuid& device_id) {
  auto client = http_client();
  if (!client) return fail("no HTTP client");
  net::HttpRequest request(net::HttpMethod::get,
                           server.origin() + "/test-hooks/devices/" + device_id.to_string() +
                               "/stream");
  net::WorkerRuntime runtime;
  auto reply = runtime.run(client->send(std::move(request), kStreamBodyLimit));
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Tested before parsing, so an error page is reported by its status and not as malformed JSON.
  if (reply->status != 200) return fail(fmt::format("stream hook answered {}", reply->status));
  auto page = wire::in_context(wire::read<wire::SyncV2Response>(reply->body), "stream hook");
  if (!page) return std::unexpected(std::move(page.error()));
  // The events are a member of a local, which a plain return would copy; the move avoids that.
  return std::move(page->events);
}

// Decrypts as the receiving client would: the conversation's roster names the sender's device, its
// bundle gives the keys, and the recipient's stored state opens the envelope.
Result<crypto::BoundContent> open_event(const E2eAccount& recipient,
                                        const wire::SyncV2Event& event) {
  auto roster = run(delivery::fetch_delivery_roster(recipient.api_client(), event.conversation_id));
  if (!roster) return std::unexpected(std::move(roster.error()));
  const auto sender = std::ranges::find(roster->devices, event.sender_device_id,
                                        &wire::DeliveryDevice::device_id);
  // The roster is fetched now, not as it was when the event was sent, so an event from a device
  // that has since left it cannot be opened.
  if (sender == roster->devices.end()) return fail("the sender is not in the roster");
  auto bundle = crypto::decode_sender_delivery_bundle(*sender);
  if (!bundle) return std::unexpected(std::move(bundle.error()));
  auto ciphertext = base64_decode(event.ciphertext, Base64::url_unpadded);
  if (!ciphertext) return std::unexpected(std::move(ciphertext.error()));
  auto guard = store::load_crypto_state(recipient.store,
                                        crypto::PickleKey::from_bytes(recipient.state_key).value());
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto content = crypto::decrypt_trusted_device_envelope(
      guard->state(), *bundle, *ciphertext, event.conversation_id, event.client_event_id);
  if (!content) return content;
  // Whatever decryption changed in the state is written only here, so the next event starts from
  // it. A failed decryption returns above, before the commit, and leaves the stored state as it
  // was.
  if (auto saved = guard->commit(); !saved) return std::unexpected(std::move(saved.error()));
  return content;
}

// A direct chat uses only the first of `members`, so the list must not be empty. The chat is
// written to the creator's local store; the other members' stores are not touched.
Result<Uuid> create_chat(const test::DevserverProcess& server, const E2eAccount& creator,
                         const std::vector<Uuid>& members, bool group) {
  const backend::ChatServer chat_server{server.origin(), creator.access_token};
  net::WorkerRuntime runtime;
  auto result = runtime.run([&]() -> boost::asio::awaitable<Result<backend::ChatCreationResult>> {
    if (!group) {
      co_return co_await backend::create_direct_chat(chat_server, creator.store, "Direct",
                                                     members.front());
    }
    co_return co_await backend::create_group_chat(chat_server, members, "Group", creator.store);
  }());
  if (!result) return std::unexpected(std::move(result.error()));
  // A creation that was turned down arrives as a text inside a successful result. It becomes an
  // ordinary error here, so callers have one kind of failure to test.
  if (const auto* failure = std::get_if<std::string>(&*result)) return fail(*failure);
  return std::get<Uuid>(*result);
}

// Both accounts draw from the same generator, one after the other, so the order of the set-ups
// decides which values each gets.
Result<DirectChat> start_direct_chat(RandomSource& random) {
  auto server = test::DevserverProcess::start({.test_hooks = true, .data_dir = std::nullopt});
  if (!server) return std::unexpected(std::move(server.error()));
  auto alice = set_up_account(**server, "Alice", random);
  if (!alice) return std::unexpected(std::move(alice.error()));
  auto bob = set_up_account(**server, "Bob", random);
  if (!bob) return std::unexpected(std::move(bob.error()));
  auto direct = create_chat(**server, *alice, {bob->device_id}, false);
  if (!direct) return std::unexpected(std::move(direct.error()));
  // The server moves into the result with the accounts, so it keeps running for as long as the
  // caller holds the chat.
  return DirectChat{std::move(*server), std::move(*alice), std::move(*bob), *direct};
}

}  // namespace zb::e2e
