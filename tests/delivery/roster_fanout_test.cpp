// The roster fan-out: one envelope per recipient device that each recipient opens with its own
// state, the recipient limits and payload limit, the bundle checks, and nothing stored unless
// every device succeeded.

#include "delivery_test_support.hpp"
#include "zb/delivery/roster_fanout.hpp"
#include "zb/store/outbox.hpp"

namespace zb::delivery::testing {
namespace {

// Calls the roster fan-out with rosters built in memory, then reads the stored payload back and
// opens its envelopes as the recipients would. The failure tests compare a snapshot of the store's
// tables taken before and after the call. The derived fixture adds a loopback server for the two
// entry points that fetch the roster themselves and check a peer or a member list against it. The
// sender's identity is created in SetUp, before any fan-out, and both its stored sessions and the
// peers' states carry over from one event to the next within a test.
class RosterFanoutTest : public DeliveryTest {
 protected:
  void SetUp() override {
    DeliveryTest::SetUp();
    create_own_identity();
  }

  // Keeps the order of the peers and does not sort them, so the caller has to list them by
  // ascending id where the order matters.
  static VerifiedDeliveryRoster roster_of(const std::vector<const Peer*>& peers) {
    VerifiedDeliveryRoster roster{{{account_id(2), 3, head_hash(9), 1}}, {}};
    for (const Peer* peer : peers) roster.devices.push_back({peer->device_id, peer->key_bundle()});
    return roster;
  }

