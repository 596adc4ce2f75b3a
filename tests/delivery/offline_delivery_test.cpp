// Texts queued while the server is away wait with the offline reason and go out once it is
// back, after a restart of the client in between: every event reaches the server once, and
// every recipient device opens every event with its own state.

#include <set>

#include "delivery_test_support.hpp"
#include "zb/delivery/outbox_sender.hpp"
#include "zb/delivery/plaintext_encryption.hpp"
#include "zb/store/plaintext_queue.hpp"

namespace zb::delivery::testing {
namespace {

// The members of a posted event that the stand-in server reads.
struct OfflinePostedEvent {
  Uuid client_event_id;
  Uuid conversation_id;
  std::vector<wire::V2EventEnvelope> envelopes;

  static constexpr auto wire() {
    return wire::record<OfflinePostedEvent>(
        "OfflinePostedEvent",
        wire::required("client_event_id", &OfflinePostedEvent::client_event_id),
        wire::required("conversation_id", &OfflinePostedEvent::conversation_id),
        wire::required("envelopes", &OfflinePostedEvent::envelopes));
  }
};

// The server's side: the roster of both conversations (this device and one peer) and an event
// store that answers a repeated event id as a duplicate with its first sequence.
class StandInServer {
 public:
  explicit StandInServer(const Peer& peer) : peer_bundle_(peer.key_bundle()), peer_id_(peer.device_id) {}

  Reply answer(const ReceivedRequest& request) {
    if (request.method == "GET") {
      const auto conversation =
          uuid(request.target.substr(std::string_view("/v2/conversations/").size(), 36));
      return json_reply(roster_json(
          conversation, {{account_id(2), 1, head_hash(2), 0, {{peer_id_, peer_bundle_}}},
                         {kOwnAccount, 1, head_hash(1), 0, {{kOwnDevice, "own"}}}}));
    }
    auto event = wire::read<OfflinePostedEvent>(request.body);
    if (!event) return json_reply("", 400);
    const auto [known, added] = sequences_.try_emplace(event->client_event_id, sequences_.size() + 1);
    if (added) events_.push_back(std::move(*event));
    return json_reply(fmt::format(
        R"({{"server_sequence":{},"event_order":1,"duplicate":{},"rosters":[{{"account_id":"{}",)"
        R"("sequence":1,"head_hash":"{}","revocation_epoch":0}}]}})",
        known->second, added ? "false" : "true", account_id(2).to_string(), head_hash(2)));
  }

  std::vector<OfflinePostedEvent> events_;
  std::map<Uuid, std::uint64_t> sequences_;
  std::size_t posts_ = 0;

 private:
  std::string peer_bundle_;
  Uuid peer_id_;
};

class OfflineDeliveryTest : public DeliveryTest {
 protected:
  void SetUp() override {
    DeliveryTest::SetUp();
    create_own_identity();
    save_own_account();
    // A port that is free now; the server comes and goes at this origin.
    port_ = LoopbackServer(pki_.loopback(), {}).port();
    origin_ = fmt::format("https://127.0.0.1:{}", port_);
  }

  std::unique_ptr<LoopbackServer> server_up() {
    auto server = std::make_unique<LoopbackServer>(
        pki_.loopback(), [this](const ReceivedRequest& request) {
          if (request.method == "POST") ++stand_in_.posts_;
          return stand_in_.answer(request);
        },
        port_);
    server->set_reply_observer(pin_served_rosters(store_));
    return server;
  }

  void queue(int event, int conversation, std::string_view text, std::int64_t at) {
    ASSERT_TRUE(store::enqueue_pending_plaintext(store_, event_id(event),
                                                 conversation_id(conversation), "text",
                                                 bytes_of(text), at));
  }

  // One sync pass of a client process started afresh: a new client on the same database.
  std::pair<std::uint64_t, OutboxSendReport> sync_pass(std::int64_t now) {
    const auto client = api_client(origin_);
    const auto promoted = run(encrypt_pending_plaintext(client, now, kPlaintextBatchSize, random_));
    EXPECT_TRUE(promoted) << error_text(promoted);
    const auto report = run(send_outbox_events(quick_client_of(client), now));
    EXPECT_TRUE(report) << error_text(report);
    return {promoted.value_or(0), report.value_or(OutboxSendReport{})};
  }

