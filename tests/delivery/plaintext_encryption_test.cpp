// Plaintext encryption into the outbox: promoted rows that each recipient opens with its own
// state, rows handed back without penalty while offline and with an attempt otherwise, and
// the back-off that ends after the tenth attempt.

#include "delivery_test_support.hpp"
#include "zb/delivery/plaintext_encryption.hpp"
#include "zb/delivery/roster_fanout.hpp"
#include "zb/store/plaintext_queue.hpp"

namespace zb::delivery::testing {
namespace {

// Drives single encryption passes over queued plaintext rows and checks the result with plain SQL.
// A test queues rows, sets reply_ to what the loopback server should answer, calls encrypt with a
// chosen time, then reads the pending and outbox tables or opens an envelope as one of the peers.
// The time is an argument, not a clock reading, so due times are compared to the millisecond. The
// store and the peers' states carry over between the passes of one test, so the order of passes
// and openings matters.
constexpr std::int64_t kEncryptionNow = 50'000;

class PlaintextEncryptionTest : public DeliveryTest {
 protected:
  void SetUp() override {
    DeliveryTest::SetUp();
    create_own_identity();
    reply_ = roster_reply({&alice_, &bob_});
    server_.set_reply_observer(pin_served_rosters(store_));
  }

  // Lists all the peers as devices of one account, in the order given and without sorting, so a
  // test can serve a roster whose order differs from that of the envelopes.
  Reply roster_reply(const std::vector<const Peer*>& peers) const {
    std::vector<std::pair<Uuid, std::string>> devices;
    for (const Peer* peer : peers) devices.emplace_back(peer->device_id, peer->key_bundle());
    return json_reply(
        roster_json(conversation_id(1), {{account_id(2), 5, head_hash(4), 1, devices}}));
  }

  void queue(int event, std::string_view kind, std::string_view text, std::int64_t at = kEncryptionNow) {
    ASSERT_TRUE(store::enqueue_pending_plaintext(store_, event_id(event), conversation_id(1), kind,
                                                 bytes_of(text), at));
  }

  // Runs one pass to its end and returns how many rows were promoted. A row that fails is not an
  // error of the pass: it lowers the count, and its reason is read from the row.
  Result<std::uint64_t> encrypt(std::int64_t now_ms = kEncryptionNow, const std::string& origin = "") {
    const auto client = api_client(origin.empty() ? server_.origin() : origin);
    return run(encrypt_pending_plaintext(client, now_ms, kPlaintextBatchSize, random_));
  }

  // attempts, due, lease and last error of a pending row.
  Rows pending_row(int event) {
    // The tests index these columns by position: 1 is the attempt count, 2 the due time. An SQL
    // NULL is compared as the text "NULL".
    return rows(fmt::format(
        "SELECT state, attempt_count, next_attempt_at_ms, lease_until_ms, last_error"
        " FROM pending_plaintext_messages WHERE client_event_id = '{}'",
        event_id(event).to_string()));
  }

  // Returns a description instead of asserting, so a missing row, a missing envelope or a failed
  // decryption shows up as the actual value of the caller's comparison.
  std::string opened_by(Peer& peer, int event) {
    const Rows stored = rows(fmt::format(
        "SELECT CAST(ciphertext AS TEXT) FROM outbox WHERE client_event_id = '{}'",
        event_id(event).to_string()));
    if (stored.size() != 1) return "<no outbox row>";
    const auto payload = wire::read<wire::V2OutboxPayload>(stored[0][0]).value();
    for (const wire::V2EventEnvelope& envelope : payload.envelopes) {
      if (envelope.recipient_device_id != peer.device_id) continue;
      const Bytes bytes = base64_decode(envelope.ciphertext, Base64::url_unpadded).value();
      auto content = crypto::decrypt_trusted_device_envelope(peer.state, own_bundle_, bytes,
                                                             conversation_id(1), event_id(event));
      return content ? content->content_kind + ":" + text_of(content->body) : error_text(content);
    }
    return "<no envelope>";
  }

