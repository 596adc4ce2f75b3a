// A second device linked to an account through the devserver, both devices running the real
// code on threads and run times of their own, then every device of a chat made before the link
// sending and receiving texts: the new device runs its sync thread from what its completion
// stored alone, and each device's store ends holding its stream exactly once. Then the linked
// device revoked from the first one, through its linking state: nothing new reaches it, while
// texts encrypted for the account's devices just before a change of them still go out.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>

#include "backend/delivery/media_delivery.hpp"
#include "backend/delivery/text_delivery.hpp"
#include "backend/linking/device_link_creation.hpp"
#include "backend/linking/link_approval_worker.hpp"
#include "backend/linking/target_link_completion.hpp"
#include "backend/linking/target_link_join.hpp"
#include "backend/runtime/worker_task.hpp"
#include "e2e/e2e_sends.hpp"
#include "e2e/recorded_text_results.hpp"
#include "e2e/sync_e2e_fixture.hpp"
#include "headless_linking_driver.hpp"
#include "zb/delivery/plaintext_encryption.hpp"
#include "zb/multi_device/manual_link_code.hpp"
#include "zb/net/runtime.hpp"
#include "zb/store/conversations.hpp"
#include "zb/store/peer_account_pins.hpp"
#include "zb/store/plaintext_queue.hpp"

namespace zb::e2e {
namespace {

using store::testing::execute;
using store::testing::query;
using store::testing::Rows;
using namespace zb::linking;

// Starts a devserver, activates two accounts with a running sync thread each, makes one direct
// chat, and then links more devices to those accounts. link_new_device plays both ends of a link,
// and start_linked turns its outcome into a running device. Sends run on the test's thread through
// the outbox of the sender's store, while the receivers' sync threads store what arrives; the
// tests poll those stores until the expected rows show or this limit passes. accounts_ owns all
// the running devices, the two first ones in front. A text that must be encrypted but not posted
// needs its sender's sync thread stopped first.
constexpr milliseconds kWithin{15000};

// A view and not a copy: the text has to outlive the call the span is passed to.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class LinkedDeviceMessaging : public ::testing::Test {
 protected:
  // Each account's first sync result is awaited before the chat is made, and then Bob's store has
  // to list the chat, so a test can send from either side at once. The chat is made by Alice's
  // device and names Bob's.
  void SetUp() override {
    auto started = test::DevserverProcess::start({.test_hooks = true, .data_dir = std::nullopt});
    ASSERT_TRUE(started) << started.error().to_string();
    server_ = std::move(*started);
    for (const char* name : {"Alice", "Bob"}) {
      auto activated = activate_account(*server_, name, random_);
      ASSERT_TRUE(activated) << activated.error().to_string();
      accounts_.push_back(std::make_unique<SyncedAccount>(std::move(*activated)));
      accounts_.back()->start(accounts_.back()->account().access_token);
      ASSERT_TRUE(accounts_.back()->posts().wait_for("result|", 0, kWithin));
    }
    auto chat = create_chat(*server_, alice().account(), {bob().account().device_id}, false);
    ASSERT_TRUE(chat) << chat.error().to_string();
    conversation_ = *chat;
    ASSERT_TRUE(wait_until([&] { return knows_conversation(bob().db(), conversation_); }, kWithin));
  }

  // The order of names in SetUp fixes indexes 0 and 1. Linked devices are appended behind them, so
  // these two stay valid throughout a test.
  SyncedAccount& alice() { return *accounts_[0]; }
  SyncedAccount& bob() { return *accounts_[1]; }

  // Both ends of a link use the same origin, clock and random source; the credential store is what
  // tells one device from another here.
  LinkingServices services(net::CredentialStore& credentials) {
    return {server_->origin(), SystemClock::instance(), steady_sleep, random_, credentials};
  }

  // A new device's own folder, store and credential store, as a fresh installation has them.
  struct NewDevice {
    // Declared before the store, so that it is destroyed after it.
    test::TempDir folder;
    store::LocalStore store;
    // Shared, because start_linked hands the same credential store on to the account it starts.
    std::shared_ptr<test::MemoryCredentialStore> credentials =
        std::make_shared<test::MemoryCredentialStore>();
  };

