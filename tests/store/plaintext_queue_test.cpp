// The pending plaintext queue: enqueue bounds, claims, promotion into the outbox with the
// encryption state, and grouping by conversation.

#include <gtest/gtest.h>

#include <limits>

#include "queue_test_support.hpp"
#include "zb/store/outbox.hpp"
#include "zb/store/plaintext_queue.hpp"

namespace zb::store::testing {
namespace {

// These tests drive the queue through its public functions and then read the tables back with raw
// SQL on the same database, reached through store_.path. The usual path is enqueue, then claim,
// which marks a row in flight, then either promotion into the outbox or a recorded failure that
// makes it pending again. States that are awkward to reach by calls, such as high attempt counts,
// are forced with execute(). The current time is an argument, so delays and leases are tested by
// adding to this base instead of sleeping.
constexpr std::int64_t kPlaintextNow = 2'000'000;

class StorePlaintextQueue : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store_ = open_store();
  }

  Status enqueue(int event, std::string_view kind = "text", std::string_view text = "hello",
                 std::int64_t now = kPlaintextNow, int conversation = 1) {
    return enqueue_pending_plaintext(store_, event_id(event), conversation_id(conversation), kind,
                                     bytes_of(text), now);
  }

  // Uses EXPECT because a gtest ASSERT cannot return from a function that yields a value. On
  // failure the caller therefore carries on with a default item, and later checks in the same test
  // may fail as a consequence.
  PendingPlaintextItem claim_one(std::int64_t now = kPlaintextNow) {
    auto items = claim_pending_plaintexts(store_, now, 1);
    EXPECT_TRUE(items && items->size() == 1) << error_text(items);
    return items && !items->empty() ? items->front() : PendingPlaintextItem{};
  }

  // The lock is held until the return, so it covers the whole promotion. A lock that cannot be
  // acquired comes back as an ordinary error status.
  Status promote(const PendingPlaintextItem& item, std::string_view ciphertext = "sealed",
                 std::string_view snapshot = "snapshot") {
    auto lock = CryptoStateLock::acquire();
    if (!lock) return std::unexpected(lock.error());
    return promote_plaintext_to_outbox(store_, *lock, item, bytes_of(ciphertext),
                                       bytes_of(snapshot));
  }

  // Tests index the columns by position: 1 is the state, 2 the attempt count, 3 the next attempt,
  // 4 the last error. There is no ORDER BY, so taking row 0 is meaningful only while the table
  // holds a single row.
  Rows plaintext_rows() {
    return query(store_.path, "SELECT client_event_id, state, attempt_count, next_attempt_at_ms,"
                              " last_error FROM pending_plaintext_messages");
  }

  LocalStore store_;
};

