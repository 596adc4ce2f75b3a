// A server that lies to one device about who is in a conversation: it keeps serving the
// pre-revocation roster of the device's own account, or adds a whole other account (one with a
// valid chain of its own) to a direct chat or a group. Every fan-out of that device gives the
// lie nothing, records the refusal for the conversation, and says the delivery was partial;
// the genuine devices still receive.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "backend/calls/call_signalling.hpp"
#include "backend/delivery/media_delivery.hpp"
#include "backend/delivery/text_delivery.hpp"
#include "e2e/e2e_accounts.hpp"
#include "e2e/e2e_sends.hpp"
#include "e2e/lying_server.hpp"
#include "e2e/recorded_media_results.hpp"
#include "e2e/recorded_text_results.hpp"
#include "backend/conversations/trust_refusals.hpp"
#include "store/store_test_support.hpp"
#include "support/temp_dir.hpp"
#include "zb/base/base64.hpp"
#include "zb/delivery/peer_trust.hpp"
#include "zb/net/runtime.hpp"
#include "zb/store/conversations.hpp"
#include "zb/store/decryption_batches.hpp"
#include "zb/store/durable_queue.hpp"
#include "zb/store/local_account.hpp"
#include "zb/store/peer_account_pins.hpp"
#include "zb/store/plaintext_queue.hpp"
#include "zb/store/trust_storage.hpp"
#include "zb/store/upload_queue.hpp"
#include "zb/sync/event_decryption.hpp"
#include "zb/sync/event_ingestion.hpp"

namespace zb::e2e {
namespace {

namespace asio = boost::asio;

class SilentCallEngine : public backend::CallEngine {
 public:
  asio::awaitable<Status> run_call_session(backend::CallSessionRequest) override {
    co_return Status{};
  }
  void drop_call_session() override {}
};

backend::CallTaskResult drive(asio::awaitable<backend::CallTaskResult> task) {
  net::WorkerRuntime runtime;
  auto outcome = runtime.run(
      [](asio::awaitable<backend::CallTaskResult> task)
          -> asio::awaitable<Result<backend::CallTaskResult>> { co_return co_await std::move(task); }(
          std::move(task)));
  if (!outcome) return std::unexpected(outcome.error().to_string());
  return *outcome;
}

constexpr std::string_view kDelivered = "Сообщение доставлено в облако";

class TrustAttacks : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = test::DevserverProcess::start({.test_hooks = true, .data_dir = std::nullopt});
    ASSERT_TRUE(started) << started.error().to_string();
    server_ = std::move(*started);
    lying_.emplace(*server_);
    for (auto* account : {&alice_, &bob_, &carol_, &mallory_}) {
      auto set_up = set_up_account(*server_, "Member", random_);
      ASSERT_TRUE(set_up) << set_up.error().to_string();
      *account = std::move(*set_up);
    }
  }

  Uuid chat(const E2eAccount& creator, const std::vector<Uuid>& members, bool group) {
    auto created = create_chat(*server_, creator, members, group);
    EXPECT_TRUE(created) << created.error().to_string();
    return created.value_or(Uuid{});
  }

  // `from` queues a text and its delivery task sends it; the status the task posted.
  std::string send_text(const E2eAccount& from, const Uuid& conversation, Uuid& id) {
    id = Uuid::random(random_);
    const std::int64_t now = test::now_ms();
    EXPECT_TRUE(store::enqueue_pending_plaintext(from.store, id, conversation, "text",
                                                 bytes_of("hello"), now));
    RecordedTextResults results;
    backend::run_text_delivery_worker(
        backend::TextChange::new_message,
        {{from.store, from.origin, from.access_token, from.device_id, from.state_key}, now, id,
         conversation},
        results);
    EXPECT_EQ(results.posted.size(), 1u);
    return results.posted.empty() ? std::string()
                                  : backend::text_delivery_status(backend::TextChange::new_message,
                                                                  results.posted.front());
  }

  std::size_t entries(const E2eAccount& device, const Uuid& conversation) {
    auto stream = device_stream(*server_, device.device_id);
    EXPECT_TRUE(stream) << stream.error().to_string();
    return stream ? static_cast<std::size_t>(std::ranges::count(
                        *stream, conversation, &wire::SyncV2Event::conversation_id))
                  : 0;
  }