  OutgoingContent content(int event, std::string_view text = "hello") const {
    return {conversation_id(1), event_id(event), "text", bytes_of(text), 1'000};
  }

  // Takes the roster by value and moves it on, so a test can enqueue several events from the same
  // roster and still compare with it afterwards.
  Status enqueue(VerifiedDeliveryRoster roster, const OutgoingContent& what) {
    return enqueue_for_delivery_roster(api_client("https://127.0.0.1:1"), std::move(roster), what,
                                       random_);
  }

  wire::V2OutboxPayload stored_payload(const Uuid& event) {
    const Rows found = rows(fmt::format(
        "SELECT event_kind, CAST(ciphertext AS TEXT) FROM outbox WHERE client_event_id = '{}'",
        event.to_string()));
    EXPECT_EQ(found.size(), 1u);
    // ASSERT macros need a function that returns void, so the helper records the failure and
    // returns an empty payload, on which the caller's size checks then fail too.
    if (found.size() != 1) return {};
    EXPECT_EQ(found[0][0], "m.olm.v2.outbox");
    auto payload = wire::read<wire::V2OutboxPayload>(found[0][1]);
    EXPECT_TRUE(payload);
    return payload.value_or(wire::V2OutboxPayload{});
  }

  // What the recipient reads from its envelope with its own state.
  std::string opened_by(Peer& peer, const wire::V2EventEnvelope& envelope, const Uuid& event) {
    auto bytes = base64_decode(envelope.ciphertext, Base64::url_unpadded);
    EXPECT_TRUE(bytes);
    // The state is the recipient's and the bundle the sender's. The conversation and event ids
    // come from the caller, not from the envelope.
    auto content = crypto::decrypt_trusted_device_envelope(peer.state, own_bundle_, *bytes,
                                                           conversation_id(1), event);
    EXPECT_TRUE(content) << error_text(content);
    return content ? text_of(content->body) : "";
  }

  // The two counts catch added or removed rows, and the hex of the snapshot catches any changed
  // byte of the crypto state. A text replaced in an existing row would not show here.
  Rows store_rows() {
    return rows(
        "SELECT (SELECT COUNT(*) FROM outbox), (SELECT COUNT(*) FROM decrypted_messages),"
        " (SELECT hex(encrypted_snapshot) FROM crypto_state)");
  }
};

TEST_F(RosterFanoutTest, EachRecipientDeviceOpensItsOwnEnvelope) {
  std::vector<Peer> peers;
  for (int n : {7, 3, 5}) peers.push_back(make_peer(device_id(n)));
  // The roster's order (ascending ids) is the order of the envelopes.
  auto roster = roster_of({&peers[1], &peers[2], &peers[0]});
  ASSERT_TRUE(enqueue(roster, content(1, "hello")));

  const auto payload = stored_payload(event_id(1));
  EXPECT_EQ(payload.rosters, roster.rosters);
  ASSERT_EQ(payload.envelopes.size(), 3u);
  EXPECT_EQ(payload.envelopes[0].recipient_device_id, device_id(3));
  EXPECT_EQ(payload.envelopes[1].recipient_device_id, device_id(5));
  EXPECT_EQ(payload.envelopes[2].recipient_device_id, device_id(7));
  EXPECT_EQ(opened_by(peers[1], payload.envelopes[0], event_id(1)), "hello");
  EXPECT_EQ(opened_by(peers[2], payload.envelopes[1], event_id(1)), "hello");
  EXPECT_EQ(opened_by(peers[0], payload.envelopes[2], event_id(1)), "hello");

  // The sender's copy and the sessions it opened are stored with the row.
  EXPECT_EQ(rows("SELECT content_kind, CAST(plaintext AS TEXT) FROM decrypted_messages"),
            (Rows{{"text", "hello"}}));
  const auto state = stored_state();
  for (const Peer& peer : peers) EXPECT_EQ(state.sessions.count(peer.device_id), 1u);

  // A second event continues the stored sessions: the recipient opens it with the same state.
  ASSERT_TRUE(enqueue(roster, content(2, "again")));
  const auto second = stored_payload(event_id(2));
  ASSERT_EQ(second.envelopes.size(), 3u);
  // This peer has already opened event 1, so its state has to carry on from there, just as the
  // sender's stored session does.
  EXPECT_EQ(opened_by(peers[1], second.envelopes[0], event_id(2)), "again");
}

TEST_F(RosterFanoutTest, RecipientCountIsCheckedBeforeTheStateIsLoaded) {
  // Without a readable state a count failure can only come before the load.
  auto broken = api_client("https://127.0.0.1:1");
  // Flipping one bit always gives a different key. The client is a copy, so the fixture's own key
  // stays usable.
  broken.pickle_key[0] ^= 1;
  const Peer peer = make_peer(device_id(2));
  VerifiedDeliveryRoster too_many = roster_of({});
  // All 128 devices share the bundle of device 2, which would fail the binding check. Seeing the
  // count error shows that the count is checked before the bundles as well.
  for (int n = 0; n < 128; ++n) too_many.devices.push_back({device_id(100 + n), peer.key_bundle()});
  // The two rosters lie just outside the accepted range of 1 to 127 recipients: none and 128.
  for (const VerifiedDeliveryRoster& roster : {roster_of({}), too_many}) {
    EXPECT_EQ(error_text(enqueue_for_delivery_roster(broken, roster, content(1), random_)),
              "verified delivery roster has invalid recipient count");
  }
  EXPECT_EQ(rows("SELECT COUNT(*) FROM outbox"), (Rows{{"0"}}));
}

TEST_F(RosterFanoutTest, ARosterOf127DevicesFitsOneShortText) {
  std::vector<Peer> peers;
  for (int n = 0; n < 127; ++n) peers.push_back(make_peer(device_id(100 + n)));
  std::vector<const Peer*> all;
  for (const Peer& peer : peers) all.push_back(&peer);
  ASSERT_TRUE(enqueue(roster_of(all), content(1, "short text")));
  const auto payload = stored_payload(event_id(1));
  ASSERT_EQ(payload.envelopes.size(), 127u);
  EXPECT_EQ(opened_by(peers[126], payload.envelopes[126], event_id(1)), "short text");

  // A content too large for so many envelopes exceeds the payload limit; nothing is stored.
  const Rows before = store_rows();
  // In unpadded base64 2,000 bytes take 2,667 characters, and 2,667 * 127 = 338,709 is over the
  // limit of 262,144 even before encryption adds its own bytes.
  EXPECT_EQ(error_text(enqueue(roster_of(all), content(2, std::string(2'000, 'x')))),
            "ciphertext must contain 1..=262144 bytes");
  // The snapshot was taken after the first event, so this also shows that the sessions stored with
  // that event were not moved on by the refused one.
  EXPECT_EQ(store_rows(), before);
}

TEST_F(RosterFanoutTest, AFailingDeviceLeavesTheStoreAsItWas) {
  const Peer first = make_peer(device_id(2));
  const Peer second = make_peer(device_id(3));
  const Bytes bundle = device_trust::encode_device_bundle(second.bundle);
  struct Case {
    std::string name;
    std::string key_bundle;
    std::string error;  // the whole chain
  };
  // One byte less and one byte more than a valid bundle. Both are encoded the accepted way, so
  // they pass the base64 step and fail on the form of the bundle itself.
  const auto shortened = Bytes(bundle.begin(), bundle.end() - 1);
  auto longer = bundle;
  longer.push_back(0);
  const std::vector<Case> cases = {
      {"padded", base64_encode(bundle, Base64::std_padded), "decode verified delivery key bundle"},
      {"113 bytes", base64_encode(shortened, Base64::url_unpadded),
       "delivery key bundle is not canonical MDTP v1"},
      {"115 bytes", base64_encode(longer, Base64::url_unpadded),
       "delivery key bundle is not canonical MDTP v1"},
      {"another device's", first.key_bundle(), "delivery key bundle device binding mismatch"},
  };
  // One snapshot serves all the cases, because none of them may change the store.
  const Rows before = store_rows();
  for (const Case& c : cases) {
    VerifiedDeliveryRoster roster = roster_of({&first});
    // The first device is valid, so anything stored before the whole roster had succeeded would
    // show up in the comparison below.
    roster.devices.push_back({device_id(3), c.key_bundle});  // the last device fails
    const auto enqueued = enqueue(roster, content(1));
    ASSERT_FALSE(enqueued) << c.name;
    EXPECT_EQ(enqueued.error().outermost_phrase(), c.error) << c.name;
    EXPECT_EQ(store_rows(), before) << c.name;
  }
}

TEST_F(RosterFanoutTest, ADuplicateEventKeepsItsOutboxRow) {
  const Peer peer = make_peer(device_id(2));
  ASSERT_TRUE(enqueue(roster_of({&peer}), content(1, "first")));
  const Rows row = rows("SELECT ciphertext, created_at_ms FROM outbox");
  // Repeating an event id is reported as success, but the row already queued keeps its ciphertext
  // and time. Only the sender's own copy takes the new text.
  ASSERT_TRUE(enqueue(roster_of({&peer}), content(1, "second")));
  EXPECT_EQ(rows("SELECT ciphertext, created_at_ms FROM outbox"), row);
  EXPECT_EQ(rows("SELECT CAST(plaintext AS TEXT) FROM decrypted_messages"), (Rows{{"second"}}));
}

class PeerAndGroupFanoutTest : public RosterFanoutTest {
 protected:
  // The peers are made before the server starts, because its handler indexes peers_ on each
  // request.
  void SetUp() override {
    RosterFanoutTest::SetUp();
    peers_.push_back(make_peer(device_id(2)));
    peers_.push_back(make_peer(device_id(3)));
    // The peer's two devices under its account, and this account's second device.
    server_.emplace(pki_.loopback(), [this](const ReceivedRequest&) {
      // Four devices are listed, but three envelopes are expected, for devices 2, 3 and 4. This
      // device is not a recipient of its own message, so its "own" text never has to be a valid
      // bundle.
      return json_reply(roster_json(
          conversation_id(1),
          {{account_id(2), 1, head_hash(1), 0,
            {{device_id(3), peers_[1].key_bundle()}, {device_id(2), peers_[0].key_bundle()}}},
           {kOwnAccount, 1, head_hash(2), 0,
            {{kOwnDevice, "own"}, {device_id(4), peer4_.key_bundle()}}}}));
    });
    server_->set_reply_observer(pin_served_rosters(store_));
  }

  std::size_t envelopes_of(int event) { return stored_payload(event_id(event)).envelopes.size(); }

  std::vector<Peer> peers_;
  Peer peer4_ = make_peer(device_id(4));
  // Optional so that it can start in SetUp once the peers exist. Declared last, it is destroyed
  // before the peers its handler reads.
  std::optional<LoopbackServer> server_;
};

TEST_F(PeerAndGroupFanoutTest, APeerMustBeARecipientAndEveryDeviceGetsAnEnvelope) {
  const auto client = api_client(server_->origin());
  ASSERT_TRUE(run(resolve_peer_delivery(client, device_id(2), content(1), random_)));
  EXPECT_EQ(envelopes_of(1), 3u);
  // Device 9 is not in the roster at all. This device is listed but is not a recipient, and both
  // are refused with the same error.
  for (const Uuid& absent : {device_id(9), kOwnDevice}) {
    EXPECT_EQ(error_text(run(resolve_peer_delivery(client, absent, content(2), random_))),
              "selected peer is absent from the verified delivery roster");
  }
}

TEST_F(PeerAndGroupFanoutTest, LocalGroupMembersMustAllBeRecipients) {
  const auto client = api_client(server_->origin());
  struct Case {
    std::vector<Uuid> members;
    bool accepted;
  };
  // A local list may be empty, partial or in any order, and may name this device. Device 4 is in
  // none of the lists, so a recipient missing locally is accepted. Only a member unknown to the
  // roster, here device 8, is a contradiction.
  const std::vector<Case> cases = {
      {{}, true},
      {{kOwnDevice}, true},
      {{device_id(3), kOwnDevice, device_id(2)}, true},
      {{device_id(2), device_id(8)}, false},
  };
  int event = 10;
  for (const Case& c : cases) {
    const auto enqueued =
        run(check_group_membership(client, c.members, content(++event), random_));
    if (c.accepted) {
      EXPECT_TRUE(enqueued) << error_text(enqueued);
      // The local list only decides whether the message goes out. The envelopes follow the roster,
      // so there are three even when the list is empty.
      EXPECT_EQ(envelopes_of(event), 3u);
    } else {
      EXPECT_EQ(error_text(enqueued),
                "local group membership contradicts the verified delivery roster");
    }
  }
}

}  // namespace
}  // namespace zb::delivery::testing
