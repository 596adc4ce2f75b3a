// The outbox send pass: the exact request, the outcome of every kind of reply with the row it
// leaves, the stop at 401/403, and rows that can never succeed marked failed instead of
// blocking the others or being posted again and again.

#include "delivery_test_support.hpp"
#include "net/scripted_server.hpp"
#include "zb/delivery/outbox_sender.hpp"
#include "zb/store/durable_queue.hpp"

namespace zb::delivery::testing {
namespace {

// The time given to the send pass. Expected due times and leases are offsets from it, and a row is
// due when its next_attempt_at_ms is not later.
constexpr std::int64_t kOutboxNow = 10'000;
// The keys are deliberately not in byte order, so a test can tell the stored payload from the body
// that is posted.
constexpr std::string_view kGoodPayload =
    R"({"rosters":[{"account_id":"a0000000-0000-4000-8000-000000000002","sequence":3,)"
    R"("head_hash":"HEAD","revocation_epoch":1}],"envelopes":[{"recipient_device_id":)"
    R"("d0000000-0000-4000-8000-000000000002","ciphertext":"Q0lQSEVS"}]})";
// Marked as a duplicate, which still counts as sent. Its sequence 7 is what the row and the cached
// event must show afterwards, and its roster list must not be empty, or the sender rejects it.
constexpr std::string_view kAcknowledgement =
    R"({"server_sequence":7,"event_order":3,"duplicate":true,"rosters":[{"account_id":)"
    R"("a0000000-0000-4000-8000-000000000002","sequence":3,"head_hash":"HEAD","revocation_epoch":1}]})";

// Runs single send passes against a loopback server at a fixed time. Rows are written straight
// into the table, the server answers with whatever reply_ holds at that moment, and the tests then
// read the row back. A test that needs different answers within one pass installs its own handler.
class OutboxSenderTest : public DeliveryTest {
 protected:
  void SetUp() override {
    DeliveryTest::SetUp();
    save_own_account();
  }

  // Bypasses the store's queue functions so that a row can hold a broken payload or an old kind.
  // The creation time is also the due time, so one number sets both the order and whether the row
  // is taken. The texts are pasted between single quotes and must not contain one.
  void insert_row(int event, std::int64_t created_at_ms, std::string_view payload = kGoodPayload,
                  std::string_view kind = "m.olm.v2.outbox", int conversation = 1) {
    execute(store_.path,
            fmt::format("INSERT INTO outbox(client_event_id, conversation_id, event_kind,"
                        " ciphertext, state, next_attempt_at_ms, created_at_ms)"
                        " VALUES ('{}', '{}', '{}', CAST('{}' AS BLOB), 'pending', {}, {})",
                        event_id(event).to_string(), conversation_id(conversation).to_string(),
                        kind, payload, created_at_ms, created_at_ms));
  }

  // state, attempts, due, sequence and last error of one row, as SQLite's texts.
  Rows row_of(int event) {
    // Tests index into this order: [0][0] is the state, [0][3] the lease and [0][5] the last
    // error. SQL NULL comes back as the text NULL.
    return rows(fmt::format(
        "SELECT state, attempt_count, next_attempt_at_ms, lease_until_ms, server_sequence,"
        " last_error FROM outbox WHERE client_event_id = '{}'",
        event_id(event).to_string()));
  }

  // The time is the same on each call, so a row put back with a later due time is not taken by a
  // second pass. Tests that need time to move call send_outbox_events themselves.
  Result<OutboxSendReport> pass(const std::string& origin) {
    return run(send_outbox_events(quick_client(origin), kOutboxNow, clock_));
  }