  bool received(const E2eAccount& device, const Uuid& event_id) {
    auto stream = device_stream(*server_, device.device_id);
    EXPECT_TRUE(stream) << stream.error().to_string();
    return stream && std::ranges::find(*stream, event_id, &wire::SyncV2Event::client_event_id) !=
                         stream->end();
  }

  std::optional<store::PeerTrustAlert> alert(const E2eAccount& of, const Uuid& conversation,
                                             const Uuid& account_id) {
    auto alerts = store::list_conversation_trust_alerts(of.store, conversation);
    EXPECT_TRUE(alerts) << alerts.error().to_string();
    if (!alerts) return std::nullopt;
    const auto found = std::ranges::find(*alerts, account_id, &store::PeerTrustAlert::account_id);
    return found == alerts->end() ? std::nullopt : std::optional(*found);
  }

  std::uint64_t served(const Uuid& conversation) { return lying_->served(conversation).value_or(0); }

  // A second device of `owner`'s account, admitted by its chain and pinned by both devices.
  E2eAccount second_device_of(const E2eAccount& owner, std::string_view name) {
    auto second = add_device(*server_, owner, random_);
    EXPECT_TRUE(second) << second.error().to_string();
    if (!second) return {};
    EXPECT_TRUE(store::save_local_account(second->store,
                                          {owner.account_id, second->device_id, std::string(name)}));
    auto admit = admit_device(owner, *second, random_);
    EXPECT_TRUE(admit) << admit.error().to_string();
    if (!admit) return {};
    EXPECT_TRUE(lying_->append(owner.account_id, *admit));
    EXPECT_TRUE(refresh_own_trust(owner));
    EXPECT_TRUE(refresh_own_trust(*second));
    return std::move(*second);
  }

  // `from` sends a voice note; the status its delivery task posted.
  std::string send_voice(const E2eAccount& from, const Uuid& conversation, Uuid& id) {
    id = Uuid::random(random_);
    const auto result =
        send_media(from, conversation, id, backend::MediaKind::voice_note, "voice.wav",
                   files_.path());
    EXPECT_TRUE(result) << "no result was posted";
    return result ? backend::media_delivery_status(backend::MediaKind::voice_note, *result,
                                                   kSentVoiceMs)
                  : std::string();
  }

  // `conversation`'s genuine roster with the account of `extra` (as Alice fetches it from their
  // own chat) added.
  wire::DeliveryRoster with_account_of(const Uuid& conversation, const Uuid& extra_chat,
                                       const E2eAccount& extra) {
    wire::DeliveryRoster roster = lying_->genuine_roster(conversation, alice_).value();
    const wire::DeliveryRoster theirs = lying_->genuine_roster(extra_chat, alice_).value();
    const auto account = std::ranges::find(theirs.accounts, extra.account_id,
                                           &wire::DeliveryAccount::account_id);
    EXPECT_NE(account, theirs.accounts.end());
    if (account != theirs.accounts.end()) roster.accounts.push_back(*account);
    return roster;
  }

  SeededRandom random_{53};
  std::unique_ptr<test::DevserverProcess> server_;
  std::optional<LyingServer> lying_;
  E2eAccount alice_, bob_, carol_, mallory_;
  test::TempDir files_;
};

