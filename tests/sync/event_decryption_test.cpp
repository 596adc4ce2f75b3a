// The decryption stage against a loopback roster server and real Olm identities: one batch
// per pass in conversation order, rosters fetched before the encryption-state lock, a bad
// event left out while the others are stored (shown as failed and tried again only after a
// message of its sender opens), and a conversation that cannot be verified
// waiting while the others decrypt.

#include <gmock/gmock.h>

#include "delivery/delivery_test_support.hpp"
#include "sync_test_support.hpp"
#include "zb/net/log.hpp"
#include "zb/store/message_pages.hpp"
#include "zb/store/message_preview.hpp"
#include "zb/store/notifications.hpp"
#include "zb/store/sync_ingest.hpp"
#include "zb/sync/event_decryption.hpp"
#include "zb/wire/records/sync.hpp"

namespace zb::sync::testing {
namespace {

using delivery::testing::account_id;
using delivery::testing::bytes_of;
using delivery::testing::conversation_id;
using delivery::testing::DeliveryTest;
using delivery::testing::device_id;
using delivery::testing::event_id;
using delivery::testing::head_hash;
using delivery::testing::Peer;
using delivery::testing::ReceivedRequest;
using delivery::testing::Reply;
using delivery::testing::Rows;

// The JSON of a group envelope with one entry per (recipient, ciphertext).
std::string group_json(const Uuid& conversation, const Uuid& event,
                       const std::vector<std::pair<Uuid, Bytes>>& entries) {
  // Ciphertext is written as a JSON array of decimal numbers, not as a string: the bytes 0x01 0xff
  // become [1,255].
  std::string list;
  for (const auto& [recipient, ciphertext] : entries) {
    std::string numbers;
    for (const std::uint8_t byte : ciphertext) numbers += (numbers.empty() ? "" : ",") + std::to_string(byte);
    list += fmt::format(R"({}{{"recipient_device_id":"{}","ciphertext":[{}]}})",
                        list.empty() ? "" : ",", recipient.to_string(), numbers);
  }
  return fmt::format(R"({{"version":1,"conversation_id":"{}","client_event_id":"{}","entries":[{}]}})",
                     conversation.to_string(), event.to_string(), list);
}

// The fixture plays both other parties: peer_ encrypts messages to this device, and http_ serves
// the rosters that answer builds. A test puts ciphertexts into the store with cache, sets the
// fault switches, runs a pass with decrypt and then looks at the tables, the requests and the log.
class EventDecryptionTest : public DeliveryTest {
 protected:
  void SetUp() override {
    DeliveryTest::SetUp();
    start_case();
    http_.set_reply_observer(delivery::testing::pin_served_rosters(store_));
  }

  // A store of its own with this device's identity and account, and a new peer.
  void start_case() {
    // Tests with a table of cases call this again for each case, so no rows or sessions carry
    // over. The server stays the same, and its list of requests keeps growing.
    open_case_store();
    create_own_identity();
    save_own_account();
    peer_ = std::make_unique<Peer>(make_peer(device_id(2)));
  }

 public:
  // The peer's envelope of `body`, bound to `bound_event` in `conversation`.
  Bytes envelope(int conversation, int bound_event, std::string_view body) {
    // The envelope opens only for the conversation and event it is bound to, so a good one is
    // cached under the same two numbers. This method is public because the case lambdas call it
    // through a reference to this class, which protected access from a derived test does not
    // allow.
    auto sealed = crypto::encrypt_for_trusted_device(peer_->state, own_bundle_,
                                                     conversation_id(conversation),
                                                     event_id(bound_event), "text",
                                                     bytes_of(body), random_);
    // An ASSERT cannot be used in a function that returns a value, so a failure is recorded and
    // empty bytes are returned.
    EXPECT_TRUE(sealed) << sealed.error().to_string();
    return sealed ? *sealed : Bytes{};
  }

 protected:

  // The sequence also numbers the event, so cache(3, 2, ...) needs envelope(2, 3, ...) to be
  // readable. Without a sender the event comes from peer_.
  void cache(int sequence, int conversation, Bytes ciphertext,
             std::string_view kind = wire::kDirectEventKind, const Uuid* sender = nullptr) {
    const store::CachedEvent event{std::uint64_t(sequence), conversation_id(conversation),
                                   sender ? *sender : peer_->device_id, event_id(sequence),
                                   std::string(kind), std::move(ciphertext),
                                   wire::parse_datetime("2023-11-14T22:13:20Z", wire::DateTimeForm::lenient).value()};
    ASSERT_TRUE(store::apply_sync_page(store_, std::span(&event, 1), "cursor"));
  }