  Peer alice_ = make_peer(device_id(3));
  Peer bob_ = make_peer(device_id(2));
  Reply reply_;
  // The handler reads reply_ on each request, so assigning reply_ changes the next answer. Members
  // are destroyed in reverse order, so the server goes before the reply and the peers.
  LoopbackServer server_{pki_.loopback(), [this](const ReceivedRequest&) { return reply_; }};
};

TEST_F(PlaintextEncryptionTest, QueuedRowsBecomeOutboxEventsThatEveryRecipientOpens) {
  queue(1, "text", "hello");
  queue(2, "reply", R"({"target":"e0000000-0000-4000-8000-000000000001","text":"yes"})");
  // The second row of the conversation is ordered one millisecond after the first.
  ASSERT_EQ(encrypt(kEncryptionNow + 1), 2u);

  // One roster request per row, even for one conversation.
  EXPECT_EQ(server_.requests().size(), 2u);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM pending_plaintext_messages"), (Rows{{"0"}}));
  // Both rows were queued at 50,000, yet the second is expected at 50,001. The distinct times give
  // the conversation a definite order in the outbox.
  EXPECT_EQ(rows("SELECT client_event_id, event_kind, state, created_at_ms FROM outbox"
                 " ORDER BY created_at_ms"),
            (Rows{{event_id(1).to_string(), "m.olm.v2.outbox", "pending", "50000"},
                  {event_id(2).to_string(), "m.olm.v2.outbox", "pending", "50001"}}));
  for (Peer* peer : {&alice_, &bob_}) {
    EXPECT_EQ(opened_by(*peer, 1), "text:hello");
    EXPECT_EQ(opened_by(*peer, 2),
              R"(reply:{"target":"e0000000-0000-4000-8000-000000000001","text":"yes"})");
  }
  // The second row started from the state the first stored: one session per recipient.
  const auto state = stored_state();
  EXPECT_EQ(state.sessions.at(alice_.device_id).size(), 1u);
  EXPECT_EQ(state.sessions.at(bob_.device_id).size(), 1u);
}

TEST_F(PlaintextEncryptionTest, FailedRowsGoBackToTheQueue) {
  std::vector<std::pair<Uuid, std::string>> too_many;
  // The bound is inclusive: with a limit of 127 this lists 128 devices, one too many. The expected
  // error is the one about the count, so the "x" bundles must not be decoded first.
  for (int n = 0; n <= int(kMaxFanOutRecipients); ++n) {
    too_many.emplace_back(device_id(100 + n), "x");
  }
  auto padded = roster_reply({&alice_});
  const std::string bundle = alice_.key_bundle();
  // Adds one "=" to the bundle inside the finished reply, which leaves the rest of the roster
  // valid. If the bundle were not found, replace would throw std::out_of_range rather than serve
  // an unchanged reply.
  padded.body.replace(padded.body.find(bundle), bundle.size(), bundle + "=");
  struct Case {
    std::string name;
    Reply reply;
    bool refused;
    bool drop_identity;
    std::vector<std::string> row;  // state, attempts, due, lease, last error
  };
  const std::string backoff = std::to_string(kEncryptionNow + 500);
  // Being offline costs no attempt and waits 5 s, 50,000 + 5,000 = 55,000. The other failures
  // count one attempt and wait 500 ms, until 50,500. In each case the lease is cleared. A roster
  // holding just this device leaves no recipients and fails the same count check as 128 devices.
  const std::vector<Case> cases = {
      {"offline", reply_, true, false,
       {"pending", "0", std::to_string(kEncryptionNow + 5'000), "NULL", "offline; waiting for network"}},
      {"gone", json_reply("", 404), false, false,
       {"pending", "1", backoff, "NULL", "conversation is no longer available"}},
      {"128 devices",
       json_reply(roster_json(conversation_id(1), {{account_id(2), 5, head_hash(4), 1, too_many}})),
       false, false,
       {"pending", "1", backoff, "NULL", "verified delivery roster has invalid recipient count"}},
      {"only this device",
       json_reply(roster_json(conversation_id(1), {{kOwnAccount, 1, head_hash(1), 0, {{kOwnDevice, "x"}}}})),
       false, false,
       {"pending", "1", backoff, "NULL", "verified delivery roster has invalid recipient count"}},
      {"padded bundle", padded, false, false,
       {"pending", "1", backoff, "NULL", "decode verified delivery key bundle"}},
      {"no identity", reply_, false, true,
       {"pending", "1", backoff, "NULL", "E2EE identity is not initialized"}},
  };
  const std::string refused = refused_origin();
  for (const Case& c : cases) {
    // Each case queues event 1 again, so the row of the case before, with its attempts and due
    // time, has to go first.
    execute(store_.path, "DELETE FROM pending_plaintext_messages");
    // The identity is not created again, so a case that drops it has to stay last in the list.
    if (c.drop_identity) execute(store_.path, "DELETE FROM crypto_state");
    queue(1, "text", "hello", 1'000);
    reply_ = c.reply;
    EXPECT_EQ(encrypt(kEncryptionNow, c.refused ? refused : ""), 0u) << c.name;
    EXPECT_EQ(pending_row(1), Rows{c.row}) << c.name;
    EXPECT_EQ(rows("SELECT COUNT(*) FROM outbox"), (Rows{{"0"}})) << c.name;
  }
}

// A row that fails stops its conversation for the run: the texts after it never reach the
// outbox before it and go back untouched, to wait behind it.
TEST_F(PlaintextEncryptionTest, AFailedRowStopsTheTextsAfterItInItsConversation) {
  queue(1, "text", "yes", 1'000);
  queue(2, "text", "no, wait", 1'001);
  int requests = 0;
  // Only the first request fails. The later ones get the normal roster, so the retry can succeed
  // without changing the handler.
  server_.set_handler([&](const ReceivedRequest&) {
    return ++requests == 1 ? json_reply("", 500) : reply_;
  });
  EXPECT_EQ(encrypt(kEncryptionNow), 0u);
  // A single request shows that the second row was held back before its roster was asked for, not
  // after a failure of its own.
  EXPECT_EQ(server_.requests().size(), 1u);
  // The first attempt moves the due time to 50,000 + 500, which is exactly when the second pass
  // runs.
  EXPECT_EQ(pending_row(1)[0][1], "1");
  EXPECT_EQ(pending_row(2), (Rows{{"pending", "0", "1001", "NULL", "NULL"}}));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM outbox"), (Rows{{"0"}}));
  // Once the first one's retry is due, both go in their order.
  EXPECT_EQ(encrypt(kEncryptionNow + 500), 2u);
  EXPECT_EQ(rows("SELECT client_event_id FROM outbox ORDER BY created_at_ms"),
            (Rows{{event_id(1).to_string()}, {event_id(2).to_string()}}));
}

// A group as large as a fan-out takes: one event with an envelope for each of its 127 other
// devices. What it can carry is bounded by the outbox's payload limit, which fails the row
// like any other refusal.
TEST_F(PlaintextEncryptionTest, AGroupOf127OtherDevicesGetsOneEnvelopeEach) {
  std::vector<Peer> peers;
  for (int n = 0; n < int(kMaxFanOutRecipients); ++n) {
    // The ids run down from 200 to 200 - 126 = 74, the reverse of the ascending order expected of
    // the envelopes below.
    peers.push_back(make_peer(device_id(200 - n)));
  }
  // The pointers are taken only once peers is complete, because a push_back that reallocates would
  // leave earlier ones dangling.
  std::vector<const Peer*> listed;
  for (const Peer& peer : peers) listed.push_back(&peer);
  reply_ = roster_reply(listed);
  queue(1, "text", "hello, everyone");
  ASSERT_EQ(encrypt(), 1u);

  const Rows stored = rows("SELECT CAST(ciphertext AS TEXT) FROM outbox");
  ASSERT_EQ(stored.size(), 1u);
  const auto payload = wire::read<wire::V2OutboxPayload>(stored[0][0]).value();
  ASSERT_EQ(payload.envelopes.size(), kMaxFanOutRecipients);
  EXPECT_EQ(payload.envelopes.front().recipient_device_id, device_id(74));
  EXPECT_EQ(payload.envelopes.back().recipient_device_id, device_id(200));
  // Samples both ends and the middle of the list: devices 200, 137 and 74.
  for (Peer* peer : {&peers.front(), &peers[63], &peers.back()}) {
    EXPECT_EQ(opened_by(*peer, 1), "text:hello, everyone");
  }

  // The text alone, repeated for 127 recipients, is 4,096 * 127 = 520,192 bytes, well over the
  // limit of 262,144 before encryption and encoding add to it.
  queue(2, "text", std::string(4096, 'x'));
  ASSERT_EQ(encrypt(kEncryptionNow + 1), 0u);
  EXPECT_EQ(pending_row(2), (Rows{{"pending", "1", std::to_string(kEncryptionNow + 1 + 500), "NULL",
                                   "ciphertext must contain 1..=262144 bytes"}}));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM outbox"), (Rows{{"1"}}));
}

TEST_F(PlaintextEncryptionTest, RepeatedFailuresBackOffUntilTheTenthAttempt) {
  queue(1, "text", "hello", 1'000);
  reply_ = json_reply("", 404);
  // The wait doubles from 500 ms to 32,000 ms. The next doubling would be 64,000, so from the
  // eighth attempt on it stays at 60,000.
  const std::vector<std::int64_t> delays = {500,    1'000,  2'000,  4'000,  8'000,
                                            16'000, 32'000, 60'000, 60'000, 60'000};
  std::int64_t now = kEncryptionNow;
  // Each pass runs at exactly the due time set by the one before, 50,000, 50,500, 51,500 and so
  // on, so a row must count as due when its time equals now.
  for (const std::int64_t delay : delays) {
    ASSERT_EQ(encrypt(now), 0u);
    EXPECT_EQ(pending_row(1)[0][2], std::to_string(now + delay));
    now += delay;
  }
  EXPECT_EQ(pending_row(1)[0][1], "10");
  // A pass that claims the row and fails also returns 0, so the request count is what tells a row
  // left alone from one more refusal.
  const auto requested = server_.requests().size();
  // This is far past the last due time, so only the ten attempts can keep the row from being
  // claimed.
  EXPECT_EQ(encrypt(now + 1'000'000), 0u);
  EXPECT_EQ(server_.requests().size(), requested);  // no longer claimed
}

TEST_F(PlaintextEncryptionTest, AnEmptyQueueMakesNoRequest) {
  EXPECT_EQ(encrypt(), 0u);
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace zb::delivery::testing