// Alice revokes her second device A2; the server keeps handing Alice's session the roster of
// before the revocation, which still names A2 under the old head of her account.
TEST_F(TrustAttacks, ARevokedDeviceOfTheOwnAccountGetsNothingAndNothingOfItOpens) {
  struct Row {
    std::string name;
    bool sent_before;  // a text went out while A2 was active
    bool lie;          // the pre-revocation roster is served to Alice
  };
  const std::vector<Row> rows = {
      {"pre-revocation roster after a send while A2 was active", true, true},
      {"pre-revocation roster with no earlier send", false, true},
      {"the genuine roster after the revocation", true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto alice = set_up_account(*server_, "Alice", random_);
    ASSERT_TRUE(alice) << alice.error().to_string();
    auto second = add_device(*server_, *alice, random_);
    ASSERT_TRUE(second) << second.error().to_string();
    ASSERT_TRUE(store::save_local_account(second->store,
                                          {alice->account_id, second->device_id, "Alice"}));
    auto admit = admit_device(*alice, *second, random_);
    ASSERT_TRUE(admit) << admit.error().to_string();
    ASSERT_TRUE(lying_->append(alice->account_id, *admit));
    ASSERT_TRUE(refresh_own_trust(*alice));
    ASSERT_TRUE(refresh_own_trust(*second));
    const Uuid group = chat(*alice, {second->device_id, bob_.device_id}, true);
    ASSERT_TRUE(run(sync::receive_events(second->quick_client()))) << "A2 learns the group";
    const wire::DeliveryRoster before_revocation = lying_->genuine_roster(group, *alice).value();

    Uuid id;
    if (row.sent_before) {
      EXPECT_EQ(send_text(*alice, group, id), kDelivered);
      ASSERT_TRUE(received(*second, id)) << "A2 took part while it was active";
    }

    // A2 writes to the group while it is still active; Alice's device pulls it in only after
    // the revocation took effect.
    Uuid from_revoked;
    EXPECT_EQ(send_text(*second, group, from_revoked), kDelivered);
    ASSERT_TRUE(received(*alice, from_revoked)) << "A2's text reached Alice's stream";

    auto revoke = revoke_device(*alice, second->device_id, random_);
    ASSERT_TRUE(revoke) << revoke.error().to_string();
    ASSERT_TRUE(lying_->append(alice->account_id, *revoke));
    ASSERT_TRUE(refresh_own_trust(*alice));
    if (row.lie) {
      ASSERT_TRUE(lying_->plant(before_revocation, alice->device_id));
    }

    const std::string status = send_text(*alice, group, id);
    EXPECT_FALSE(received(*second, id));
    EXPECT_TRUE(received(bob_, id));
    const auto refused = alert(*alice, group, alice->account_id);
    if (row.lie) {
      EXPECT_GT(served(group), 0u) << "the lie was served";
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->error, "trust rollback detected");
      EXPECT_EQ(status, backend::kPartialDelivery);
    } else {
      EXPECT_FALSE(refused);
      EXPECT_EQ(status, kDelivered);
    }

    // Nothing of the revoked device is opened once the revocation took effect, whatever
    // roster the server shows.
    const std::uint64_t served_before = row.lie ? served(group) : 0;
    ASSERT_TRUE(run(sync::receive_events(alice->quick_client())));
    auto opened = run(sync::decrypt_pending_events(alice->api_client()));
    ASSERT_TRUE(opened) << opened.error().to_string();
    if (row.lie) {
      EXPECT_GT(served(group), served_before) << "the lie was served to the receiver";
    }
    auto pending = store::list_undecrypted_events(alice->store, wire::kDirectEventKind);
    ASSERT_TRUE(pending) << pending.error().to_string();
    EXPECT_TRUE(std::ranges::any_of(*pending, [&](const store::UndecryptedEvent& event) {
      return event.client_event_id == from_revoked;
    }));
    if (row.lie) {
      ASSERT_TRUE(lying_->unplant(group));
    }
  }
}

