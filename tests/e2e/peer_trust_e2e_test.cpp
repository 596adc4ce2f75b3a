// Peer trust on the real devserver: a sender encrypts only for the devices that each account's
// own verified chain holds, whatever the server's roster says; a receiver decrypts only from
// them; a device admitted by a valid transition is taken up and the pin moves; and the server
// hands an account's chain to fellow members only and keeps uploaded keys to the chain.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "backend/delivery/text_delivery.hpp"
#include "e2e/e2e_accounts.hpp"
#include "e2e/lying_server.hpp"
#include "e2e/recorded_text_results.hpp"
#include "zb/base/base64.hpp"
#include "zb/crypto/key_bundle.hpp"
#include "zb/delivery/peer_trust.hpp"
#include "zb/multi_device/transition_signing.hpp"
#include "zb/multi_device/trust_chain.hpp"
#include "zb/net/log.hpp"
#include "zb/net/runtime.hpp"
#include "zb/store/crypto_state.hpp"
#include "zb/store/decryption_batches.hpp"
#include "zb/store/durable_queue.hpp"
#include "zb/store/peer_account_pins.hpp"
#include "zb/store/plaintext_queue.hpp"
#include "zb/store/trust_storage.hpp"
#include "zb/sync/event_decryption.hpp"
#include "zb/sync/event_ingestion.hpp"
#include "zb/wire/records/delivery.hpp"

namespace zb::e2e {
namespace {

namespace asio = boost::asio;

// The signing call takes its issue time unsigned, while the store's queue times are signed, hence
// the cast.
std::uint64_t issued_now() { return static_cast<std::uint64_t>(test::now_ms()); }

// Four accounts on a server of their own for each test, so that planted rosters and cut chains do
// not carry over from one test to the next. Alice sends, Bob and Carol share a group with her, and
// Mallory is in no chat: her device id and keys serve as the foreign ones. The helpers change what
// the server claims, then read the outcome from the device streams on the server and from Alice's
// store.
class PeerTrustOnTheDevserver : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test hooks must be on: planting rosters, counting chain requests and changing a chain
    // all go through /test-hooks paths.
    auto started = test::DevserverProcess::start({.test_hooks = true, .data_dir = std::nullopt});
    ASSERT_TRUE(started) << started.error().to_string();
    server_ = std::move(*started);
    for (auto* account : {&alice_, &bob_, &carol_, &mallory_}) {
      auto set_up = set_up_account(*server_, "Member", random_);
      ASSERT_TRUE(set_up) << set_up.error().to_string();
      *account = std::move(*set_up);
    }
    // Mallory is left out on purpose; the forgeries and the stranger's request depend on her
    // sharing no chat with Bob.
    auto group = create_chat(*server_, alice_, {bob_.device_id, carol_.device_id}, true);
    ASSERT_TRUE(group) << group.error().to_string();
    group_ = *group;
  }

  // Alice queues a text and the delivery task sends it; it is delivered when `delivered`.
  Uuid send_text(const Uuid& conversation, bool delivered = true) {
    const Uuid id = Uuid::random(random_);
    // One clock reading is both the time of queuing and the time the worker runs at, so the worker
    // never runs earlier than its text was queued.
    const std::int64_t now = test::now_ms();
    EXPECT_TRUE(store::enqueue_pending_plaintext(alice_.store, id, conversation, "text",
                                                 bytes_of("hello"), now));
    RecordedTextResults results;
    backend::run_text_delivery_worker(
        backend::TextChange::new_message,
        {{alice_.store, alice_.origin, alice_.access_token, alice_.device_id, alice_.state_key},
         now,
         id},
        results);
    EXPECT_EQ(results.posted.size(), 1u);
    // EXPECT does not end the function, so the guard keeps an empty vector from being indexed
    // after a failed count.
    if (!results.posted.empty()) {
      // Only the kind of result is compared, not the flag inside it. A text waiting offline also
      // yields MessageDelivered, with false, so tests check the arrival itself with received().
      EXPECT_EQ(std::holds_alternative<backend::MessageDelivered>(results.posted[0]), delivered);
    }
    return id;
  }

  // Looks in the stream the server holds for the device, so the receiving client need not sync
  // first. A stream that cannot be read counts as not received, and also fails the test, so an
  // expected absence cannot pass by accident.
  bool received(const Uuid& device_id, const Uuid& event_id) {
    auto stream = device_stream(*server_, device_id);
    EXPECT_TRUE(stream) << stream.error().to_string();
    return stream && std::ranges::any_of(*stream, [&](const wire::SyncV2Event& event) {
             return event.client_event_id == event_id;
           });
  }