  // `issuer`'s device (its account named `account_name`) links a new one named `name`: the
  // creation with the join once the code exists, then the approval and the completion at once.
  TargetLinkCompletion link_new_device(std::string name, const SyncedAccount& issuer_device,
                                       std::string_view account_name, NewDevice& device) {
    const E2eAccount& issuer = issuer_device.account();
    device.store = store::open_local_store(device.folder.path() / "client.sqlite3").value();
    // Filled by the callback below while the creation is still running. If the callback never runs
    // it stays without a task, which is checked before get().
    std::future<TargetLinkJoin> joined;
    const LinkingServices target = services(*device.credentials);
    // The creation and the join are two ends of one handshake, so the join gets a thread of its
    // own and the callback returns at once. Waiting here for the join would hold up the very side
    // it has to talk to.
    DeviceLinkProgress progress = [&](IssuedDeviceLink link) {
      auto code = multi_device::parse_manual_link_code(link.code.view());
      // The parsed code is moved into the thread's lambda, because the callback's own variable is
      // gone once it returns. The rest is borrowed from link_new_device, which collects the result
      // further down.
      joined = std::async(std::launch::async, [&, code = std::move(code)] {
        // A code that does not parse becomes a failed join, so it reaches the caller through the
        // future like every other join error.
        if (!code) return TargetLinkJoin(std::unexpected(code.error().to_string()));
        auto outcome =
            backend::run_worker_task(join_link_as_target({device.store, *code, name}, target));
        // The outer layer tells whether the worker task ended by a fault, the inner one how the
        // join itself went; both are folded into one TargetLinkJoin.
        return outcome ? std::move(*outcome) : TargetLinkJoin(std::unexpected("fault"));
      });
      return true;
    };
    // The issuer works with its own credential store, not with the new device's.
    const LinkingServices issuer_services = services(*issuer.credentials);
    auto created = backend::run_worker_task(create_device_link(
        {issuer.store, issuer.access_token, std::string(account_name), "linux", issuer.device_id,
         issuer.state_key},
        issuer_services, progress));
    // Again two layers: a task that ended by a fault, and a creation that ended without a link.
    if (!created || !*created) return std::unexpected("the creation failed");
    // Calling get() on a future that never had a task is undefined, so this has to come first.
    if (!joined.valid()) return std::unexpected("the code was never posted");
    auto pending = joined.get();
    if (!pending) return std::unexpected("the join failed: " + pending.error());
    // Nobody compares the words by eye here, so the test does it: both ends of one handshake have
    // to arrive at the same text.
    EXPECT_EQ(pending->handshake.sas_text, (*created)->handshake.sas_text) << "the same words";

    // The approval gets a thread so that the completion can run on this one at the same time. Its
    // two layers of outcome are reduced to one bool.
    auto approval = std::async(std::launch::async, [&] {
      const LinkApprovalInput input{issuer.store, issuer.access_token, (*created)->link,
                                    issuer.state_key, issuer.device_id};
      auto outcome = run_link_approval_worker(input, std::move((*created)->handshake), std::nullopt,
                                              issuer_services);
      return outcome && *outcome;
    });
    auto completion =
        backend::run_worker_task(complete_link_as_target(device.store, std::move(*pending), target));
    // Collected before the completion is judged, so a failed approval is reported even when the
    // completion failed with it.
    EXPECT_TRUE(approval.get()) << "the approval failed";
    if (!completion) return std::unexpected("the completion ended by a fault");
    return std::move(*completion);
  }
  // The common case: a laptop for Alice's account, issued by her first device and kept in laptop_.
  TargetLinkCompletion link_new_device(std::string name) {
    return link_new_device(std::move(name), alice(), "Alice", laptop_);
  }