// The server adds Mallory's account, whose chain is valid and which Alice may read (they share
// a chat of their own), to the roster of Alice's direct chat with Bob. Every kind of fan-out.
TEST_F(TrustAttacks, ADirectChatTakesNoThirdAccount) {
  const Uuid direct = chat(alice_, {bob_.device_id}, false);
  const Uuid with_mallory = chat(alice_, {mallory_.device_id}, false);
  const wire::DeliveryRoster forged = with_account_of(direct, with_mallory, mallory_);
  ASSERT_EQ(forged.accounts.size(), 3u);

  wire::CallOfferContent offer;
  offer.call_id = Uuid::random(random_);
  offer.conversation_id = direct;
  offer.key = base64_encode(Bytes(32, 0x5c), Base64::std_unpadded);
  offer.issued_at_ms = test::now_ms();
  offer.expires_at_ms = wire::call_offer_expiry(offer.issued_at_ms);
  const backend::CallTaskInputs call_inputs{alice_.store,     alice_.origin,
                                            alice_.access_token, alice_.device_id,
                                            alice_.state_key, bob_.device_id};
  test::TempDir files;

  struct Row {
    std::string name;
    bool lie;
    std::function<void()> send;
  };
  const std::vector<Row> rows = {
      {"a text", true,
       [&] {
         Uuid id;
         EXPECT_EQ(send_text(alice_, direct, id), backend::kPartialDelivery);
       }},
      {"an attachment", true,
       [&] {
         const Uuid id = Uuid::random(random_);
         const auto path = files.path() / id.to_string();
         std::ofstream(path, std::ios::binary) << "attached bytes";
         const std::int64_t now = test::now_ms();
         ASSERT_TRUE(store::enqueue_pending_upload(alice_.store, id, direct, "attachment", path,
                                                   "notes.txt", "text/plain", std::nullopt,
                                                   bytes_of("{}"), now));
         RecordedMediaResults results;
         backend::run_media_delivery_worker(
             backend::MediaKind::attachment,
             {{alice_.store, alice_.origin, alice_.access_token, alice_.device_id,
               alice_.state_key},
              now,
              id},
             results);
         ASSERT_EQ(results.posted.size(), 1u);
       }},
      {"a call offer", true,
       [&] {
         SilentCallEngine engine;
         const auto started =
             drive(backend::start_call_session(call_inputs, offer,
                                               std::make_shared<backend::CallFlags>(), direct, engine));
         EXPECT_TRUE(started) << started.error();
       }},
      {"a call control", true,
       [&] {
         const auto sent = drive(
             backend::send_call_control(call_inputs, offer, wire::CallControlAction::hangup));
         EXPECT_TRUE(sent) << sent.error();
       }},
      {"a text over the genuine roster", false,
       [&] {
         Uuid id;
         EXPECT_EQ(send_text(alice_, direct, id), kDelivered);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.lie) {
      ASSERT_TRUE(lying_->plant(forged, alice_.device_id));
    }
    const std::size_t bob_before = entries(bob_, direct);
    const std::uint64_t served_before = row.lie ? served(direct) : 0;
    row.send();
    EXPECT_EQ(entries(bob_, direct), bob_before + 1);
    EXPECT_EQ(entries(mallory_, direct), 0u);
    const auto refused = alert(alice_, direct, mallory_.account_id);
    if (row.lie) {
      EXPECT_GT(served(direct), served_before) << "the lie was served";
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->error, delivery::kAccountNotMember);
      EXPECT_EQ(refused->device_id, std::nullopt);
      ASSERT_TRUE(lying_->unplant(direct));
      ASSERT_TRUE(store::clear_peer_trust_alert(alice_.store, direct, mallory_.account_id));
    } else {
      EXPECT_FALSE(refused);
    }
    EXPECT_FALSE(alert(alice_, direct, bob_.account_id));
  }
}

// The server adds Mallory's account to the roster of a group of Alice, Bob and Carol.
TEST_F(TrustAttacks, AGroupTakesNoAccountThatIsNotAMember) {
  const Uuid group = chat(alice_, {bob_.device_id, carol_.device_id}, true);
  const Uuid with_mallory = chat(alice_, {mallory_.device_id}, false);
  const wire::DeliveryRoster forged = with_account_of(group, with_mallory, mallory_);
  for (const bool lie : {true, false}) {
    SCOPED_TRACE(lie ? "a non-member account in the roster" : "the genuine roster");
    if (lie) {
      ASSERT_TRUE(lying_->plant(forged, alice_.device_id));
    }
    Uuid id;
    const std::string status = send_text(alice_, group, id);
    EXPECT_TRUE(received(bob_, id));
    EXPECT_TRUE(received(carol_, id));
    EXPECT_FALSE(received(mallory_, id));
    const auto refused = alert(alice_, group, mallory_.account_id);
    if (lie) {
      EXPECT_GT(served(group), 0u) << "the lie was served";
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->error, delivery::kAccountNotMember);
      EXPECT_EQ(status, backend::kPartialDelivery);
      ASSERT_TRUE(lying_->unplant(group));
      ASSERT_TRUE(store::clear_peer_trust_alert(alice_.store, group, mallory_.account_id));
    } else {
      EXPECT_FALSE(refused);
      EXPECT_EQ(status, kDelivered);
    }
  }
}