  std::string opened(const OfflinePostedEvent& event) {
    for (const wire::V2EventEnvelope& envelope : event.envelopes) {
      if (envelope.recipient_device_id != peer_.device_id) continue;
      const Bytes bytes = base64_decode(envelope.ciphertext, Base64::url_unpadded).value();
      auto content = crypto::decrypt_trusted_device_envelope(
          peer_.state, own_bundle_, bytes, event.conversation_id, event.client_event_id);
      return content ? text_of(content->body) : error_text(content);
    }
    return "<no envelope>";
  }

  Peer peer_ = make_peer(device_id(2));
  StandInServer stand_in_{peer_};
  std::uint16_t port_ = 0;
  std::string origin_;
};

TEST_F(OfflineDeliveryTest, SendsQueuedWhileOfflineGoOutOnceWhenTheServerIsBack) {
  const std::int64_t t0 = 100'000;
  queue(1, 1, "one", t0);
  queue(2, 2, "two", t0);
  queue(3, 1, "three", t0);

  // Server away: every row waits without an attempt counted; nothing reaches the outbox. (The
  // third row is ordered one millisecond after the first of its conversation, and waits
  // behind it untouched.)
  EXPECT_EQ(sync_pass(t0 + 1), (std::pair<std::uint64_t, OutboxSendReport>{0, {0, 0, false}}));
  EXPECT_EQ(rows("SELECT state, attempt_count, next_attempt_at_ms, last_error"
                 " FROM pending_plaintext_messages ORDER BY created_at_ms"),
            (Rows{{"pending", "0", "105001", "offline; waiting for network"},
                  {"pending", "0", "105001", "offline; waiting for network"},
                  {"pending", "0", "100001", "NULL"}}));
  EXPECT_EQ(sync_pass(t0 + 1'000).first, 0u);  // not due yet

  {
    const auto server = server_up();
    EXPECT_EQ(sync_pass(t0 + 5'001), (std::pair<std::uint64_t, OutboxSendReport>{3, {3, 0, false}}));
    EXPECT_EQ(sync_pass(t0 + 6'000), (std::pair<std::uint64_t, OutboxSendReport>{0, {0, 0, false}}));
  }
  // Encrypted while the server was there, sent after it went away.
  {
    const auto server = server_up();
    queue(4, 2, "four", t0 + 7'000);
    const auto client = api_client(origin_);
    ASSERT_EQ(run(encrypt_pending_plaintext(client, t0 + 7'000, kPlaintextBatchSize, random_)), 1u);
  }
  EXPECT_EQ(sync_pass(t0 + 7'000).second, (OutboxSendReport{0, 1, false}));
  EXPECT_EQ(rows("SELECT state, attempt_count, last_error FROM outbox WHERE client_event_id = '" +
                 event_id(4).to_string() + "'"),
            (Rows{{"pending", "0", "connection failed"}}));
  {
    const auto server = server_up();
    EXPECT_EQ(sync_pass(t0 + 12'000).second, (OutboxSendReport{1, 0, false}));
  }

  // Each event reached the server once, in queue order, and the peer opens each one.
  EXPECT_EQ(stand_in_.posts_, 4u);
  std::vector<std::string> texts;
  for (const OfflinePostedEvent& event : stand_in_.events_) texts.push_back(opened(event));
  EXPECT_EQ(texts, (std::vector<std::string>{"one", "two", "three", "four"}));
  EXPECT_EQ(rows("SELECT COUNT(*), MIN(state), MAX(state) FROM outbox"), (Rows{{"4", "sent", "sent"}}));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM pending_plaintext_messages"), (Rows{{"0"}}));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM cached_events"), (Rows{{"4"}}));
}

}  // namespace
}  // namespace zb::delivery::testing