  // Supplies the wall-clock time stamped on a cached event; due times follow kOutboxNow instead.
  ManualClock clock_{1'700'000'000'123};
  // Declared before server_, so the server's thread has ended before the reply it reads is
  // destroyed. Change it only between passes, while no request is under way.
  Reply reply_;
  LoopbackServer server_{pki_.loopback(), [this](const ReceivedRequest&) { return reply_; }};
};

// Two kinds of failure are told apart. When no complete reply arrives, the row waits 5 s with its
// attempt count unchanged. When the reply or the row itself is at fault, the attempt counts and
// the row waits 500 ms. Only 401 and 403 also set the report's last member.
TEST_F(OutboxSenderTest, EachReplyLeavesItsRowAsTheQueueExpects) {
  // Where the pass connects: the fixture's server, a port that refuses, a server that never
  // answers, or one that breaks off in the middle of the body.
  enum class Server { replies, refused, silent, truncated };
  struct Case {
    std::string name;
    Server server;
    Reply reply;
    std::string payload;
    std::string kind;
    OutboxSendReport report;
    // state, attempts, due, lease, sequence, last error
    std::vector<std::string> row;
    // Whether the fixture's server must have received the row; the other targets leave this false.
    bool posted;
  };
  const std::string good(kGoodPayload);
  const std::string v2("m.olm.v2.outbox");
  // Due time after a first counted attempt: 10,000 + 500 = 10,500.
  const std::string backoff = std::to_string(kOutboxNow + 500);
  // Due time after a network failure: 10,000 + 5,000 = 15,000.
  const std::string later = std::to_string(kOutboxNow + 5'000);
  // One byte over the limit, the shortest body that has to be refused for its length.
  const std::string oversized(kSendAcknowledgementBodyLimit + 1, ' ');
  // The report reads sent, not sent, stopped by authorization. A sent row keeps its old due time
  // of 1000, because success does not reschedule it.
  const std::vector<Case> cases = {
      {"2xx", Server::replies, {200, std::string(kAcknowledgement)}, good, v2, {1, 0, false},
       {"sent", "0", "1000", "NULL", "7", "NULL"}, true},
      {"201", Server::replies, {201, std::string(kAcknowledgement)}, good, v2, {1, 0, false},
       {"sent", "0", "1000", "NULL", "7", "NULL"}, true},
      {"401", Server::replies, {401, ""}, good, v2, {0, 1, true},
       {"pending", "1", backoff, "NULL", "NULL", "authorization failed"}, true},
      {"403", Server::replies, {403, ""}, good, v2, {0, 1, true},
       {"pending", "1", backoff, "NULL", "NULL", "authorization failed"}, true},
      {"404", Server::replies, {404, ""}, good, v2, {0, 1, false},
       {"pending", "1", backoff, "NULL", "NULL", "server returned HTTP 404"}, true},
      {"500", Server::replies, {500, "{}"}, good, v2, {0, 1, false},
       {"pending", "1", backoff, "NULL", "NULL", "server returned HTTP 500"}, true},
      {"refused", Server::refused, {}, good, v2, {0, 1, false},
       {"pending", "0", later, "NULL", "NULL", "connection failed"}, false},
      {"time-out", Server::silent, {}, good, v2, {0, 1, false},
       {"pending", "0", later, "NULL", "NULL", "network timeout"}, false},
      // The server took the event, but its acknowledgement broke off: the row waits without an
      // attempt and is posted again, which the server answers as a duplicate.
      {"truncated acknowledgement", Server::truncated, {}, good, v2, {0, 1, false},
       {"pending", "0", later, "NULL", "NULL", "network request failed"}, false},
      {"bad payload", Server::replies, {200, std::string(kAcknowledgement)}, "{\"rosters\":[]", v2,
       {0, 1, false}, {"pending", "1", backoff, "NULL", "NULL", "decode v2 outbox payload"}, false},
      {"legacy kind", Server::replies, {200, std::string(kAcknowledgement)}, good, "message.olm.v1",
       {0, 1, false},
       {"pending", "1", backoff, "NULL", "NULL",
        "legacy outbox payload blocked: v2 re-encryption required"},
       false},
      {"empty rosters", Server::replies,
       {200, R"({"server_sequence":8,"event_order":1,"duplicate":false,"rosters":[]})"}, good, v2,
       {0, 1, false},
       {"pending", "1", backoff, "NULL", "NULL",
        "v2 send acknowledgement omitted roster boundaries"},
       true},
      {"204", Server::replies, {204, ""}, good, v2, {0, 1, false},
       {"pending", "1", backoff, "NULL", "NULL", "decode v2 send acknowledgement"}, true},
      {"undecodable 2xx", Server::replies, {200, R"({"server_sequence":"7"})"}, good, v2,
       {0, 1, false}, {"pending", "1", backoff, "NULL", "NULL", "decode v2 send acknowledgement"},
       true},
      // A body over the limit is judged by its status: it would be as long on every post.
      {"oversized acknowledgement", Server::replies, {200, oversized}, good, v2, {0, 1, false},
       {"pending", "1", backoff, "NULL", "NULL",
        "v2 send acknowledgement exceeds the limit of 65536 bytes"},
       true},
      {"oversized 500", Server::replies, {500, oversized}, good, v2, {0, 1, false},
       {"pending", "1", backoff, "NULL", "NULL", "server returned HTTP 500"}, true},
      {"oversized 403", Server::replies, {403, oversized}, good, v2, {0, 1, true},
       {"pending", "1", backoff, "NULL", "NULL", "authorization failed"}, true},
  };
  test::ScriptedServer silent(test::Script{});
  const std::string acknowledgement(kAcknowledgement);
  // Content-Length announces the whole acknowledgement but only its first 20 bytes follow, so the
  // client sees a 200 status and then a body that ends early.
  test::ScriptedServer truncated(test::Script{
      pki_.loopback(),
      fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", acknowledgement.size(),
                  acknowledgement.substr(0, 20)),
      false});
  const std::string refused = refused_origin();
  for (const Case& c : cases) {
    // Each case reuses event 1, and both accepted cases bring sequence 7, so rows of the previous
    // case must be gone from both tables.
    execute(store_.path, "DELETE FROM outbox; DELETE FROM cached_events");
    insert_row(1, 1'000, c.payload, c.kind);
    reply_ = c.reply;
    // The server keeps its requests over the whole table, so only the growth belongs to this case.
    const auto posted_before = server_.requests().size();
    const std::string origin = c.server == Server::replies     ? server_.origin()
                               : c.server == Server::silent    ? silent.url("127.0.0.1", "")
                               : c.server == Server::truncated ? truncated.url("127.0.0.1", "")
                                                               : refused;
    const auto report = pass(origin);
    // A failed row is not a failed pass: even 401 or a dead network yields a report, not an error.
    ASSERT_TRUE(report) << c.name << ": " << report.error().to_string();
    EXPECT_EQ(*report, c.report) << c.name;
    EXPECT_EQ(row_of(1), Rows{c.row}) << c.name;
    // The bool compares as 0 or 1, so a second post within the same pass would fail here too.
    EXPECT_EQ(server_.requests().size() - posted_before, c.posted && c.server == Server::replies)
        << c.name;
  }
}

// The stored payload is parsed and written anew for the post, while the cached event keeps the
// stored bytes unchanged. The row's kind m.olm.v2.outbox goes out, and is cached, as
// message.olm.v1.
TEST_F(OutboxSenderTest, PostsTheRowWithKeysInByteOrderAndCachesTheAcknowledgedEvent) {
  insert_row(1, 1'000);
  reply_ = {200, std::string(kAcknowledgement)};
  ASSERT_EQ(pass(server_.origin()), (OutboxSendReport{1, 0, false}));

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v2/events");
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer token-1");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
  // Keys are sorted at each level: rosters comes first in the stored payload but last here, and
  // sequence moves behind head_hash and revocation_epoch.
  EXPECT_EQ(requests[0].body,
            R"({"client_event_id":"e0000000-0000-4000-8000-000000000001",)"
            R"("conversation_id":"c0000000-0000-4000-8000-000000000001",)"
            R"("envelopes":[{"ciphertext":"Q0lQSEVS",)"
            R"("recipient_device_id":"d0000000-0000-4000-8000-000000000002"}],)"
            R"("event_kind":"message.olm.v1",)"
            R"("rosters":[{"account_id":"a0000000-0000-4000-8000-000000000002",)"
            R"("head_hash":"HEAD","revocation_epoch":1,"sequence":3}]})");

  // 1,700,000,000 s after the epoch is 2023-11-14 22:13:20 UTC.
  EXPECT_EQ(rows("SELECT server_sequence, conversation_id, sender_device_id, client_event_id,"
                 " event_kind, CAST(ciphertext AS TEXT), created_at FROM cached_events"),
            (Rows{{"7", conversation_id(1).to_string(), kOwnDevice.to_string(),
                   event_id(1).to_string(), "message.olm.v1", std::string(kGoodPayload),
                   "2023-11-14T22:13:20.123+00:00"}}));
}

// The pass leases its rows together before it posts the first. When that one gets 401, the other
// two are neither posted nor handed back, so they stay in_flight with no attempt counted and their
// due times unchanged. Only the first row enters the report.
TEST_F(OutboxSenderTest, AnAuthorizationFailureStopsThePassAndLeavesTheRestLeased) {
  for (int n = 1; n <= 3; ++n) insert_row(n, 1'000 + n);
  reply_ = {401, ""};
  ASSERT_EQ(pass(server_.origin()), (OutboxSendReport{0, 1, true}));
  EXPECT_EQ(server_.requests().size(), 1u);
  // The lease runs 30 s from the time of the pass: 10,000 + 30,000 = 40,000.
  const std::string lease = std::to_string(kOutboxNow + 30'000);
  for (int n : {2, 3}) {
    EXPECT_EQ(row_of(n), (Rows{{"in_flight", "0", std::to_string(1'000 + n), lease, "NULL", "NULL"}}));
  }
}

// All three rows share one conversation, yet the first two failures do not hold back the third.
// This differs from a 500 or a network failure, after which the rest of the conversation waits.
TEST_F(OutboxSenderTest, RowsThatCanNeverSucceedDoNotBlockTheRowsBehindThem) {
  insert_row(1, 1'001, "not json");
  insert_row(2, 1'002);
  insert_row(3, 1'003);
  int posted = 0;
  // Row 1 fails to decode and is never posted, so the first post counted here is row 2 and the
  // second is row 3.
  server_.set_handler([&](const ReceivedRequest&) {
    // The first post is accepted without roster boundaries, the next one properly.
    return ++posted == 1 ? Reply{200, R"({"server_sequence":1,"event_order":1,"duplicate":false,"rosters":[]})"}
                         : Reply{200, std::string(kAcknowledgement)};
  });
  ASSERT_EQ(pass(server_.origin()), (OutboxSendReport{1, 2, false}));
  EXPECT_EQ(row_of(1)[0][5], "decode v2 outbox payload");
  EXPECT_EQ(row_of(2)[0][5], "v2 send acknowledgement omitted roster boundaries");
  EXPECT_EQ(row_of(3)[0][0], "sent");
}

// A row that waits for the network or for its retry after a refusal stops its conversation
// for the pass: the next row of that conversation is not posted and goes back untouched,
// while another conversation's row still goes out.
TEST_F(OutboxSenderTest, AWaitingRowStopsItsConversationForThePass) {
  // Rows 1 and 2 share a conversation and row 3 has its own. With the server reachable, row 1 gets
  // 500 and row 3 is sent, giving {1, 1}; with the network down both fail, giving {0, 2}. Row 2 is
  // held back and counted in neither number.
  struct Case {
    std::string name;
    bool reachable;
    OutboxSendReport report;
    std::string first_error;
    std::string other_state;
  };
  const std::vector<Case> cases = {
      {"refused by status", true, {1, 1, false}, "server returned HTTP 500", "sent"},
      {"network down", false, {0, 2, false}, "connection failed", "pending"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    execute(store_.path, "DELETE FROM outbox");
    insert_row(1, 1'001);
    insert_row(2, 1'002);
    insert_row(3, 1'003, kGoodPayload, "m.olm.v2.outbox", 2);
    // Counts from zero in each case, so the first post gets 500 and later ones are accepted.
    int posts = 0;
    server_.set_handler([&](const ReceivedRequest&) {
      return ++posts == 1 ? Reply{500, ""} : Reply{200, std::string(kAcknowledgement)};
    });
    const std::size_t requests_before = server_.requests().size();
    ASSERT_EQ(pass(c.reachable ? server_.origin() : refused_origin()), c.report);
    EXPECT_EQ(row_of(1)[0][5], c.first_error);
    // Row 2 was leased with the others; handing it back clears the lease and keeps its due time
    // 1002 and its zero attempts.
    EXPECT_EQ(row_of(2), (Rows{{"pending", "0", "1002", "NULL", "NULL", "NULL"}}));
    EXPECT_EQ(row_of(3)[0][0], c.other_state);
    const auto requests = server_.requests();
    // Looks only at this case's requests. With the network down there are none, and the loop does
    // nothing.
    for (std::size_t i = requests_before; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].body.find(event_id(2).to_string()), std::string::npos);
    }
  }
}

TEST_F(OutboxSenderTest, WithoutALocalAccountTheRowIsMarkedFailed) {
  // SetUp stored the account, so it has to be removed again here. The server is ready to accept,
  // which leaves the missing account as the only reason to fail.
  execute(store_.path, "DELETE FROM local_account");
  insert_row(1, 1'000);
  reply_ = {200, std::string(kAcknowledgement)};
  ASSERT_EQ(pass(server_.origin()), (OutboxSendReport{0, 1, false}));
  EXPECT_EQ(row_of(1), (Rows{{"pending", "1", std::to_string(kOutboxNow + 500), "NULL", "NULL",
                              "local account is unavailable"}}));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM cached_events"), (Rows{{"0"}}));
}

// An acknowledgement too long to read fails its row with an attempt each time, so the row ends
// as failed after the tenth post instead of being posted again every 5 s for ever.
TEST_F(OutboxSenderTest, AnOversizedAcknowledgementEndsAsFailed) {
  insert_row(1, 1'000);
  reply_ = {200, std::string(kSendAcknowledgementBodyLimit + 1, ' ')};
  std::int64_t now = kOutboxNow;
  // Stepping 60 s per round puts each pass beyond the row's retry delay, so each one posts exactly
  // once and uses up one attempt.
  for (std::uint32_t attempt = 1; attempt <= store::kQueueAttemptLimit; ++attempt) {
    ASSERT_EQ(run(send_outbox_events(quick_client(server_.origin()), now, clock_)),
              (OutboxSendReport{0, 1, false}));
    now += 60'000;
  }
  // Even 1,000 s later the row is not taken. Its state still reads pending; the attempt count of
  // 10 is what keeps it out, so code that looks for exhausted rows cannot go by the state alone.
  ASSERT_EQ(run(send_outbox_events(quick_client(server_.origin()), now + 1'000'000, clock_)),
            (OutboxSendReport{0, 0, false}));
  EXPECT_EQ(server_.requests().size(), store::kQueueAttemptLimit);
  EXPECT_EQ(rows(fmt::format("SELECT state, attempt_count, last_error FROM outbox"
                             " WHERE client_event_id = '{}'",
                             event_id(1).to_string())),
            (Rows{{"pending", "10", "v2 send acknowledgement exceeds the limit of 65536 bytes"}}));
}

// Rows 1 to 40 are due at 1,001 to 1,040 and share one conversation, so successful sends do not
// hold back the rows behind them. The passes send 32, then 8, then none.
TEST_F(OutboxSenderTest, APassTakesTheOldest32DueRows) {
  for (int n = 1; n <= 40; ++n) insert_row(n, 1'000 + n);
  insert_row(41, kOutboxNow + 1);  // not yet due
  int sequence = 100;
  // Each acknowledgement carries its own sequence, from 101 to 140, because the counter is raised
  // before it is printed.
  server_.set_handler([&](const ReceivedRequest&) {
    return Reply{200, fmt::format(R"({{"server_sequence":{},"event_order":1,"duplicate":false,)"
                                  R"("rosters":[{{"account_id":"{}","sequence":1,"head_hash":"H",)"
                                  R"("revocation_epoch":0}}]}})",
                                  ++sequence, account_id(2).to_string())};
  });
  ASSERT_EQ(pass(server_.origin()), (OutboxSendReport{32, 0, false}));
  EXPECT_EQ(rows("SELECT MAX(created_at_ms) FROM outbox WHERE state = 'sent'"), (Rows{{"1032"}}));
  // The 8 due rows over the limit plus the one not yet due. They are pending rather than
  // in_flight, so the pass leased no more than the 32 it sent.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM outbox WHERE state = 'pending'"), (Rows{{"9"}}));
  ASSERT_EQ(pass(server_.origin()), (OutboxSendReport{8, 0, false}));
  ASSERT_EQ(pass(server_.origin()), (OutboxSendReport{0, 0, false}));
  EXPECT_EQ(server_.requests().size(), 40u);
}

}  // namespace
}  // namespace zb::delivery::testing