  Reply answer(const ReceivedRequest& request) {
    if (take_lock_in_roster_) {
      // Would wait for ever if the stage held the lock across the request.
      auto lock = store::CryptoStateLock::acquire();
      EXPECT_TRUE(lock);
    }
    for (int n = 1; n <= 3; ++n) {
      if (request.target == fmt::format("/v2/conversations/{}/delivery-roster",
                                        conversation_id(n).to_string())) {
        // Zero makes the faults apply to all conversations; with 1, conversations 2 and 3 still
        // get a correct roster.
        const bool faulty = faulty_conversation_ == 0 || faulty_conversation_ == n;
        if (faulty && roster_status_ != 200) return {roster_status_, ""};
        // This device is listed in each roster served, so the faults concern the peer's entry or
        // the whole reply.
        std::vector<std::pair<Uuid, std::string>> devices{{kOwnDeviceInRoster, own_key_bundle()}};
        // The entry has the peer's device id but this device's keys, so id and bundle contradict
        // each other. This switch wins over the one that drops the peer.
        if (faulty && spoil_peer_bundle_) {
          devices.emplace_back(peer_->device_id, own_key_bundle());
        } else if (!faulty || !drop_peer_from_roster_) {
          devices.emplace_back(peer_->device_id, peer_->key_bundle());
        }
        return {200, delivery::testing::roster_json(
                         conversation_id(n), {{account_id(2), 1, head_hash(1), 0, devices}})};
      }
    }
    return {404, ""};
  }

  std::string own_key_bundle() const {
    return base64_encode(device_trust::encode_device_bundle(own_bundle_), Base64::url_unpadded);
  }

  Result<std::uint64_t> decrypt() {
    return delivery::testing::run(decrypt_pending_events(api_client(http_.origin())));
  }

  // Sorted by event id, so the result does not show the order in which events were decrypted;
  // roster_targets shows the order of the conversations.
  Rows decrypted() const {
    return rows("SELECT client_event_id, content_kind, CAST(plaintext AS TEXT)"
                " FROM decrypted_messages ORDER BY 1");
  }
  // Covers all requests since the server started, in the order it recorded them, so a later pass
  // that fetches nothing leaves the size unchanged.
  std::vector<std::string> roster_targets() const {
    std::vector<std::string> targets;
    for (const auto& request : http_.requests()) targets.push_back(request.target);
    return targets;
  }
  Rows snapshot() const { return rows("SELECT hex(encrypted_snapshot) FROM crypto_state"); }