  // The roster as Alice's session gets it. Tests alter the returned copy and hand it to plant(),
  // so everything but the altered field stays genuine.
  wire::DeliveryRoster genuine_roster(const Uuid& conversation) {
    auto reply = test::get(*server_,
                           fmt::format("/v2/conversations/{}/delivery-roster", conversation.to_string()),
                           alice_.access_token);
    EXPECT_TRUE(reply && reply->status == 200);
    return wire::read<wire::DeliveryRoster>(reply.value().body).value();
  }

  // Makes the server answer with this roster for its conversation until unplant() is called.
  // ASSERT returns from the helper only: after a failure here the calling test still runs on.
  void plant(const wire::DeliveryRoster& roster) {
    auto reply = test::call(
        *server_, {net::HttpMethod::put,
                   fmt::format("/test-hooks/conversations/{}/delivery-roster",
                               roster.conversation_id.to_string()),
                   roster_json(roster), std::nullopt, {}});
    ASSERT_TRUE(reply && reply->status == 204);
  }

  void unplant(const Uuid& conversation) {
    auto reply = test::call(
        *server_, {net::HttpMethod::delete_,
                   fmt::format("/test-hooks/conversations/{}/delivery-roster", conversation.to_string()),
                   std::nullopt, std::nullopt, {}});
    ASSERT_TRUE(reply && reply->status == 204);
  }

  // A running total for the whole server, so the cost of one send is the difference between two
  // readings.
  std::uint64_t chain_requests() {
    auto reply = test::get(*server_, "/test-hooks/peer-trust/chain-requests");
    EXPECT_TRUE(reply && reply->status == 200);
    return reply ? std::stoull(reply->body) : 0;
  }

  // Alice's stored alert about one account in one conversation, or none. A list that cannot be
  // read also gives none, but fails the test as well.
  std::optional<store::PeerTrustAlert> alert_for(const Uuid& conversation, const Uuid& account_id) {
    auto alerts = store::list_conversation_trust_alerts(alice_.store, conversation);
    EXPECT_TRUE(alerts) << alerts.error().to_string();
    if (!alerts) return std::nullopt;
    const auto found = std::ranges::find(*alerts, account_id, &store::PeerTrustAlert::account_id);
    if (found == alerts->end()) return std::nullopt;
    return *found;
  }

  // The checkpoint Alice's store holds for the account. The outer test is for the load, the inner
  // one for a pin being there; without a pin the test fails and an empty checkpoint is returned.
  crypto::TrustCheckpoint pinned(const Uuid& account_id) {
    auto pin = store::load_peer_account_pin(alice_.store, account_id);
    EXPECT_TRUE(pin && *pin);
    return pin && *pin ? (**pin).checkpoint : crypto::TrustCheckpoint{};
  }

  // Bob's own roster, and an admission of `device` signed by Bob's device from it.
  device_trust::SignedTransition admit_by_bob(const crypto::VerifiedRoster& roster,
                                              const E2eAccount& device) {
    // One encryption state at a time: the lock on it is process-wide.
    device_trust::DeviceBundle target;
    {
      auto state = store::load_crypto_state(
          device.store, crypto::PickleKey::from_bytes(device.state_key).value());
      // Only the public identity keys leave this block. The device's state is released at its end,
      // before Bob's state is loaded to sign.
      target = crypto::local_identity_keys(state.value().state()).value();
    }
    auto own = store::load_crypto_state(bob_.store,
                                        crypto::PickleKey::from_bytes(bob_.state_key).value());
    device_trust::Digest32 binding{};
    // Fresh random bytes make every admission different, even of the same device from the same
    // roster, which the fork case below relies on.
    random_.fill(binding);
    auto admit = multi_device::sign_admit_transition(roster, bob_.device_id, target, binding,
                                                     issued_now(), own.value().state().account,
                                                     random_);
    EXPECT_TRUE(admit) << admit.error().to_string();
    return admit.value();
  }

  // Lengthens only the server's copy of the chain. Bob's own store is not touched, so a roster
  // loaded from it earlier still stands at the genesis and can sign a rival admission.
  void append_to_bob(const device_trust::SignedTransition& transition) {
    const Bytes encoded = device_trust::encode_trust_transition(transition.transition);
    // The JSON is put together by hand, which works because the unpadded URL alphabet of base64
    // has no character that needs escaping.
    auto reply = test::post(
        *server_, fmt::format("/test-hooks/accounts/{}/trust/transitions", bob_.account_id.to_string()),
        fmt::format(R"({{"signed_bytes":"{}","signature":"{}"}})",
                    base64_encode(encoded, Base64::url_unpadded),
                    base64_encode(transition.signature, Base64::url_unpadded)));
    ASSERT_TRUE(reply) << reply.error().to_string();
    ASSERT_EQ(reply->status, 200u) << reply->body;
  }