TEST_F(StorePlaintextQueue, EnqueueBounds) {
  struct Case {
    std::string kind;
    std::string text;
    const char* result;
  };
  // Both limits are tried at the edge and one past it: 64 and 65 bytes for the kind, 262144 and
  // 262145 for the text. A kind of spaces alone is refused like an empty one, and when both values
  // are bad the kind is reported.
  const std::vector<Case> cases = {
      {std::string(65, 'k'), "x", "content kind must contain 1..=64 bytes"},
      {"   ", "x", "content kind must contain 1..=64 bytes"},
      {"", "", "content kind must contain 1..=64 bytes"},
      {"text", "", "plaintext must contain 1..=262144 bytes"},
      {"text", std::string(262'145, 'x'), "plaintext must contain 1..=262144 bytes"},
      {std::string(64, 'k'), std::string(262'144, 'x'), "<succeeded>"},
      {" edit ", "x", "<succeeded>"},
  };
  // A new id for each case keeps a duplicate id from affecting the result.
  int event = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    EXPECT_EQ(error_text(enqueue(++event, c.kind, c.text)), c.result);
  }
  // Only the two accepted rows exist, and " edit " keeps its spaces. Both were enqueued with the
  // same time, yet the order is fixed because the second is stored one millisecond later.
  EXPECT_EQ(query(store_.path, "SELECT content_kind FROM pending_plaintext_messages"
                               " ORDER BY created_at_ms"),
            (Rows{{std::string(64, 'k')}, {" edit "}}));
}

// The second call succeeds, but the queued row keeps its first kind, text and creation time, while
// the row in decrypted_messages takes the new kind and text.
TEST_F(StorePlaintextQueue, SameIdTwiceKeepsTheRowAndReplacesTheCopy) {
  ASSERT_TRUE(enqueue(1, "text", "first"));
  ASSERT_TRUE(enqueue(1, "reply", "second"));
  EXPECT_EQ(query(store_.path, "SELECT content_kind, CAST(plaintext AS TEXT), created_at_ms"
                               " FROM pending_plaintext_messages"),
            (Rows{{"text", "first", std::to_string(kPlaintextNow)}}));
  EXPECT_EQ(query(store_.path, "SELECT content_kind, CAST(plaintext AS TEXT) FROM"
                               " decrypted_messages"),
            (Rows{{"reply", "second"}}));
}

TEST_F(StorePlaintextQueue, CreationTimesIncreaseAcrossTheQueues) {
  ASSERT_TRUE(enqueue(1, "text", "a", kPlaintextNow));
  ASSERT_TRUE(enqueue(2, "text", "b", kPlaintextNow));       // the same millisecond
  ASSERT_TRUE(enqueue(3, "text", "c", kPlaintextNow - 500));  // the clock went back
  ASSERT_TRUE(enqueue(4, "text", "d", kPlaintextNow + 100));
  ASSERT_TRUE(enqueue(5, "text", "e", kPlaintextNow - 9, 2));  // another conversation has its own times
  {
    auto lock = CryptoStateLock::acquire();
    ASSERT_TRUE(lock);
    ASSERT_TRUE(enqueue_outbox_event(store_, *lock, event_id(6), conversation_id(1), "k",
                                     bytes_of("c"), "text", bytes_of("p"), bytes_of("s"), kPlaintextNow));
  }
  // Within a conversation the stored time is the larger of the given time and the latest one plus
  // 1. Event 3 is given now - 500 after now + 1 and so gets now + 2; event 4 is already ahead and
  // keeps now + 100.
  EXPECT_EQ(query(store_.path,
                  "SELECT created_at_ms, next_attempt_at_ms FROM pending_plaintext_messages"
                  " ORDER BY client_event_id"),
            (Rows{{std::to_string(kPlaintextNow), std::to_string(kPlaintextNow)},
                  {std::to_string(kPlaintextNow + 1), std::to_string(kPlaintextNow + 1)},
                  {std::to_string(kPlaintextNow + 2), std::to_string(kPlaintextNow + 2)},
                  {std::to_string(kPlaintextNow + 100), std::to_string(kPlaintextNow + 100)},
                  {std::to_string(kPlaintextNow - 9), std::to_string(kPlaintextNow - 9)}}));
  // The outbox event was given plain now, but the latest queued plaintext stands at now + 100, so
  // it gets now + 101.
  EXPECT_EQ(query(store_.path, "SELECT created_at_ms FROM outbox"),
            (Rows{{std::to_string(kPlaintextNow + 101)}}));

  // Sent outbox rows take part, and the addition saturates.
  execute(store_.path, "UPDATE outbox SET state = 'sent', created_at_ms = 9223372036854775807");
  auto connection = open_store_connection(store_);
  ASSERT_TRUE(connection);
  // The latest time is already the largest 64-bit value, so adding 1 would overflow; the result
  // stays at the maximum.
  EXPECT_EQ(next_queue_created_at(*connection, conversation_id(1), kPlaintextNow).value(),
            std::numeric_limits<std::int64_t>::max());
  // Conversation 3 has no rows in either table, so the given time is used unchanged.
  EXPECT_EQ(next_queue_created_at(*connection, conversation_id(3), kPlaintextNow).value(), kPlaintextNow);
}

TEST_F(StorePlaintextQueue, ClaimedItemCarriesTheRow) {
  ASSERT_TRUE(enqueue(1, "reply", "hello", kPlaintextNow));
  const PendingPlaintextItem expected{event_id(1), conversation_id(1), "reply", bytes_of("hello"),
                                      0, kPlaintextNow};
  EXPECT_EQ(claim_one(), expected);
  EXPECT_EQ(plaintext_rows()[0][1], "in_flight");
}

TEST_F(StorePlaintextQueue, PromotionMovesTheRowIntoTheOutbox) {
  // A creation time 50 ms before the claim shows that the outbox row inherits it rather than
  // taking the time of the claim.
  ASSERT_TRUE(enqueue(1, "text", "hello", kPlaintextNow - 50));
  const PendingPlaintextItem item = claim_one();
  ASSERT_TRUE(promote(item, "sealed", "snap-1"));
  EXPECT_TRUE(plaintext_rows().empty());
  EXPECT_EQ(query(store_.path, "SELECT client_event_id, event_kind, CAST(ciphertext AS TEXT),"
                               " state, attempt_count, next_attempt_at_ms, created_at_ms"
                               " FROM outbox"),
            (Rows{{event_id(1).to_string(), "m.olm.v2.outbox", "sealed", "pending", "0",
                   std::to_string(kPlaintextNow - 50), std::to_string(kPlaintextNow - 50)}}));
  EXPECT_EQ(query(store_.path, "SELECT CAST(encrypted_snapshot AS TEXT) FROM crypto_state"),
            (Rows{{"snap-1"}}));
  // A second promotion of the same item finds no row in flight and writes nothing.
  ASSERT_TRUE(promote(item, "other", "snap-2"));
  // The repeated call reports success, so its status cannot tell a promotion from a no-op. The
  // unchanged snapshot shows that a stale item does not overwrite the encryption state.
  EXPECT_EQ(query(store_.path, "SELECT CAST(encrypted_snapshot AS TEXT) FROM crypto_state"),
            (Rows{{"snap-1"}}));
}

TEST_F(StorePlaintextQueue, PromotionIsAllOrNothing) {
  ASSERT_TRUE(enqueue(1));
  const PendingPlaintextItem item = claim_one();
  // RAISE(ABORT) undoes only the failing statement and leaves an open transaction open, so the
  // checks below hold only if the outbox insert and the removal of the plaintext are rolled back
  // with it.
  execute(store_.path, "CREATE TRIGGER refuse BEFORE INSERT ON crypto_state"
                       " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_FALSE(promote(item));
  EXPECT_EQ(plaintext_rows()[0][1], "in_flight");
  EXPECT_TRUE(query(store_.path, "SELECT * FROM outbox").empty());
}

TEST_F(StorePlaintextQueue, PromotionAfterTheLeaseWasTakenBackWritesNothing) {
  ASSERT_TRUE(enqueue(1));
  const PendingPlaintextItem item = claim_one();
  // The lease of the first claim has run out 30 seconds later, so the row can be claimed again. A
  // limit of 0 still yields one item.
  EXPECT_TRUE(claim_pending_plaintexts(store_, kPlaintextNow + 30'000, 0).value().size() == 1);
  // Recording the failure takes the row out of flight, so the item from the first claim no longer
  // matches a claimed row.
  ASSERT_TRUE(record_plaintext_failure(store_, event_id(1), kPlaintextNow + 30'000, "lost"));
  ASSERT_TRUE(promote(item));
  EXPECT_EQ(plaintext_rows().size(), 1u);
  EXPECT_TRUE(query(store_.path, "SELECT * FROM outbox").empty());
  EXPECT_TRUE(query(store_.path, "SELECT * FROM crypto_state").empty());
}

TEST_F(StorePlaintextQueue, PromotionChecksComeFirst) {
  ASSERT_TRUE(enqueue(1));
  const PendingPlaintextItem item = claim_one();
  EXPECT_EQ(error_text(promote(item, "", "s")), "ciphertext must contain 1..=262144 bytes");
  EXPECT_EQ(error_text(promote(item, std::string(262'145, 'c'), "s")),
            "ciphertext must contain 1..=262144 bytes");
  EXPECT_EQ(error_text(promote(item, "c", "")), "encrypted crypto snapshot cannot be empty");
  // Refused arguments leave the claim in place, so the same item could still be promoted with
  // valid ones.
  EXPECT_EQ(plaintext_rows()[0][1], "in_flight");
}

TEST_F(StorePlaintextQueue, FailuresAndReschedulesUseTheSharedRules) {
  ASSERT_TRUE(enqueue(1));
  claim_one();
  ASSERT_TRUE(record_plaintext_failure(store_, event_id(1), kPlaintextNow, "line\nbreak"));
  // The first failure waits 500 ms, and the line break in the error is stored as a space.
  EXPECT_EQ(plaintext_rows()[0], (std::vector<std::string>{event_id(1).to_string(), "pending",
                                                           "1", std::to_string(kPlaintextNow + 500),
                                                           "line break"}));
  execute(store_.path, "UPDATE pending_plaintext_messages SET attempt_count = 7");
  ASSERT_TRUE(record_plaintext_failure(store_, event_id(1), kPlaintextNow, "again"));
  // The eighth failure waits 60'000 ms.
  EXPECT_EQ(plaintext_rows()[0][3], std::to_string(kPlaintextNow + 60'000));
  // A reschedule waits 5'000 ms and leaves the attempt count at 8, so being offline does not use
  // up attempts.
  ASSERT_TRUE(reschedule_pending_plaintext(store_, event_id(1), kPlaintextNow, "offline"));
  EXPECT_EQ(plaintext_rows()[0][2], "8");
  EXPECT_EQ(plaintext_rows()[0][3], std::to_string(kPlaintextNow + 5'000));
  EXPECT_EQ(error_text(record_plaintext_failure(store_, event_id(2), kPlaintextNow, "x")),
            "query returned no rows");
  // At 10 attempts the row no longer counts as a pending send, until retry_failed_send brings it
  // back.
  execute(store_.path, "UPDATE pending_plaintext_messages SET attempt_count = 10");
  EXPECT_EQ(count_pending_sends(store_).value(), 0u);
  EXPECT_TRUE(retry_failed_send(store_, event_id(1), kPlaintextNow).value());
  EXPECT_EQ(count_pending_sends(store_).value(), 1u);
}

// A text waits while an earlier text of its conversation is being encrypted by another pass or
// waits for its retry; an event already in the outbox holds no text back.
TEST_F(StorePlaintextQueue, ATextWaitsForTheEarlierTextsOfItsConversation) {
  struct Case {
    std::string name;
    std::string setup;  // run on the first text, "{}" being its id
    std::vector<Uuid> claimed;
  };
  // Both texts are due at the claim time, so only the setup decides the result. The lease and the
  // retry time are set to now + 1, one millisecond short of expiring or falling due. The outbox
  // case names its argument {0} because it uses the id twice, and a second plain {} would ask for
  // another argument.
  const std::vector<Case> cases = {
      {"both ready", "", {event_id(1), event_id(2)}},
      {"being encrypted",
       "UPDATE pending_plaintext_messages SET state = 'in_flight', lease_until_ms = " +
           std::to_string(kPlaintextNow + 1) + " WHERE client_event_id = '{}'",
       {}},
      {"waiting for the network",
       "UPDATE pending_plaintext_messages SET next_attempt_at_ms = " + std::to_string(kPlaintextNow + 1) +
           " WHERE client_event_id = '{}'",
       {}},
      {"failed for good",
       "UPDATE pending_plaintext_messages SET attempt_count = 10 WHERE client_event_id = '{}'",
       {event_id(2)}},
      {"already in the outbox",
       "INSERT INTO outbox(client_event_id, conversation_id, event_kind, ciphertext, state,"
       " next_attempt_at_ms, created_at_ms) SELECT client_event_id, conversation_id, 'kind',"
       " x'01', 'in_flight', created_at_ms, created_at_ms FROM pending_plaintext_messages WHERE"
       " client_event_id = '{0}'; DELETE FROM pending_plaintext_messages WHERE"
       " client_event_id = '{0}'",
       {event_id(2)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole loop and the cases reuse ids 1 and 2, so leftover rows would
    // make the enqueues keep old data or shift the creation times.
    execute(store_.path, "DELETE FROM pending_plaintext_messages; DELETE FROM outbox");
    ASSERT_TRUE(enqueue(1, "text", "yes", kPlaintextNow - 2));
    ASSERT_TRUE(enqueue(2, "text", "no, wait", kPlaintextNow - 1));
    if (!c.setup.empty()) {
      execute(store_.path, fmt::format(fmt::runtime(c.setup), event_id(1).to_string()));
    }
    const auto items = claim_pending_plaintexts(store_, kPlaintextNow, 32);
    ASSERT_TRUE(items) << error_text(items);
    std::vector<Uuid> ids;
    for (const PendingPlaintextItem& item : *items) ids.push_back(item.client_event_id);
    EXPECT_EQ(ids, c.claimed);
  }
}

TEST(StoreGroupRecords, ByConversationInInputOrder) {
  auto item = [](int event, int conversation) {
    return PendingPlaintextItem{event_id(event), conversation_id(conversation), "text", {}, 0, 0};
  };
  EXPECT_TRUE(group_records_by_id({}).empty());
  // The input starts with conversation 2, yet the group of conversation 1 comes first: groups are
  // ordered by id, while items 1 and 3 keep their input order inside theirs.
  const auto groups = group_records_by_id({item(1, 2), item(2, 1), item(3, 2)});
  ASSERT_EQ(groups.size(), 2u);
  auto it = groups.begin();
  EXPECT_EQ(it->first, conversation_id(1));
  EXPECT_EQ(it->second, (std::vector{item(2, 1)}));
  ++it;
  EXPECT_EQ(it->first, conversation_id(2));
  EXPECT_EQ(it->second, (std::vector{item(1, 2), item(3, 2)}));
}

}  // namespace
}  // namespace zb::store::testing