  const Uuid kOwnDeviceInRoster = delivery::testing::kOwnDevice;
  std::unique_ptr<Peer> peer_;
  // The switches are atomic so that the server's callback can read them on another thread while
  // the test sets them.
  std::atomic<bool> take_lock_in_roster_{false};
  std::atomic<bool> drop_peer_from_roster_{false};
  std::atomic<unsigned> roster_status_{200};
  std::atomic<bool> spoil_peer_bundle_{false};  // the peer's entry carries another device's bundle
  std::atomic<int> faulty_conversation_{0};     // the one the faults above apply to; 0: all
  // Declared last, so it is built after the peer and the switches that answer reads, and destroyed
  // before them.
  delivery::testing::LoopbackServer http_{
      pki_.loopback(), [this](const ReceivedRequest& request) { return answer(request); }};
};

TEST_F(EventDecryptionTest, NothingPendingMakesNoRequest) {
  auto none = decrypt();
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_EQ(*none, 0u);
  EXPECT_TRUE(http_.requests().empty());
}

// The events arrive for conversations 2, 1 and 2, so arrival order and conversation order differ.
// The three events need two roster requests, conversation 1 first, which also shows that one
// roster serves both events of conversation 2.
TEST_F(EventDecryptionTest, OneBatchInConversationOrderAndNoEventTwice) {
  cache(1, 2, envelope(2, 1, "first"));
  cache(2, 1, envelope(1, 2, "second"));
  cache(3, 2, envelope(2, 3, "third"));
  const Rows before = snapshot();
  // The roster server takes the encryption-state lock itself: the stage must not hold it
  // while it waits for a roster.
  take_lock_in_roster_ = true;
  auto count = decrypt();
  ASSERT_TRUE(count) << count.error().to_string();
  EXPECT_EQ(*count, 3u);
  EXPECT_EQ(roster_targets(),
            (std::vector<std::string>{
                fmt::format("/v2/conversations/{}/delivery-roster", conversation_id(1).to_string()),
                fmt::format("/v2/conversations/{}/delivery-roster", conversation_id(2).to_string())}));
  EXPECT_EQ(decrypted(), (Rows{{event_id(1).to_string(), "text", "first"},
                               {event_id(2).to_string(), "text", "second"},
                               {event_id(3).to_string(), "text", "third"}}));
  EXPECT_NE(snapshot(), before) << "the advanced state is saved with the messages";

  auto again = decrypt();
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(*again, 0u);
  EXPECT_EQ(roster_targets().size(), 2u) << "decrypted events are not picked up again";
}

TEST_F(EventDecryptionTest, ABadEventIsLeftOutAndTheOthersAreStored) {
  struct Case {
    std::string name;
    // A function and not ready bytes, because start_case replaces the peer and the identity for
    // each case and the envelope must be made with the current ones.
    std::function<Bytes(EventDecryptionTest&)> bad;  // the ciphertext of event 2
    std::string kind;
  };
  const std::vector<Case> cases = {
      {"not an envelope", [](EventDecryptionTest&) { return bytes_of("garbage"); },
       std::string(wire::kDirectEventKind)},
      {"bound to another event",
       [](EventDecryptionTest& t) { return t.envelope(1, 9, "secret words"); },
       std::string(wire::kDirectEventKind)},
      {"group envelope for another event",
       [](EventDecryptionTest& t) {
         // The inner envelope is correctly bound to event 2 and just the outer JSON names event 9,
         // so the outer event id has to be checked as well.
         return bytes_of(group_json(conversation_id(1), event_id(9),
                                    {{delivery::testing::kOwnDevice, t.envelope(1, 2, "secret words")}}));
       },
       std::string(wire::kGroupEventKind)},
      {"group envelope without this device",
       [](EventDecryptionTest& t) {
         // The envelope would open, but its one entry is addressed to device 7, so there is
         // nothing for this device to take.
         return bytes_of(group_json(conversation_id(1), event_id(2),
                                    {{device_id(7), t.envelope(1, 2, "secret words")}}));
       },
       std::string(wire::kGroupEventKind)},
      {"group envelope not JSON", [](EventDecryptionTest&) { return bytes_of("{"); },
       std::string(wire::kGroupEventKind)},
  };
  LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_case();
    log.clear();
    cache(1, 1, envelope(1, 1, "first"));
    cache(2, 1, c.bad(*this), c.kind);
    cache(3, 1, envelope(1, 3, "third"));
    // The first pass opens events 1 and 3. The second opens none and must add no second log line
    // for event 2.
    for (int pass = 0; pass < 2; ++pass) {
      auto count = decrypt();
      ASSERT_TRUE(count) << count.error().to_string();
      EXPECT_EQ(*count, pass == 0 ? 2u : 0u);
      EXPECT_EQ(decrypted(), (Rows{{event_id(1).to_string(), "text", "first"},
                                   {event_id(3).to_string(), "text", "third"}}));
    }
    const auto lines = log.lines_with("left undecrypted");
    ASSERT_EQ(lines.size(), 1u) << "a failed event is not tried on every pass";
    EXPECT_THAT(lines.front(), ::testing::HasSubstr(event_id(2).to_string()));
    // The inner text of the wrongly bound envelopes is "secret words", which must not reach the
    // log.
    EXPECT_THAT(lines.front(), ::testing::Not(::testing::HasSubstr("secret")));
    // Counts cached events that have no decrypted row: of the three, just event 2.
    const Rows pending = rows("SELECT count(*) FROM cached_events e LEFT JOIN decrypted_messages d"
                              " USING(client_event_id) WHERE d.client_event_id IS NULL");
    EXPECT_EQ(pending, (Rows{{"1"}})) << "the failed event is kept";
    auto page = store::load_message_page(store_, conversation_id(1), delivery::testing::kOwnDevice, 50);
    ASSERT_TRUE(page) << page.error().to_string();
    ASSERT_EQ(page->size(), 3u);
    // Event 2 keeps its place between the two readable messages, at index 1, and shows the
    // placeholder text.
    EXPECT_EQ((*page)[1].body, store::kUndecryptableMessage);
    EXPECT_EQ((*page)[0].body, "first");

    // A message of the same sender that opens may bring the key: the next pass tries again.
    cache(4, 1, envelope(1, 4, "fourth"));
    // Event 4 is the one that opens, in the first of these passes. Event 2 fails once more
    // somewhere in the three, which takes its log lines from 1 to 2; a retry on each pass would
    // give more.
    for (const std::uint64_t opened : {1u, 0u, 0u}) {
      auto count = decrypt();
      ASSERT_TRUE(count) << count.error().to_string();
      EXPECT_EQ(*count, opened);
      auto shown = store::load_message_page(store_, conversation_id(1),
                                            delivery::testing::kOwnDevice, 50);
      ASSERT_TRUE(shown) << shown.error().to_string();
      EXPECT_EQ((*shown)[1].body, store::kUndecryptableMessage) << "failed also while it waits";
    }
    EXPECT_EQ(log.lines_with("left undecrypted").size(), 2u) << "tried once more, then left";
  }
}

// A conversation whose roster cannot be had or checked, or whose sender is not in it, waits
// for its cause to go away; the other conversations decrypt meanwhile, and each message is
// handed to the notifications once, also the one decrypted late.
TEST_F(EventDecryptionTest, AConversationThatCannotBeVerifiedWaitsWhileTheOthersDecrypt) {
  struct Case {
    std::string name;
    unsigned roster_status;
    bool drop_peer;
    bool spoil_bundle;
    // A bad roster holds back the whole conversation, so the log names the conversation. A sender
    // missing from a good roster concerns a single event, so the log names that event.
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"roster not found", 404, false, false, "conversation " + conversation_id(1).to_string()},
      {"roster refused", 500, false, false, "conversation " + conversation_id(1).to_string()},
      {"bundle of another device", 200, false, true,
       "conversation " + conversation_id(1).to_string()},
      {"sender not in the roster", 200, true, false, "event " + event_id(1).to_string()},
  };
  LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_case();
    log.clear();
    cache(1, 1, envelope(1, 1, "waiting"));
    cache(2, 2, envelope(2, 2, "healthy"));
    // Taking notifications also marks them as handed out, so each call returns those that are new
    // since the call before. The limit of 100 is far above the two events cached here.
    const auto notified = [&] {
      auto taken = store::take_new_notifications(store_, kOwnDeviceInRoster, 100);
      EXPECT_TRUE(taken) << taken.error().to_string();
      std::vector<Uuid> ids;
      for (const auto& item : taken.value_or(std::vector<store::MessageNotification>{})) {
        ids.push_back(item.client_event_id);
      }
      return ids;
    };
    // Conversation 2 keeps its good roster, so its event must open in the same pass in which
    // conversation 1 fails.
    faulty_conversation_ = 1;
    roster_status_ = c.roster_status;
    drop_peer_from_roster_ = c.drop_peer;
    spoil_peer_bundle_ = c.spoil_bundle;
    auto count = decrypt();
    ASSERT_TRUE(count) << "the stage succeeds, so the page is acknowledged: "
                       << count.error().to_string();
    // Just event 2 is counted; the waiting event is neither an error of the pass nor part of the
    // count.
    EXPECT_EQ(*count, 1u);
    EXPECT_EQ(decrypted(), (Rows{{event_id(2).to_string(), "text", "healthy"}}));
    EXPECT_THAT(log.lines_with("left pending"),
                ::testing::ElementsAre(::testing::HasSubstr(c.logged)));
    EXPECT_THAT(notified(), ::testing::ElementsAre(event_id(2)));

    // With the status back at 200 and both switches off, faulty_conversation_ has no effect
    // although it is still 1. Nothing new is cached before the next pass, so event 1 can come only
    // from the store.
    roster_status_ = 200;
    drop_peer_from_roster_ = false;
    spoil_peer_bundle_ = false;
    auto healed = decrypt();
    ASSERT_TRUE(healed) << healed.error().to_string();
    EXPECT_EQ(*healed, 1u) << "the waiting event is decrypted from the store once its roster is back";
    EXPECT_EQ(decrypted(), (Rows{{event_id(1).to_string(), "text", "waiting"},
                                 {event_id(2).to_string(), "text", "healthy"}}));
    // Event 2 was taken above and must not come back here together with event 1.
    EXPECT_THAT(notified(), ::testing::ElementsAre(event_id(1)))
        << "decrypted after the cursor passed it, and still notified";
    EXPECT_THAT(notified(), ::testing::IsEmpty()) << "once";
  }
}

}  // namespace
}  // namespace zb::sync::testing