  // A fixed seed, so the ids and bytes drawn from it repeat from run to run.
  SeededRandom random_{47};
  std::unique_ptr<test::DevserverProcess> server_;
  E2eAccount alice_, bob_, carol_, mallory_;
  Uuid group_;
};

TEST_F(PeerTrustOnTheDevserver, AForgedRosterGetsNothingEncryptedForTheForeignDevice) {
  // An honest text first, so that both chains are already fetched when the forgeries start and
  // their request counts show only what each forgery adds.
  const Uuid first = send_text(group_);
  EXPECT_TRUE(received(bob_.device_id, first));
  EXPECT_TRUE(received(carol_.device_id, first));
  EXPECT_EQ(chain_requests(), 2u) << "Bob's and Carol's chains, fetched once";

  struct Forgery {
    std::string name;
    std::function<void(wire::DeliveryAccount& bob)> forge;
    std::optional<Uuid> refused_device;
    std::string_view error;
    bool bob_receives;
    std::uint64_t chain_requests;  // what the send costs
  };
  const std::vector<Forgery> forgeries = {
      {"a device the chain does not hold",
       [&](wire::DeliveryAccount& bob) {
         // Bob's real device stays in the list, so he still receives; only the added entry is
         // refused.
         bob.devices.push_back({mallory_.device_id, bundle_with_keys(mallory_.device_id, mallory_)});
       },
       mallory_.device_id, delivery::kDeviceNotInChain, true, 0},
      {"a swapped identity key",
       [&](wire::DeliveryAccount& bob) {
         // The device id stays Bob's while the keys are Mallory's. The refusal falls on his only
         // device here, so he receives nothing.
         bob.devices.front().key_bundle = bundle_with_keys(bob_.device_id, mallory_);
       },
       bob_.device_id, delivery::kDeviceKeyMismatch, false, 0},
      {"a boundary that is not the verified head",
       [&](wire::DeliveryAccount& bob) {
         // A hash of the right length that matches no head. The devices are untouched, so no
         // device is named in the alert and Bob still receives; the price is one more request for
         // his chain.
         bob.boundary.head_hash = base64_encode(Bytes(32, 0x42), Base64::url_unpadded);
       },
       std::nullopt, delivery::kBoundaryNotHead, true, 1},
  };
  for (const Forgery& forgery : forgeries) {
    SCOPED_TRACE(forgery.name);
    wire::DeliveryRoster roster = genuine_roster(group_);
    auto bob = std::ranges::find(roster.accounts, bob_.account_id, &wire::DeliveryAccount::account_id);
    ASSERT_NE(bob, roster.accounts.end());
    forgery.forge(*bob);
    plant(roster);
    // Read after planting and just before sending, so the difference below covers the send alone.
    const std::uint64_t requests_before = chain_requests();
    const Uuid id = send_text(group_);
    EXPECT_EQ(chain_requests() - requests_before, forgery.chain_requests);
    EXPECT_EQ(received(bob_.device_id, id), forgery.bob_receives);
    EXPECT_TRUE(received(carol_.device_id, id));
    EXPECT_FALSE(received(mallory_.device_id, id));
    const auto alert = alert_for(group_, bob_.account_id);
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->error, forgery.error);
    EXPECT_EQ(alert->device_id, forgery.refused_device);
    EXPECT_FALSE(alert_for(group_, carol_.account_id));
    unplant(group_);
    // Without this the next round could find the alert of this one.
    ASSERT_TRUE(store::clear_peer_trust_alert(alice_.store, group_, bob_.account_id));
  }
}