// A refusal stands until a roster of the conversation verifies the account again.
TEST_F(TrustAttacks, ARefusalIsClearedByARosterThatVerifies) {
  const Uuid direct = chat(alice_, {bob_.device_id}, false);
  wire::DeliveryRoster forged = lying_->genuine_roster(direct, alice_).value();
  const auto bob = std::ranges::find(forged.accounts, bob_.account_id,
                                     &wire::DeliveryAccount::account_id);
  ASSERT_NE(bob, forged.accounts.end());
  bob->devices.push_back({mallory_.device_id, bundle_with_keys(mallory_.device_id, mallory_)});
  ASSERT_TRUE(lying_->plant(forged, alice_.device_id));
  Uuid id;
  EXPECT_EQ(send_text(alice_, direct, id), backend::kPartialDelivery);
  EXPECT_GT(served(direct), 0u) << "the lie was served";
  const auto refused = alert(alice_, direct, bob_.account_id);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error, delivery::kDeviceNotInChain);
  EXPECT_EQ(refused->device_id, mallory_.device_id);

  ASSERT_TRUE(lying_->unplant(direct));
  EXPECT_EQ(send_text(alice_, direct, id), kDelivered);
  EXPECT_FALSE(alert(alice_, direct, bob_.account_id));
}


// The server swaps the identity key of Bob's one device in the roster of Alice's direct chat,
// Alice having a second device. What the refusal leaves would reach Alice's own second device
// alone, which the server refuses and nobody at the other end reads: the text is held with the
// refusal, and its status is the chat's refusal line, not that the network is down.
TEST_F(TrustAttacks, ASendThatWouldReachOnlyTheOwnAccountIsHeldWithTheRefusal) {
  const E2eAccount second = second_device_of(alice_, "Alice");
  const Uuid direct = chat(alice_, {bob_.device_id}, false);
  wire::DeliveryRoster forged = lying_->genuine_roster(direct, alice_).value();
  const auto bob = std::ranges::find(forged.accounts, bob_.account_id,
                                     &wire::DeliveryAccount::account_id);
  ASSERT_NE(bob, forged.accounts.end());
  bob->devices.front().key_bundle = bundle_with_keys(bob_.device_id, mallory_);
  Uuid held;
  for (const bool lie : {true, false}) {
    SCOPED_TRACE(lie ? "a swapped key of the peer's only device" : "the genuine roster");
    if (lie) {
      ASSERT_TRUE(lying_->plant(forged, alice_.device_id));
    }
    Uuid id;
    const std::string status = send_text(alice_, direct, id);
    auto state = store::message_send_state(alice_.store, id);
    ASSERT_TRUE(state && *state);
    EXPECT_EQ(received(bob_, id), !lie);
    EXPECT_EQ(received(second, id), !lie);
    if (lie) {
      EXPECT_GT(served(direct), 0u) << "the lie was served";
      EXPECT_EQ(status, backend::kTrustRefusalLine);
      EXPECT_FALSE((*state)->sent);
      EXPECT_EQ((*state)->table, store::kPendingPlaintextTable) << "nothing was posted";
      EXPECT_EQ((*state)->last_error, std::string(delivery::kDeviceKeyMismatch));
      ASSERT_TRUE(lying_->unplant(direct));
      ASSERT_TRUE(store::clear_peer_trust_alert(alice_.store, direct, bob_.account_id));
      held = id;
      // The held text is due again after its back-off, before the next text is sent.
      std::this_thread::sleep_for(std::chrono::milliseconds(2 * store::kQueueBackoffBaseMs));
    } else {
      EXPECT_EQ(status, kDelivered);
      EXPECT_TRUE((*state)->sent);
      EXPECT_TRUE(received(bob_, held)) << "the held text went out over the genuine roster";
      EXPECT_TRUE(received(second, held));
    }
  }
}