  // The linked device with its sync thread, from what its completion stored alone.
  SyncedAccount& start_linked(const LinkedDeviceOutcome& linked, const NewDevice& device) {
    // Filled from the completion's outcome and the device's own store and credentials, with the
    // origin as the one addition, so a value the link failed to deliver shows up as a device that
    // cannot sync.
    E2eAccount stored;
    stored.store = device.store;
    stored.credentials = device.credentials;
    stored.state_key = linked.pickle_key;
    stored.account_id = linked.account.user_id;
    stored.device_id = linked.account.device_id;
    stored.access_token = linked.session.access_token;
    stored.origin = server_->origin();
    // Appended to accounts_, which keeps it running until the test ends. The reference returned
    // stays valid as more devices are added, since the vector holds pointers.
    accounts_.push_back(std::make_unique<SyncedAccount>(std::move(stored)));
    SyncedAccount& started = *accounts_.back();
    started.start(linked.session.access_token);
    // EXPECT and not ASSERT, because the function has a reference to return. On a timeout the
    // device's posts are printed, which tell how far it got.
    EXPECT_TRUE(started.posts().wait_for("result|", 0, kWithin))
        << fmt::format("{}", fmt::join(started.posts().lines(), "\n"));
    EXPECT_TRUE(wait_until([&] { return knows_conversation(started.db(), conversation_); }, kWithin))
        << "the chat made before the link is listed for the new device";
    return started;
  }
  SyncedAccount& start_linked(const LinkedDeviceOutcome& linked) {
    return start_linked(linked, laptop_);
  }

  // A text queued and encrypted into the sender's outbox for the roster as it is now, but not
  // posted; the sender's sync thread must be stopped.
  void fan_out(SyncedAccount& sender, const Uuid& id, std::string_view body) {
    // Does the first half of a send by hand: the plaintext goes into the queue, then one
    // encryption pass moves it to the outbox. A running sync thread could take the row in between
    // and post it.
    const E2eAccount& account = sender.account();
    const std::int64_t now = test::now_ms();
    ASSERT_TRUE(store::enqueue_pending_plaintext(account.store, id, conversation_, "text",
                                                 bytes_of(body), now));
    net::WorkerRuntime runtime;
    auto promoted = runtime.run(
        delivery::encrypt_pending_plaintext(account.api_client(), now, delivery::kPlaintextBatchSize));
    ASSERT_TRUE(promoted) << promoted.error().to_string();
    // Exactly one: a text left in the queue by an earlier step would be encrypted along with this
    // one and make the count 2.
    EXPECT_EQ(*promoted, 1u);
  }

  // Gives the state of the outbox row as text, or "(none)" when the store has no row for this id.
  std::string outbox_state(const SyncedAccount& sender, const Uuid& id) const {
    const Rows rows = query(sender.db(), "SELECT state FROM outbox WHERE client_event_id = '" +
                                             id.to_string() + "'");
    return rows.empty() ? "(none)" : rows.front().front();
  }

  // A stream that cannot be read is reported as a failure and counted as 0, as the function has to
  // return something.
  std::size_t stream_size(const Uuid& device) const {
    auto stream = device_stream(*server_, device);
    EXPECT_TRUE(stream) << stream.error().to_string();
    return stream ? stream->size() : 0;
  }

  void send(SyncedAccount& sender, const Uuid& id, backend::TextChange change,
            std::string_view kind, std::string_view body) {
    send_in(conversation_, sender, id, change, kind, body);
  }
  // Queues the text and runs one delivery pass to its end on the test's thread, so the message is
  // with the server when this returns. The same pass also posts what fan_out left in the outbox,
  // which the tests with an early text rely on.
  void send_in(const Uuid& conversation, SyncedAccount& sender, const Uuid& id,
               backend::TextChange change, std::string_view kind, std::string_view body) {
    const E2eAccount& account = sender.account();
    const std::int64_t now = test::now_ms();
    ASSERT_TRUE(store::enqueue_pending_plaintext(account.store, id, conversation, kind,
                                                 bytes_of(body), now));
    RecordedTextResults results;
    backend::run_text_delivery_worker(change,
                                      {{account.store, account.origin, account.access_token,
                                        account.device_id, account.state_key},
                                       now,
                                       id,
                                       conversation},
                                      results);
    // ASSERT, since the next line reads the first result. One pass has to report exactly one
    // result, for the text it was started with.
    ASSERT_EQ(results.posted.size(), 1u);
    EXPECT_EQ(results.posted[0], backend::TextDeliveryResult(backend::MessageDelivered{true}));
  }