// Bob's device is the only recipient in a direct chat, so refusing it leaves nobody to encrypt
// for. Unlike in the group, the send itself fails, and the refusal is kept as the message's last
// error.
TEST_F(PeerTrustOnTheDevserver, ATextWithNoTrustedRecipientFailsWithTheRefusal) {
  auto direct = create_chat(*server_, alice_, {bob_.device_id}, false);
  ASSERT_TRUE(direct) << direct.error().to_string();
  wire::DeliveryRoster roster = genuine_roster(*direct);
  auto bob = std::ranges::find(roster.accounts, bob_.account_id, &wire::DeliveryAccount::account_id);
  ASSERT_NE(bob, roster.accounts.end());
  bob->devices.front().key_bundle = bundle_with_keys(bob_.device_id, mallory_);
  plant(roster);
  const Uuid id = send_text(*direct, false);
  EXPECT_FALSE(received(bob_.device_id, id));
  auto state = store::message_send_state(alice_.store, id);
  ASSERT_TRUE(state && *state);
  EXPECT_FALSE((*state)->sent);
  EXPECT_EQ((*state)->last_error, std::string(delivery::kDeviceKeyMismatch));
}

TEST_F(PeerTrustOnTheDevserver, AnAdmittedDeviceIsTakenUpAndARolledBackOrForkedChainIsRefused) {
  // The first send pins Bob's chain at its genesis, sequence 1; the admission later has to move
  // that pin to 2.
  const Uuid first = send_text(group_);
  ASSERT_TRUE(received(bob_.device_id, first));
  const crypto::TrustCheckpoint genesis_pin = pinned(bob_.account_id);
  EXPECT_EQ(genesis_pin.sequence, 1u);

  auto second = add_device(*server_, bob_, random_);
  ASSERT_TRUE(second) << second.error().to_string();
  // Loaded before the admission and kept: the fork case signs from this same roster again.
  auto bob_roster = store::load_trust_transitions(bob_.store);
  ASSERT_TRUE(bob_roster && *bob_roster);
  append_to_bob(admit_by_bob(**bob_roster, *second));
  // A new chat, because the group was created with Bob's first device only.
  auto both = create_chat(*server_, alice_, {bob_.device_id, second->device_id, carol_.device_id},
                          true);
  ASSERT_TRUE(both) << both.error().to_string();

  const Uuid to_both = send_text(*both);
  EXPECT_TRUE(received(bob_.device_id, to_both));
  EXPECT_TRUE(received(second->device_id, to_both));
  EXPECT_TRUE(received(carol_.device_id, to_both));
  const crypto::TrustCheckpoint admitted_pin = pinned(bob_.account_id);
  EXPECT_EQ(admitted_pin.sequence, 2u);
  EXPECT_FALSE(alert_for(*both, bob_.account_id));

  // Bob's second device may not publish keys other than those its admission named.
  auto foreign = crypto::generate_device_key_bundle(second->device_id, random_);
  ASSERT_TRUE(foreign);
  const std::string foreign_json = crypto::encode_public_key_bundle(*foreign);
  std::string numbers;
  for (const char c : foreign_json) {
    // The body carries the bundle as an array of byte values, so a text starting with {" becomes
    // 123,34 and so on. The unsigned cast keeps bytes above 127 from coming out negative.
    numbers += (numbers.empty() ? "" : ",") + std::to_string(static_cast<unsigned char>(c));
  }
  // Sent with the second device's own session, so the 409 is about the keys and not about who is
  // asking.
  auto upload = test::call(*server_, {net::HttpMethod::put,
                                      fmt::format("/v1/devices/{}/keys", second->device_id.to_string()),
                                      R"({"key_bundle":[)" + numbers + "]}", second->access_token,
                                      {}});
  ASSERT_TRUE(upload) << upload.error().to_string();
  EXPECT_EQ(upload->status, 409u) << upload->body;

  struct Tampering {
    std::string name;
    std::function<void()> tamper;
    std::string_view error;
  };
  // The order matters. The first case cuts the chain back to its genesis, and only then can the
  // second append a rival transition at sequence 2.
  const std::vector<Tampering> tamperings = {
      {"rolled back to the genesis",
       [&] {
         // One transition is left on the server while Alice's pin stands at 2, so the chain now
         // ends before the pin.
         auto cut = test::post(
             *server_,
             fmt::format("/test-hooks/accounts/{}/trust/truncate?keep=1", bob_.account_id.to_string()),
             "");
         ASSERT_TRUE(cut && cut->status == 204);
       },
       "trust rollback detected"},
      {"forked after the genesis",
       [&] {
         // The same device admitted again from the genesis: another transition at sequence 2.
         append_to_bob(admit_by_bob(**bob_roster, *second));
       },
       "trust fork detected"},
  };
  for (const Tampering& tampering : tamperings) {
    SCOPED_TRACE(tampering.name);
    tampering.tamper();
    const Uuid id = send_text(*both);
    // The pinned devices still receive; the pin stays where it was.
    EXPECT_TRUE(received(bob_.device_id, id));
    EXPECT_TRUE(received(second->device_id, id));
    EXPECT_TRUE(received(carol_.device_id, id));
    // The alert is not cleared between the rounds, so the second one also shows that the fork
    // error takes the place of the rollback error.
    const auto alert = alert_for(*both, bob_.account_id);
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->error, tampering.error);
    // The whole checkpoint is compared, since the rival transition also has sequence 2 and the
    // number alone would not reveal a moved pin.
    EXPECT_TRUE(multi_device::trust_checkpoint_eq(pinned(bob_.account_id), admitted_pin));
  }
}