// A voice note that reaches the server but not every device of the conversation says so, as a
// text does; over the genuine roster it is delivered.
TEST_F(TrustAttacks, APartialVoiceNoteDeliverySaysSo) {
  const Uuid direct = chat(alice_, {bob_.device_id}, false);
  wire::DeliveryRoster forged = lying_->genuine_roster(direct, alice_).value();
  const auto bob = std::ranges::find(forged.accounts, bob_.account_id,
                                     &wire::DeliveryAccount::account_id);
  ASSERT_NE(bob, forged.accounts.end());
  bob->devices.push_back({mallory_.device_id, bundle_with_keys(mallory_.device_id, mallory_)});
  for (const bool lie : {true, false}) {
    SCOPED_TRACE(lie ? "a device Bob's chain does not hold" : "the genuine roster");
    if (lie) {
      ASSERT_TRUE(lying_->plant(forged, alice_.device_id));
    }
    Uuid id;
    const std::string status = send_voice(alice_, direct, id);
    EXPECT_TRUE(received(bob_, id));
    EXPECT_FALSE(received(mallory_, id));
    if (lie) {
      EXPECT_EQ(status, std::string(backend::kPartialDelivery) + " · 1.5 с");
      ASSERT_TRUE(lying_->unplant(direct));
    } else {
      EXPECT_EQ(status, "Голосовое доставлено в облако · 1.5 с");
    }
  }
}

// Bob's device knows a chat only from its first event (the event came before the chat was
// listed to it): without the members it takes no account but its own, so Alice's text waits;
// once discovery stores the members, the same text opens.
TEST_F(TrustAttacks, AConversationWhoseMembersAreUnknownTakesOnlyTheOwnAccount) {
  const Uuid direct = chat(alice_, {bob_.device_id}, false);
  Uuid id;
  ASSERT_EQ(send_text(alice_, direct, id), kDelivered);
  ASSERT_TRUE(run(sync::receive_events(bob_.quick_client())));
  store::testing::execute(bob_.store.path,
                          "DELETE FROM local_conversation_members; "
                          "UPDATE local_conversations SET peer_device_id = NULL");
  struct Step {
    std::string name;
    bool discovered;
  };
  for (const Step& step : {Step{"before discovery", false}, Step{"after discovery", true}}) {
    SCOPED_TRACE(step.name);
    if (step.discovered) {
      ASSERT_TRUE(run(sync::receive_events(bob_.quick_client())));
    }
    auto opened = run(sync::decrypt_pending_events(bob_.api_client()));
    ASSERT_TRUE(opened) << opened.error().to_string();
    EXPECT_EQ(*opened, step.discovered ? 1u : 0u);
    const auto refused = alert(bob_, direct, alice_.account_id);
    if (step.discovered) {
      EXPECT_FALSE(refused);
    } else {
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->error, delivery::kAccountNotMember);
    }
  }
}

// Bob's device stored its sibling as the chat's peer while its own device list did not know the
// sibling yet; judging Alice's roster by accounts moves the peer to Alice's device, and a peer
// that already is Alice's stays.
TEST_F(TrustAttacks, ASiblingStoredAsThePeerGivesWayToTheOtherAccount) {
  const E2eAccount second = second_device_of(bob_, "Bob");
  const Uuid direct = chat(alice_, {bob_.device_id}, false);
  for (const bool sibling : {true, false}) {
    SCOPED_TRACE(sibling ? "the sibling stored as the peer" : "Alice's device stored as the peer");
    Uuid id;
    ASSERT_EQ(send_text(alice_, direct, id), kDelivered);
    ASSERT_TRUE(run(sync::receive_events(bob_.quick_client())));
    if (sibling) {
      store::testing::execute(
          bob_.store.path,
          "UPDATE local_conversations SET peer_device_id = '" + second.device_id.to_string() +
              "'; DELETE FROM local_account_devices WHERE device_id = '" +
              second.device_id.to_string() + "'");
      auto stored = store::conversation_peer_device(bob_.store, direct);
      ASSERT_TRUE(stored && *stored);
      ASSERT_EQ(**stored, second.device_id) << "the sibling was planted";
    }
    auto opened = run(sync::decrypt_pending_events(bob_.api_client()));
    ASSERT_TRUE(opened) << opened.error().to_string();
    EXPECT_EQ(*opened, 1u);
    EXPECT_FALSE(alert(bob_, direct, alice_.account_id));
    auto peer = store::conversation_peer_device(bob_.store, direct);
    ASSERT_TRUE(peer && *peer);
    EXPECT_EQ(**peer, alice_.device_id);
  }
}

}  // namespace
}  // namespace zb::e2e