  // A voice note or a file of `sender`, delivered.
  void send_file(const Uuid& conversation, SyncedAccount& sender, const Uuid& id,
                 backend::MediaKind kind, std::string_view file_name) {
    // files_ is passed as the folder for the media file, apart from the folders of the devices'
    // stores.
    EXPECT_EQ(e2e::send_media(sender.account(), conversation, id, kind, file_name, files_.path()),
              backend::MediaDeliveryResult(backend::MessageDelivered{true}));
  }

  // One row of kind and text for each decrypted copy: empty until the message has arrived, and
  // more than one row if it were stored twice. The cast lets the stored bytes be compared as a
  // string.
  static Rows decrypted(const SyncedAccount& account, const Uuid& id) {
    return query(account.db(),
                 "SELECT content_kind, CAST(plaintext AS TEXT) FROM decrypted_messages WHERE "
                 "client_event_id = '" +
                     id.to_string() + "'");
  }

  // Waits for the first row, then compares the whole result with a single expected row, so a
  // second copy fails as well as a wrong kind or body. The receivers are taken in turn, each with
  // the full time limit.
  void expect_shown(const std::vector<SyncedAccount*>& receivers, const Uuid& id,
                    std::string_view kind, std::string_view body) {
    for (SyncedAccount* receiver : receivers) {
      SCOPED_TRACE(receiver->account().device_id.to_string());
      ASSERT_TRUE(wait_until([&] { return !decrypted(*receiver, id).empty(); }, kWithin));
      EXPECT_EQ(decrypted(*receiver, id), (Rows{{std::string(kind), std::string(body)}}));
    }
  }

  // Every entry of the device's stream is in its store once, decrypted, and nothing else
  // from another device is.
  void expect_store_equals_stream(SyncedAccount& account) {
    // The stream is read once and the store is then given time to catch up, so nothing may be on
    // its way to this device when this is called.
    auto stream = device_stream(*server_, account.account().device_id);
    ASSERT_TRUE(stream) << stream.error().to_string();
    // Begins at FROM so that it can serve both as a count and as a subquery. The device's own
    // events are left out, because the stream is compared with what others sent.
    const std::string others = "FROM cached_events WHERE sender_device_id <> '" +
                               account.account().device_id.to_string() + "'";
    ASSERT_TRUE(wait_until(
        [&] { return count_rows(account.db(), "SELECT count(*) " + others) == stream->size(); },
        kWithin));
    // The first count shows that the events arrived, this one that they were also decrypted. With
    // 3 entries in the stream both must be 3: a message that was stored but not readable would
    // leave this at 2.
    EXPECT_EQ(count_rows(account.db(),
                         "SELECT count(*) FROM decrypted_messages WHERE "
                         "client_event_id IN (SELECT client_event_id " +
                             others + ")"),
              stream->size());
  }