TEST_F(PeerTrustOnTheDevserver, AMessageFromAKeyTheSendersChainDoesNotHoldIsNotDecrypted) {
  wire::DeliveryRoster roster = genuine_roster(group_);
  auto alice = std::ranges::find(roster.accounts, alice_.account_id, &wire::DeliveryAccount::account_id);
  ASSERT_NE(alice, roster.accounts.end());
  // Alice really encrypts with her own keys; the planted roster tells the receiver that her device
  // has Mallory's. Bob's and Carol's entries are genuine, so the text still goes out.
  alice->devices.front().key_bundle = bundle_with_keys(alice_.device_id, mallory_);
  plant(roster);
  const Uuid id = send_text(group_);
  ASSERT_TRUE(received(carol_.device_id, id));

  std::mutex mutex;
  std::vector<std::string> lines;
  net::set_log_sink([&](std::string_view line) {
    const std::lock_guard lock(mutex);
    lines.emplace_back(line);
  });
  auto fetched = run(sync::receive_events(carol_.quick_client()));
  ASSERT_TRUE(fetched) << fetched.error().to_string();
  auto decrypted = run(sync::decrypt_pending_events(carol_.api_client()));
  net::set_log_sink({});
  ASSERT_TRUE(decrypted) << decrypted.error().to_string();
  // A refused sender is not an error of the pass: it succeeds and counts no opened event.
  EXPECT_EQ(*decrypted, 0u);
  auto pending = store::list_undecrypted_events(carol_.store, wire::kDirectEventKind);
  ASSERT_TRUE(pending) << pending.error().to_string();
  // The event has to stay in the store's list, because the later pass opens it from there.
  EXPECT_TRUE(std::ranges::any_of(*pending, [&](const store::UndecryptedEvent& event) {
    return event.client_event_id == id;
  }));
  const std::string logged = fmt::format("event {} left pending: {}", id.to_string(),
                                         delivery::kDeviceKeyMismatch);
  EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& line) {
    return line.find(logged) != std::string::npos;
  })) << "no log line names the event";

  // With the server's roster honest again, the same event opens.
  unplant(group_);
  // No second fetch: the event kept from the first pass is tried again.
  auto healed = run(sync::decrypt_pending_events(carol_.api_client()));
  ASSERT_TRUE(healed) << healed.error().to_string();
  EXPECT_EQ(*healed, 1u);
}

TEST_F(PeerTrustOnTheDevserver, AnAccountsChainGoesToFellowMembersOnly) {
  // Sequences start at 1 with the genesis, so asking for what follows 0 yields the whole chain.
  const std::string path =
      fmt::format("/v2/accounts/{}/trust?after_sequence=0", bob_.account_id.to_string());
  struct Reader {
    std::string name;
    std::optional<std::string> token;
    unsigned status;
  };
  // Carol is let in through the group she shares with Bob. Mallory has a valid session but no
  // common chat, and gets 404, while a request without a session gets 401.
  for (const Reader& reader : std::vector<Reader>{{"a fellow member", carol_.access_token, 200},
                                                  {"the account itself", bob_.access_token, 200},
                                                  {"a stranger", mallory_.access_token, 404},
                                                  {"no session", std::nullopt, 401}}) {
    SCOPED_TRACE(reader.name);
    auto reply = test::get(*server_, path, reader.token);
    ASSERT_TRUE(reply) << reply.error().to_string();
    EXPECT_EQ(reply->status, reader.status) << reply->body;
    if (reply->status != 200) continue;
    auto chain = wire::read<wire::TrustResponse>(reply->body);
    ASSERT_TRUE(chain) << chain.error().to_string();
    EXPECT_EQ(chain->account_id, bob_.account_id);
    // Nothing was admitted in this test, so the chain is the genesis alone.
    EXPECT_EQ(chain->transitions.size(), 1u);
  }
}

}  // namespace
}  // namespace zb::e2e