  SystemRandom random_;
  std::unique_ptr<test::DevserverProcess> server_;
  // Pointers, so that references from alice(), bob() and start_linked() survive the vector's
  // growth. Declared after server_, so the devices are destroyed while the server still exists.
  std::vector<std::unique_ptr<SyncedAccount>> accounts_;
  Uuid conversation_;
  NewDevice laptop_;
  NewDevice phone_;
  test::TempDir files_;
};

// Each of the three devices sends in turn and the other two have to show the text, which covers
// the sibling of the same account as well as the other side. The streams are compared at the end,
// once all sends have been seen to arrive.
TEST_F(LinkedDeviceMessaging, EveryDeviceOfTheChatSendsAndReceivesAfterTheLink) {
  auto linked = link_new_device("Ноутбук");
  ASSERT_TRUE(linked) << linked.error();

  // The new device starts from what the completion stored: no invitation, its session, its
  // device id and its pickle key.
  SyncedAccount& laptop = start_linked(*linked);
  // Asks for exactly one row, so a chat listed twice for the new device would fail too.
  ASSERT_TRUE(wait_until(
      [&] {
        return count_rows(laptop.db(),
                          "SELECT count(*) FROM local_conversations WHERE "
                          "conversation_id = '" +
                              conversation_.to_string() + "'") == 1;
      },
      kWithin))
      << "the chat made before the link is listed for the new device";

  const Uuid from_bob = Uuid::random(random_);
  send(bob(), from_bob, backend::TextChange::new_message, "text", "Привет обоим");
  expect_shown({&alice(), &laptop}, from_bob, "text", "Привет обоим");

  const Uuid text = Uuid::random(random_);
  send(laptop, text, backend::TextChange::new_message, "text", "С нового ноутбука");
  expect_shown({&bob(), &alice()}, text, "text", "С нового ноутбука");
  // The body is passed on as it stands, and the receivers must show the same JSON, byte for byte.
  const std::string reply = R"({"reply_to":1,"text":"ответ"})";
  const Uuid answer = Uuid::random(random_);
  send(laptop, answer, backend::TextChange::reply, "reply", reply);
  expect_shown({&bob(), &alice()}, answer, "reply", reply);

  const Uuid from_alice = Uuid::random(random_);
  send(alice(), from_alice, backend::TextChange::new_message, "text", "С первого устройства");
  expect_shown({&bob(), &laptop}, from_alice, "text", "С первого устройства");

  // Covers the linked device too, since start_linked put it in the same list.
  for (auto& account : accounts_) {
    SCOPED_TRACE(account->account().device_id.to_string());
    expect_store_equals_stream(*account);
  }
}

// Runs in four steps: encrypt two texts without posting them, revoke the laptop from Alice's first
// device, let Bob send, and then let the laptop try. The counts taken before the revocation are
// what the later checks compare with.
TEST_F(LinkedDeviceMessaging, TheRevokedDeviceGetsNothingNewAndTextsEncryptedBeforeStillGoOut) {
  auto linked = link_new_device("Ноутбук");
  ASSERT_TRUE(linked) << linked.error();
  SyncedAccount& laptop = start_linked(*linked);
  const Uuid laptop_id = laptop.account().device_id;

  // Encrypted before the revocation while the senders' sync threads were stopped: Bob's text for
  // both of Alice's devices, and one of the laptop's own.
  bob().stop();
  // Both senders are stopped before fan_out, or their sync threads might post the texts before the
  // revocation.
  laptop.stop();
  const Uuid early = Uuid::random(random_);
  ASSERT_NO_FATAL_FAILURE(fan_out(bob(), early, "До отзыва"));
  const Uuid stranded = Uuid::random(random_);
  ASSERT_NO_FATAL_FAILURE(fan_out(laptop, stranded, "С отозванного"));
  // Taken after the two fan-outs, which post nothing, and before the revocation, so any later
  // growth is something the revoked device should not have been given.
  const std::size_t laptop_entries = stream_size(laptop_id);
  const std::uint64_t laptop_messages = count_rows(laptop.db(), "SELECT count(*) FROM decrypted_messages");

  // Alice's first device opens its devices popup, then deactivates the laptop.
  linking_test::PostQueue queue;
  const E2eAccount& first = alice().account();
  // Acts as Alice's first device: the lines below give the bridge that device's store, token, key
  // and id.
  linking_test::HeadlessDevice devices(queue, services(*first.credentials), server_->origin());
  devices.bridge.store_handle = first.store;
  devices.bridge.token = first.access_token;
  devices.bridge.key = first.state_key;
  devices.bridge.texts[linking_test::LinkText::device_id] = first.device_id.to_string();
  // True for any final state, a failed one included, so a refusal ends the wait at once instead of
  // running into the time limit. The check for "verified" further down then tells success from
  // failure.
  const auto settled = [&] {
    const std::string trust = devices.bridge.text(linking_test::LinkText::device_trust_state);
    return trust != "loading" && trust != "deactivating";
  };
  // The list has to be loaded and settled before the deactivation is asked for; the same predicate
  // serves both waits.
  devices.refresh_account_devices();
  ASSERT_TRUE(queue.run_until(settled, kWithin));
  devices.deactivate_account_device(laptop_id.to_string());
  ASSERT_TRUE(queue.run_until(settled, kWithin));
  ASSERT_EQ(devices.bridge.text(linking_test::LinkText::device_trust_state), "verified")
      << devices.bridge.text(linking_test::LinkText::status);
  const auto& rows = devices.state.account_devices();
  // The revoked device keeps its row in the list and changes its state, so the test looks for the
  // row and not for its absence.
  const auto revoked = std::ranges::find(rows, laptop_id, &wire::AccountDevice::device_id);
  ASSERT_NE(revoked, rows.end());
  EXPECT_EQ(revoked->state, wire::DeviceState::revoked);

  // Bob's next send pass posts the text encrypted before, then a new one; only Alice's first
  // device receives them.
  const Uuid late = Uuid::random(random_);
  send(bob(), late, backend::TextChange::new_message, "text", "После отзыва");
  // The early text was encrypted for two devices of Alice, and one of them is gone by now. It
  // still has to go out, and reaches the one that is left.
  EXPECT_EQ(outbox_state(bob(), early), "sent");
  expect_shown({&alice()}, early, "text", "До отзыва");
  expect_shown({&alice()}, late, "text", "После отзыва");
  EXPECT_EQ(stream_size(laptop_id), laptop_entries) << "nothing new in the revoked device's stream";

  // The laptop's sync thread meets a refused send and a refused refresh, and ends.
  laptop.start(linked->session.access_token);
  // The thread has to end by itself; nobody calls stop() on it here.
  ASSERT_TRUE(wait_until([&] { return laptop.finished(); }, kWithin))
      << fmt::format("{}", fmt::join(laptop.posts().lines(), "\n"));
  // The exact post shows that the thread ended because its session refresh was rejected, and not
  // for some other reason.
  EXPECT_TRUE(laptop.posts().wait_for("offline|Session refresh failed: device session refresh rejected", 0, kWithin))
      << fmt::format("{}", fmt::join(laptop.posts().lines(), "\n"));
  EXPECT_EQ(count_rows(laptop.db(), "SELECT count(*) FROM decrypted_messages"), laptop_messages);
  // The laptop's own text was encrypted while it was still a member, which must not be enough to
  // get it delivered after the revocation.
  EXPECT_NE(outbox_state(laptop, stranded), "sent");
}

// The mirror case of the revocation: the list of devices grows between the encryption and the
// sending. The early text was encrypted while Alice had one device, the late one when she had two.
TEST_F(LinkedDeviceMessaging, ATextEncryptedBeforeALinkReachesOnlyTheDevicesItWasFor) {
  bob().stop();
  const Uuid early = Uuid::random(random_);
  ASSERT_NO_FATAL_FAILURE(fan_out(bob(), early, "До подключения"));

  auto linked = link_new_device("Ноутбук");
  ASSERT_TRUE(linked) << linked.error();
  SyncedAccount& laptop = start_linked(*linked);

  const Uuid late = Uuid::random(random_);
  // Bob's sync thread is still stopped, so this pass is what posts both texts, the waiting one and
  // the new one.
  send(bob(), late, backend::TextChange::new_message, "text", "После подключения");
  EXPECT_EQ(outbox_state(bob(), early), "sent");
  expect_shown({&alice()}, early, "text", "До подключения");
  expect_shown({&alice(), &laptop}, late, "text", "После подключения");
  // Looked at after the late text has arrived on the laptop, so the early one is not just slow.
  EXPECT_TRUE(decrypted(laptop, early).empty()) << "the new device got a text not meant for it";
  auto stream = device_stream(*server_, laptop.account().device_id);
  ASSERT_TRUE(stream) << stream.error().to_string();
  // The empty store alone could also mean a text that arrived and was not readable. Reading the
  // stream shows that the server never had an entry for this device.
  EXPECT_EQ(std::ranges::count(*stream, early, &wire::SyncV2Event::client_event_id), 0);
}


// Bob's device linked after the chat, with its sibling stored as the chat's peer (the first
// member that was not itself, as discovery once took it): opening its store mends the peer, and
// the device reads and sends as every other does.
TEST_F(LinkedDeviceMessaging, AStoreWithASiblingAsPeerIsMendedWhenItOpens) {
  auto linked = link_new_device("Телефон", bob(), "Bob", phone_);
  ASSERT_TRUE(linked) << linked.error();
  SyncedAccount& phone = start_linked(*linked, phone_);
  // Stopped so that the store can be changed by hand without the sync thread working on it.
  phone.stop();
  const std::string sibling = bob().account().device_id.to_string();
  execute(phone.db(), "UPDATE local_conversations SET peer_device_id = '" + sibling + "'");
  // Makes sure that the wrong peer is really in place; without this the check after the reopening
  // could pass with nothing mended.
  ASSERT_EQ(store::conversation_peer_device(phone.account().store, conversation_).value(),
            bob().account().device_id);

  // The handle returned is dropped at once: opening is what does the repair, and the account's
  // older handle reads the mended row from the same database.
  ASSERT_TRUE(store::open_local_store(phone.db()));
  EXPECT_EQ(store::conversation_peer_device(phone.account().store, conversation_).value(),
            alice().account().device_id);
  phone.start(linked->session.access_token);
  // Both directions are tried, and each text also has to reach the sender's sibling or Bob's first
  // device, which the wrong peer had named.
  const Uuid from_phone = Uuid::random(random_);
  send(phone, from_phone, backend::TextChange::new_message, "text", "с телефона");
  expect_shown({&alice(), &bob()}, from_phone, "text", "с телефона");
  const Uuid from_alice = Uuid::random(random_);
  send(alice(), from_alice, backend::TextChange::new_message, "text", "телефону");
  expect_shown({&phone, &bob()}, from_alice, "text", "телефону");
}

// Who made a direct chat of Alice and Bob, each with two devices, and which device of the other
// account it names; `before_links`: the chat of the set-up, made by Alice's first device for
// Bob's first before either second device was linked.
struct ChatOrigin {
  std::string name;
  bool by_bob = false;
  bool by_second_device = false;
  bool names_second_device = false;
  // Goes with the other flags left false, since the chat of the set-up was made by Alice's first
  // device for Bob's first.
  bool before_links = false;
};

// Takes the whole set-up of the base fixture and adds the parameter, so each origin runs with a
// server and accounts of its own.
class EveryDeviceOfTheChat : public LinkedDeviceMessaging,
                             public ::testing::WithParamInterface<ChatOrigin> {};

// Every device stores a device of the other account as the chat's peer, reads every text,
// reply, edit, voice note and file of every other device, and sends its own.
TEST_P(EveryDeviceOfTheChat, ReadsAndSendsEverything) {
  // Links a second device to each account, picks or makes the chat, and then lets each of the four
  // devices send five items to the other three. That is 4 x 5 x 3 = 60 arrivals for one origin.
  const ChatOrigin& origin = GetParam();
  auto laptop_link = link_new_device("Ноутбук", alice(), "Alice", laptop_);
  ASSERT_TRUE(laptop_link) << laptop_link.error();
  auto phone_link = link_new_device("Телефон", bob(), "Bob", phone_);
  ASSERT_TRUE(phone_link) << phone_link.error();
  SyncedAccount& alice_laptop = start_linked(*laptop_link, laptop_);
  SyncedAccount& bob_phone = start_linked(*phone_link, phone_);
  const std::vector<SyncedAccount*> alices = {&alice(), &alice_laptop};
  const std::vector<SyncedAccount*> bobs = {&bob(), &bob_phone};

  // The flags choose a side first and then a device on it. With by_bob, by_second_device and
  // names_second_device all true, the creator is bobs[1], the phone, and the named device is
  // alices[1], the laptop.
  const auto& creators = origin.by_bob ? bobs : alices;
  const auto& named_side = origin.by_bob ? alices : bobs;
  SyncedAccount& creator = *creators[origin.by_second_device ? 1 : 0];
  SyncedAccount& named = *named_side[origin.names_second_device ? 1 : 0];
  Uuid chat = conversation_;
  // A chat from before the links is the one SetUp made, so nothing is created and the flags just
  // have to describe it.
  if (!origin.before_links) {
    auto made = create_chat(*server_, creator.account(), {named.account().device_id}, false);
    ASSERT_TRUE(made) << made.error().to_string();
    chat = *made;
  }
  std::vector<SyncedAccount*> devices = alices;
  devices.insert(devices.end(), bobs.begin(), bobs.end());
  for (SyncedAccount* device : devices) {
    SCOPED_TRACE(device->account().device_id.to_string());
    ASSERT_TRUE(wait_until([&] { return knows_conversation(device->db(), chat); }, kWithin));
    // The named side's other end is the device that made the chat, the maker's side's the
    // named device.
    const bool named_account = device->account().account_id == named.account().account_id;
    // The peer is always on the other account. If Alice's laptop names Bob's phone, both of
    // Alice's devices store the phone and both of Bob's store the laptop. Comparing accounts and
    // not devices is what covers the siblings.
    EXPECT_EQ(store::conversation_peer_device(device->account().store, chat).value(),
              (named_account ? creator : named).account().device_id);
  }

  // Makes each reply point at the text of the sender before, so replies go across devices and
  // accounts. The first sender has none to point at and replies to its own text.
  std::optional<Uuid> previous_text;
  for (SyncedAccount* sender : devices) {
    SCOPED_TRACE("from " + sender->account().device_id.to_string());
    std::vector<SyncedAccount*> others;
    std::ranges::copy_if(devices, std::back_inserter(others),
                         [&](SyncedAccount* device) { return device != sender; });
    // Part of the sender's id goes into each body and into the file name, so a message credited to
    // the wrong sender does not match.
    const std::string who = sender->account().device_id.to_string().substr(0, 8);

    const Uuid text = Uuid::random(random_);
    send_in(chat, *sender, text, backend::TextChange::new_message, "text", "текст " + who);
    const Uuid reply = Uuid::random(random_);
    const std::string reply_body =
        fmt::format(R"({{"target":"{}","text":"ответ {}"}})",
                    previous_text.value_or(text).to_string(), who);
    send_in(chat, *sender, reply, backend::TextChange::reply, "reply", reply_body);
    const Uuid edit = Uuid::random(random_);
    const std::string edit_body =
        fmt::format(R"({{"target":"{}","text":"исправлено {}"}})", text.to_string(), who);
    send_in(chat, *sender, edit, backend::TextChange::edit, "edit", edit_body);
    const Uuid voice = Uuid::random(random_);
    send_file(chat, *sender, voice, backend::MediaKind::voice_note, "voice.wav");
    const Uuid file = Uuid::random(random_);
    send_file(chat, *sender, file, backend::MediaKind::attachment, "notes-" + who + ".txt");

    // The first wording is still expected although the edit has already been sent: the edit is
    // stored as a row under its own id and leaves the text's row as it was.
    expect_shown(others, text, "text", "текст " + who);
    expect_shown(others, reply, "reply", reply_body);
    expect_shown(others, edit, "edit", edit_body);
    for (SyncedAccount* receiver : others) {
      SCOPED_TRACE("to " + receiver->account().device_id.to_string());
      // Waits for the file alone, which was sent after the voice note. If the voice note were
      // still missing then, at() would throw and fail the test, where an unchecked index would
      // read past the end.
      ASSERT_TRUE(wait_until([&] { return !decrypted(*receiver, file).empty(); }, kWithin));
      EXPECT_EQ(decrypted(*receiver, voice).at(0).at(0), "voice");
      const Rows attachment = decrypted(*receiver, file);
      EXPECT_EQ(attachment.at(0).at(0), "attachment");
      // The file name is looked for inside the attachment's text, and the rest of that text is
      // left unchecked.
      EXPECT_NE(attachment.at(0).at(1).find("notes-" + who + ".txt"), std::string::npos);
    }
    previous_text = text;
  }
  // Run for each device after all the sends, as an alert could come from any of the messages
  // before.
  for (SyncedAccount* device : devices) {
    EXPECT_TRUE(store::list_conversation_trust_alerts(device->account().store, chat)->empty())
        << "no device refused another";
  }
}

// The flags stand in the order by_bob, by_second_device, names_second_device, before_links. The
// name becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    DirectChats, EveryDeviceOfTheChat,
    ::testing::Values(
        ChatOrigin{"AliceNamesBobsFirstDevice", false, false, false, false},
        ChatOrigin{"AlicesSecondDeviceNamesBobsSecond", false, true, true, false},
        ChatOrigin{"BobNamesAlicesFirstDevice", true, false, false, false},
        ChatOrigin{"BobsSecondDeviceNamesAlicesSecond", true, true, true, false},
        ChatOrigin{"AliceNamedBobsFirstDeviceBeforeTheLinks", false, false, false, true}),
    [](const ::testing::TestParamInfo<ChatOrigin>& info) { return info.param.name; });

}  // namespace
}  // namespace zb::e2e
