// The outbox and the queue rules it shares with the two pending queues: leases, claim order,
// the order within a conversation, back-off, the attempt limit, rescheduling, release, retry,
// counting and creation times.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>

#include "queue_test_support.hpp"
#include "zb/store/outbox.hpp"
#include "zb/store/upload_queue.hpp"

namespace zb::store::testing {
namespace {

// All times are milliseconds passed in by the test and no clock is read, so leases and delays can
// be checked to the millisecond.
constexpr std::int64_t kNow = 1'000'000;

// The tests name messages by small numbers and pass the time themselves. Rows come either through
// `enqueue`, which takes the real path, or through `insert_outbox_row`, which puts a row straight
// into the wanted state.
class StoreOutbox : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store_ = open_store();
  }

  // Every default is valid, so a test overrides only what it is about. All messages go to
  // conversation 1, so the order within a conversation applies between them.
  Status enqueue(int event, std::string_view kind = "m.olm.v2.outbox",
                 std::string_view ciphertext = "sealed", std::string_view content_kind = "text",
                 std::string_view plaintext = "hello", std::string_view snapshot = "snapshot",
                 std::int64_t now = kNow) {
    // The crypto snapshot is written along with the row, so the encryption-state lock is needed.
    // It is held until the function returns.
    auto lock = CryptoStateLock::acquire();
    if (!lock) return std::unexpected(lock.error());
    return enqueue_outbox_event(store_, *lock, event_id(event), conversation_id(1), kind,
                                bytes_of(ciphertext), content_kind, bytes_of(plaintext),
                                bytes_of(snapshot), now);
  }

  // Claims rows and turns their ids back into test numbers, in claim order. Only the numbers 0 to
  // 99 are recognised, and a row with another id would be missing from the result. Calling it
  // changes the queue: the returned rows are now leased.
  std::vector<int> claimed(std::int64_t now, std::uint32_t limit = 64) {
    std::vector<int> events;
    const auto items = claim_outbox_batch(store_, now, limit);
    EXPECT_TRUE(items) << items.error().to_string();
    // `value_or` gives a temporary vector that the loop keeps alive, so after a failed claim the
    // loop simply runs over nothing.
    for (const OutboxItem& item : items.value_or(std::vector<OutboxItem>{})) {
      for (int n = 0; n < 100; ++n) {
        if (item.client_event_id == event_id(n)) events.push_back(n);
      }
    }
    return events;
  }

  // Tests index the columns of this row by position: 0 state, 1 attempts, 2 due time, 3 end of the
  // lease, 4 last error. NULL is read back as the text "NULL".
  Rows row(int event) {
    return query(store_.path,
                 fmt::format("SELECT state, attempt_count, next_attempt_at_ms, lease_until_ms,"
                             " last_error FROM outbox WHERE client_event_id = '{}'",
                             event_id(event).to_string()));
  }

  LocalStore store_;
};

// Each case breaks one bound of one field, except the last, which breaks them all to fix the order
// of the checks. Kinds made only of blanks are refused like empty ones.
TEST_F(StoreOutbox, EnqueueBounds) {
  struct Case {
    std::string kind;
    std::string ciphertext;
    std::string content_kind;
    std::string plaintext;
    std::string snapshot;
    const char* error;
  };
  // Exactly the largest size allowed, 262144 bytes. The cases add one byte to exceed it, and the
  // accepted enqueue below uses it as it is.
  const std::string max(262'144, 'p');
  const std::vector<Case> cases = {
      {std::string(97, 'k'), "c", "text", "p", "s", "event kind must contain 1..=96 bytes"},
      {"   ", "c", "text", "p", "s", "event kind must contain 1..=96 bytes"},
      {"k", "", "text", "p", "s", "ciphertext must contain 1..=262144 bytes"},
      {"k", max + "c", "text", "p", "s", "ciphertext must contain 1..=262144 bytes"},
      {"k", "c", std::string(65, 't'), "p", "s", "content kind must contain 1..=64 bytes"},
      {"k", "c", "\t \n", "p", "s", "content kind must contain 1..=64 bytes"},
      {"k", "c", "text", "", "s", "plaintext must contain 1..=262144 bytes"},
      {"k", "c", "text", max + "p", "s", "plaintext must contain 1..=262144 bytes"},
      {"k", "c", "text", "p", "", "encrypted crypto snapshot cannot be empty"},
      // The first failing check wins.
      {"", "", "", "", "", "event kind must contain 1..=96 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(error_text(enqueue(1, c.kind, c.ciphertext, c.content_kind, c.plaintext,
                                 c.snapshot)),
              c.error);
  }
  // All cases used the same store, so an empty table shows that none of them left a row behind.
  EXPECT_TRUE(query(store_.path, "SELECT * FROM outbox").empty());
  // The largest sizes are accepted, and kinds are stored untrimmed.
  ASSERT_TRUE(enqueue(1, std::string(96, 'k'), max, std::string(64, 't'), max));
  // Blanks around a kind are no reason to refuse it, and the stored value keeps them.
  ASSERT_TRUE(enqueue(2, " k "));
  EXPECT_EQ(query(store_.path, fmt::format("SELECT event_kind FROM outbox WHERE client_event_id"
                                           " = '{}'", event_id(2).to_string())),
            (Rows{{" k "}}));
}

TEST_F(StoreOutbox, EnqueueWritesRowCopyAndSnapshotTogether) {
  ASSERT_TRUE(enqueue(1, "kind", "first", "text", "one", "snap-1"));
  // A second enqueue with the same id succeeds without a second row: the outbox keeps the
  // ciphertext "first", while the plaintext copy and the snapshot take the new values.
  ASSERT_TRUE(enqueue(1, "kind", "second", "reply", "two", "snap-2"));
  EXPECT_EQ(query(store_.path,
                  "SELECT CAST(ciphertext AS TEXT), state, next_attempt_at_ms, created_at_ms,"
                  " attempt_count FROM outbox"),
            (Rows{{"first", "pending", std::to_string(kNow), std::to_string(kNow), "0"}}));
  EXPECT_EQ(query(store_.path,
                  "SELECT content_kind, CAST(plaintext AS TEXT) FROM decrypted_messages"),
            (Rows{{"reply", "two"}}));
  EXPECT_EQ(query(store_.path, "SELECT CAST(encrypted_snapshot AS TEXT) FROM crypto_state"),
            (Rows{{"snap-2"}}));

  // A failing statement leaves none of the three behind.
  execute(store_.path,
          "CREATE TRIGGER refuse BEFORE INSERT ON decrypted_messages"
          " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The trigger fails the write of the plaintext copy. The outbox must still hold one row and the
  // snapshot must still be "snap-2", because all three writes share one transaction.
  EXPECT_FALSE(enqueue(2, "kind", "third", "text", "three", "snap-3"));
  EXPECT_EQ(query(store_.path, "SELECT COUNT(*) FROM outbox"), (Rows{{"1"}}));
  EXPECT_EQ(query(store_.path, "SELECT CAST(encrypted_snapshot AS TEXT) FROM crypto_state"),
            (Rows{{"snap-2"}}));
}

TEST_F(StoreOutbox, ClaimLimitIsClampedAndOrderIsCreationThenId) {
  // Ids fall while n rises, and creation times repeat in a cycle of three. Neither insertion order
  // nor id order alone would therefore give the expected sequence.
  for (int n = 1; n <= 70; ++n) insert_outbox_row(store_.path, 71 - n, 1, kNow - (n % 3));
  struct Case {
    std::uint32_t limit;
    std::size_t claimed;
  };
  // A limit of 0 is raised to 1 and one of 100 is lowered to 64, although 70 rows are ready.
  for (const Case& c : {Case{0, 1}, Case{1, 1}, Case{100, 64}}) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(claimed(kNow, c.limit).size(), c.claimed);
    // Gives the claimed rows back by hand, so that the next case starts with all 70 again.
    execute(store_.path, "UPDATE outbox SET state = 'pending', lease_until_ms = NULL");
  }
  const std::vector<int> order = claimed(kNow, 64);
  std::vector<std::pair<std::int64_t, std::string>> expected;
  // Pairs of creation time and id text sort just as the claim should: by time first, then by id.
  // Only the first 64 of the 70 are compared.
  for (int n = 1; n <= 70; ++n) expected.emplace_back(kNow - (n % 3), event_id(71 - n).to_string());
  std::sort(expected.begin(), expected.end());
  ASSERT_EQ(order.size(), 64u);
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(event_id(order[i]).to_string(), expected[i].second) << i;
  }
}

TEST_F(StoreOutbox, TimeBoundsAreInclusive) {
  insert_outbox_row(store_.path, 1, 1, kNow);
  EXPECT_TRUE(claimed(kNow - 1).empty());
  EXPECT_EQ(claimed(kNow), (std::vector{1}));
  // The claim changes the state and sets a lease of 30000 ms. The due time and the attempt count
  // stay as they were.
  EXPECT_EQ(row(1), (Rows{{"in_flight", "0", std::to_string(kNow),
                           std::to_string(kNow + 30'000), "NULL"}}));
  // While the lease runs nobody gets the row; when it ends exactly now it is taken back.
  EXPECT_TRUE(claimed(kNow + 29'999).empty());
  // A single claim both takes the expired lease back and hands the row out again.
  EXPECT_EQ(claimed(kNow + 30'000), (std::vector{1}));
  EXPECT_EQ(row(1)[0][1], "0");  // a lost lease is no failed attempt
}

TEST_F(StoreOutbox, EmptyClaimStillReturnsExpiredLeases) {
  // Ten attempts put the row beyond the limit, so it cannot be claimed, yet its lease, set below
  // to end at kNow, has run out. Returning leases must not depend on finding a row to claim.
  insert_outbox_row(store_.path, 1, 1, kNow, "in_flight", 10);
  execute(store_.path, fmt::format("UPDATE outbox SET lease_until_ms = {}", kNow));
  EXPECT_TRUE(claimed(kNow).empty());
  EXPECT_EQ(row(1)[0][0], "pending");
  EXPECT_EQ(row(1)[0][3], "NULL");
}

TEST_F(StoreOutbox, BackoffDoublesUpToTheCeiling) {
  struct Case {
    std::uint32_t before;
    std::int64_t delay;
  };
  // The delay is 500 ms doubled once for each earlier failure: 6 failures give 500 * 64 = 32000,
  // and 7 would give 64000, which is cut to 60000. The largest count checks that the doubling does
  // not overflow.
  const std::vector<Case> cases = {{0, 500},    {1, 1000},   {2, 2000},   {3, 4000},
                                   {4, 8000},   {5, 16000},  {6, 32000},  {7, 60000},
                                   {8, 60000},  {40, 60000}, {4'294'967'295u, 60000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    EXPECT_EQ(queue_backoff_delay_ms(c.before), c.delay);
  }
  // Recorded failures follow it and count up, saturating at the largest count.
  insert_outbox_row(store_.path, 1, 1, kNow);
  // The delay follows from the count before the failure: the first failure stores attempt 1 and
  // waits 500 ms, the second stores 2 and waits 1000 ms.
  for (std::uint32_t n = 0; n < 9; ++n) {
    ASSERT_TRUE(record_outbox_failure(store_, event_id(1), kNow, "down"));
    EXPECT_EQ(row(1), (Rows{{"pending", std::to_string(n + 1),
                             std::to_string(kNow + queue_backoff_delay_ms(n)), "NULL", "down"}}));
  }
  // This is the largest 32-bit count. One more failure must leave it there, since wrapping to 0
  // would make the row look new.
  execute(store_.path, "UPDATE outbox SET attempt_count = 4294967295");
  ASSERT_TRUE(record_outbox_failure(store_, event_id(1), kNow, "down"));
  EXPECT_EQ(row(1)[0][1], "4294967295");
  // Recording a failure for an unknown id is an error, unlike rescheduling or releasing one, which
  // succeed without doing anything.
  EXPECT_EQ(error_text(record_outbox_failure(store_, event_id(2), kNow, "x")),
            "query returned no rows");
}

TEST_F(StoreOutbox, AttemptLimitAndRetry) {
  insert_outbox_row(store_.path, 1, 1, kNow);
  for (int n = 0; n < 9; ++n) ASSERT_TRUE(record_outbox_failure(store_, event_id(1), kNow, "e"));
  // A manual retry is only for rows that used up their ten attempts. With nine the row is still
  // retried by itself, so the call reports false and the row still counts as pending.
  EXPECT_FALSE(retry_failed_send(store_, event_id(1), kNow).value());  // count 9
  EXPECT_EQ(count_pending_sends(store_).value(), 1u);
  ASSERT_TRUE(record_outbox_failure(store_, event_id(1), kNow, "tenth"));
  // There is no separate state for a row that failed for good: it stays 'pending', and only its
  // count of 10 keeps it out of claims and out of the pending count.
  EXPECT_EQ(row(1)[0][0], "pending");
  EXPECT_EQ(row(1)[0][1], "10");
  // An hour later every back-off is over, so the attempt limit alone explains the empty claim.
  EXPECT_TRUE(claimed(kNow + 3'600'000).empty());
  EXPECT_EQ(count_pending_sends(store_).value(), 0u);
  // The retry starts the row afresh: attempts 0, no error, and due at the time passed in, here
  // kNow + 5.
  EXPECT_TRUE(retry_failed_send(store_, event_id(1), kNow + 5).value());
  EXPECT_EQ(row(1), (Rows{{"pending", "0", std::to_string(kNow + 5), "NULL", "NULL"}}));
  EXPECT_EQ(claimed(kNow + 5), (std::vector{1}));
  EXPECT_FALSE(retry_failed_send(store_, event_id(9), kNow).value());
}

TEST_F(StoreOutbox, RescheduleKeepsTheAttemptCount) {
  // Starts with three attempts, so that a reschedule which counted as a failure would show up as
  // 4.
  insert_outbox_row(store_.path, 1, 1, kNow, "pending", 3);
  ASSERT_EQ(claimed(kNow), (std::vector{1}));
  // The row waits a fixed 5000 ms whatever its count; a recorded failure with 3 earlier attempts
  // would wait 4000. The lease is dropped as well, and the reason is kept as the last error.
  ASSERT_TRUE(reschedule_outbox_item(store_, event_id(1), kNow, "offline; waiting for network"));
  EXPECT_EQ(row(1), (Rows{{"pending", "3", std::to_string(kNow + 5000), "NULL",
                           "offline; waiting for network"}}));
  EXPECT_TRUE(claimed(kNow + 4999).empty());
  EXPECT_EQ(claimed(kNow + 5000), (std::vector{1}));
  EXPECT_TRUE(reschedule_outbox_item(store_, event_id(9), kNow, "x"));  // unknown id: no error
  // SQL cannot bind a table name as a parameter, so the name is checked against the known queue
  // tables. Even a table that exists, such as `cached_events`, is refused when it is not a queue.
  EXPECT_EQ(error_text(reschedule_queue_item(store_, "outbox; DROP TABLE outbox", event_id(1),
                                             kNow, "x")),
            "unsupported durable queue table");
  EXPECT_EQ(error_text(reschedule_queue_item(store_, "cached_events", event_id(1), kNow, "x")),
            "unsupported durable queue table");
}

// The event as the server returns it once it has accepted the message. The id matches the outbox
// row, and `sequence` is the server's number for it.
CachedEvent acknowledged(int event, std::uint64_t sequence) {
  return {sequence, conversation_id(1), uuid("00000000-0000-4000-8000-0000000000d1"),
          event_id(event), "m.olm.v2.outbox", bytes_of("sealed"),
          wire::DateTime{2026, 12, 15, 10, 0, 0, 0, 0}};
}

TEST_F(StoreOutbox, SentRowsAreNeverSetBack) {
  ASSERT_TRUE(enqueue(1));
  ASSERT_EQ(claimed(kNow), (std::vector{1}));
  ASSERT_TRUE(record_outbox_failure(store_, event_id(1), kNow, "first"));
  // The row is pending again after the recorded failure, not claimed, and can still be marked as
  // sent. This also clears the error "first" and caches the event.
  ASSERT_TRUE(mark_outbox_sent(store_, event_id(1), acknowledged(1, 77)));
  // The one recorded failure stays in the attempt count, 77 is the server's sequence, and the
  // error is gone.
  const OutboxStatus sent{QueueState::sent, 1, 77, std::nullopt};
  EXPECT_EQ(outbox_item_status(store_, event_id(1)).value(), sent);
  EXPECT_EQ(query(store_.path, "SELECT server_sequence FROM cached_events"), (Rows{{"77"}}));

  // Late outcomes of another sender succeed and change nothing.
  const Rows before = row(1);
  EXPECT_TRUE(record_outbox_failure(store_, event_id(1), kNow, "late failure"));
  EXPECT_TRUE(reschedule_outbox_item(store_, event_id(1), kNow, "late reschedule"));
  // Twelve attempts would qualify a pending row for a retry, so the refusal can only come from the
  // state 'sent'. The count is then set back to 1 for the comparison with `before`.
  execute(store_.path, "UPDATE outbox SET attempt_count = 12");
  EXPECT_FALSE(retry_failed_send(store_, event_id(1), kNow).value());
  execute(store_.path, "UPDATE outbox SET attempt_count = 1");
  EXPECT_EQ(row(1), before);
  EXPECT_TRUE(claimed(kNow + 100'000).empty());
  EXPECT_EQ(count_pending_sends(store_).value(), 0u);
}

TEST_F(StoreOutbox, MarkSentOfUnknownRowKeepsNothing) {
  // Caching the event and marking the row go together: when the row is missing, neither the event
  // nor its conversation may remain.
  EXPECT_EQ(error_text(mark_outbox_sent(store_, event_id(1), acknowledged(1, 5))),
            "outbox item does not exist");
  EXPECT_TRUE(query(store_.path, "SELECT * FROM cached_events").empty());
  EXPECT_TRUE(query(store_.path, "SELECT * FROM local_conversations").empty());
  // For the status an unknown id is no error: the call succeeds and holds nothing.
  EXPECT_EQ(outbox_item_status(store_, event_id(1)).value(), std::nullopt);
}

TEST_F(StoreOutbox, UnreadableRowsFailTheRead) {
  insert_outbox_row(store_.path, 1, 1, kNow);
  insert_outbox_row(store_.path, 2, 1, kNow + 1, "in_flight");
  // By the time of the claim, kNow + 10, this lease has run out. Normally it would be given back,
  // which makes a rollback visible.
  execute(store_.path, fmt::format("UPDATE outbox SET lease_until_ms = {} WHERE client_event_id"
                                   " = '{}'", kNow, event_id(2).to_string()));
  // Written directly because the store's own functions take a parsed id. It is pending and due
  // since 0, so the claim has to read it.
  execute(store_.path,
          "INSERT INTO outbox(client_event_id, conversation_id, event_kind, ciphertext, state,"
          " next_attempt_at_ms, created_at_ms) VALUES ('not-a-uuid', 'c', 'k', x'01', 'pending',"
          " 0, 0)");
  // The claim fails as a whole: no lease is taken, the expired one is not given back.
  EXPECT_FALSE(claim_outbox_batch(store_, kNow + 10, 64));
  EXPECT_EQ(row(1)[0][0], "pending");
  EXPECT_EQ(row(2)[0][0], "in_flight");

  // The attempt count is an unsigned 32-bit number. The first two values lie just outside its
  // range on either side, and the third is not a number at all; each must give an error instead of
  // being converted.
  for (const char* update : {"attempt_count = -1", "attempt_count = 4294967296",
                             "attempt_count = 'many'"}) {
    SCOPED_TRACE(update);
    execute(store_.path, fmt::format("UPDATE outbox SET {} WHERE client_event_id = '{}'", update,
                                     event_id(1).to_string()));
    EXPECT_FALSE(outbox_item_status(store_, event_id(1)));
  }
}

TEST_F(StoreOutbox, CountIncludesInFlightAndFutureRows) {
  insert_outbox_row(store_.path, 1, 1, kNow + 1'000'000);
  insert_outbox_row(store_.path, 2, 1, kNow, "in_flight");
  insert_outbox_row(store_.path, 3, 1, kNow, "sent");
  insert_outbox_row(store_.path, 4, 1, kNow, "pending", 10);
  // The row due later and the one in flight are still to be sent, so they count. The sent row and
  // the one with ten attempts do not, which leaves 2.
  EXPECT_EQ(count_pending_sends(store_).value(), 2u);
}

TEST_F(StoreOutbox, LeaseRenewalKeepsTheRowFromOtherClaimers) {
  insert_outbox_row(store_.path, 1, 1, kNow);
  ASSERT_EQ(claimed(kNow), (std::vector{1}));
  // The new lease runs 30000 ms from the time of renewal, so it ends at kNow + 59000; the unused
  // part of the old one is not added.
  EXPECT_TRUE(renew_queue_lease(store_, kOutboxTable, event_id(1), kNow + 29'000).value());
  EXPECT_EQ(row(1)[0][3], std::to_string(kNow + 59'000));
  EXPECT_TRUE(claimed(kNow + 40'000).empty());  // the old lease would have run out here
  // A lease that ran out is not renewed: another sender may have the row by now.
  EXPECT_FALSE(renew_queue_lease(store_, kOutboxTable, event_id(1), kNow + 59'000).value());
  EXPECT_FALSE(renew_queue_lease(store_, kOutboxTable, event_id(9), kNow).value());
  EXPECT_EQ(error_text(renew_queue_lease(store_, "queue", event_id(1), kNow)),
            "unsupported durable queue table");
}

// Eight threads claim from the same table at once. Each row must be handed out exactly once: none
// twice and none left over.
TEST_F(StoreOutbox, ConcurrentClaimersNeverShareARow) {
  constexpr int kRows = 96;
  // One conversation per row: the rows of one conversation wait for each other.
  for (int n = 0; n < kRows; ++n) insert_outbox_row(store_.path, n, n, kNow + n);
  // Sized before the threads start and never resized, so each thread can append to its own entry
  // without a lock.
  std::vector<std::vector<Uuid>> taken(8);
  std::vector<std::thread> claimers;
  for (std::size_t t = 0; t < taken.size(); ++t) {
    claimers.emplace_back([&, t] {
      // Eight threads with 12 rounds of 3 rows could take 288, well above the 96 present, so every
      // row finds a claimer even if the rows are shared out unevenly.
      for (int round = 0; round < 12; ++round) {
        // At this time the last row, due at kNow + 95, is ready. The time never advances, so no
        // lease runs out and a second claim of a row would be a real double.
        auto batch = claim_outbox_batch(store_, kNow + kRows, 3);
        ASSERT_TRUE(batch) << batch.error().to_string();
        for (const OutboxItem& item : *batch) taken[t].push_back(item.client_event_id);
      }
    });
  }
  for (std::thread& claimer : claimers) claimer.join();
  std::set<Uuid> seen;
  std::size_t total = 0;
  for (const auto& ids : taken) {
    total += ids.size();
    seen.insert(ids.begin(), ids.end());
  }
  // A total of 96 means that no row was missed. The set being equally large means that no id came
  // up twice.
  EXPECT_EQ(total, static_cast<std::size_t>(kRows));
  EXPECT_EQ(seen.size(), total);
}

TEST(StoreSanitizeErrorText, LineBreaksAndLength) {
  struct Case {
    std::string text;
    std::string expected;
  };
  std::string two_byte;
  // The text has 160 characters but 320 bytes, so a cut made by bytes would give a different
  // result from one made by characters.
  for (int i = 0; i < 160; ++i) two_byte += "é";
  // Each line break character becomes one blank, so "\r\n" gives two, and blanks at the ends are
  // kept. The limit is 160 characters, and a character of several bytes is kept or dropped whole,
  // as the last case shows with one of its two "€" left.
  const std::vector<Case> cases = {
      {"a\r\nb", "a  b"},
      {"\n\r", "  "},
      {"", ""},
      {" padded ", " padded "},
      {std::string(200, 'x'), std::string(160, 'x')},
      {two_byte, two_byte},
      {two_byte + "é", two_byte},
      {std::string(159, 'x') + "€€", std::string(159, 'x') + "€"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sanitize_error_text(c.text), c.expected) << c.text;
  }
  // Makes sure the literal really has two bytes per character; otherwise the cases above would not
  // tell characters from bytes.
  EXPECT_EQ(two_byte.size(), 320u);
}

// A file's message first waits as a pending upload and then becomes its outbox event while
// its upload row still exists: that row is the message itself, so the event is due at the same
// time and the send pass that follows the upload takes it. Another message's row still orders
// the new event after it.
TEST_F(StoreOutbox, AMessagesOwnUploadRowDoesNotDelayItsEvent) {
  const auto staged = folder_ / "staged.bin";
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before it is queued for upload.
  std::ofstream(staged) << "file bytes";
  struct Case {
    std::string name;
    int upload_event;  // the message whose upload row waits in the conversation
    int sent_event;    // the message that becomes an outbox event
    std::int64_t due_ms;
  };
  const std::vector<Case> cases = {
      {"its own upload row", 1, 1, kNow},
      {"another message's upload row", 2, 3, kNow + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    execute(store_.path, "DELETE FROM outbox; DELETE FROM pending_upload_messages");
    // The upload row and the event below are created at the same time, kNow. Whether the event is
    // set 1 ms later depends only on whether the upload row has the same message id.
    ASSERT_TRUE(enqueue_pending_upload(store_, event_id(c.upload_event), conversation_id(1),
                                       "attachment", staged, "report.pdf", "application/pdf",
                                       std::nullopt, bytes_of("preview"), kNow));
    ASSERT_TRUE(enqueue(c.sent_event));
    // One claim just before the expected time and one exactly at it pin the due time to the
    // millisecond.
    EXPECT_EQ(claimed(c.due_ms - 1), std::vector<int>{});
    EXPECT_EQ(claimed(c.due_ms), std::vector<int>{c.sent_event});
  }
}

// The rows of one conversation go out in the order they were made: a row waits while an
// earlier one of its conversation is claimed by another pass, waits for its retry, or is a
// text not encrypted yet; a ready earlier row is claimed with it, ahead of it. Call signalling
// neither waits nor holds back.
TEST_F(StoreOutbox, ARowWaitsForTheEarlierRowsOfItsConversation) {
  // Row 1 is made before row 2; `setup` changes row 1 (or adds another row) before the claim.
  struct Case {
    std::string name;
    std::string setup;
    std::vector<int> claimed;
  };
  const std::string one = fmt::format("WHERE client_event_id = '{}'", event_id(1).to_string());
  // The text is formatted twice. The doubled braces leave one placeholder for the attempt count,
  // filled in per case through `fmt::runtime`, because the result is no compile-time format
  // string. The SQL turns row 1 from an outbox event into a text still waiting to be encrypted,
  // with the same id and age.
  const std::string text_ahead = fmt::format(
      "DELETE FROM outbox {0}; INSERT INTO pending_plaintext_messages(client_event_id,"
      " conversation_id, content_kind, plaintext, state, attempt_count, next_attempt_at_ms,"
      " created_at_ms) VALUES ('{1}', '{2}', 'text', x'01', 'pending', {{}}, {3}, {3})",
      one, event_id(1).to_string(), conversation_id(1).to_string(), kNow - 10);
  // A lease ending at kNow + 1 still holds row 2 back, one ending at kNow no longer does. A
  // waiting row holds the later ones back after two refusals but not after three, so one message
  // that keeps failing cannot block its conversation. The same limit applies to a text not yet
  // encrypted.
  const std::vector<Case> cases = {
      {"both ready", "", {1, 2}},
      {"claimed by another pass",
       fmt::format("UPDATE outbox SET state = 'in_flight', lease_until_ms = {} {}", kNow + 1, one),
       {}},
      {"a lease that ran out",
       fmt::format("UPDATE outbox SET state = 'in_flight', lease_until_ms = {} {}", kNow, one),
       {1, 2}},
      {"waiting for the network",
       fmt::format("UPDATE outbox SET next_attempt_at_ms = {} {}", kNow + 5'000, one),
       {}},
      {"refused twice, waiting for its retry",
       fmt::format("UPDATE outbox SET attempt_count = 2, next_attempt_at_ms = {} {}", kNow + 1,
                   one),
       {}},
      {"refused three times",
       fmt::format("UPDATE outbox SET attempt_count = 3, next_attempt_at_ms = {} {}", kNow + 1,
                   one),
       {2}},
      {"failed for good", fmt::format("UPDATE outbox SET attempt_count = 10 {}", one), {2}},
      {"sent", fmt::format("UPDATE outbox SET state = 'sent', next_attempt_at_ms = {} {}",
                           kNow + 5'000, one),
       {2}},
      {"in another conversation",
       fmt::format("UPDATE outbox SET state = 'in_flight', lease_until_ms = {}, conversation_id ="
                   " '{}' {}",
                   kNow + 1, conversation_id(2).to_string(), one),
       {2}},
      {"a call signal claimed by another pass",
       fmt::format("UPDATE outbox SET state = 'in_flight', lease_until_ms = {} {};"
                   " INSERT INTO decrypted_messages VALUES ('{}', 'call_offer', x'01')",
                   kNow + 1, one, event_id(1).to_string()),
       {2}},
      {"a call signal behind a claimed row",
       fmt::format("UPDATE outbox SET state = 'in_flight', lease_until_ms = {} {};"
                   " INSERT INTO decrypted_messages VALUES ('{}', 'call_hangup', x'01')",
                   kNow + 1, one, event_id(2).to_string()),
       {2}},
      {"a text not encrypted yet", fmt::format(fmt::runtime(text_ahead), 0), {}},
      {"a text refused three times", fmt::format(fmt::runtime(text_ahead), 3), {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse the same two ids, so rows left in any of these three tables would change the
    // next one. An old 'call_offer' copy, for example, would free row 2 from waiting.
    execute(store_.path, "DELETE FROM outbox; DELETE FROM pending_plaintext_messages;"
                         " DELETE FROM decrypted_messages");
    // Both rows are due at kNow and belong to conversation 1. Without a setup they would be
    // claimed together, with row 1 first.
    insert_outbox_row(store_.path, 1, 1, kNow - 10);
    insert_outbox_row(store_.path, 2, 1, kNow - 5);
    if (!c.setup.empty()) execute(store_.path, c.setup);
    EXPECT_EQ(claimed(kNow), c.claimed);
  }
}

// A claimed row given back keeps its due time, attempts and error; only a row in flight is.
TEST_F(StoreOutbox, AReleasedRowIsPendingAgainAsItWas) {
  insert_outbox_row(store_.path, 1, 1, kNow, "pending", 2);
  ASSERT_EQ(claimed(kNow), std::vector{1});
  // Set while the row is in flight, so the comparison below shows that a release leaves the error
  // alone.
  execute(store_.path, "UPDATE outbox SET last_error = 'kept'");
  ASSERT_TRUE(release_queue_item(store_, kOutboxTable, event_id(1)));
  EXPECT_EQ(row(1), (Rows{{"pending", "2", std::to_string(kNow), "NULL", "kept"}}));
  // A release that arrives after the message was sent must not put it back in the queue, or it
  // would be sent again.
  execute(store_.path, "UPDATE outbox SET state = 'sent'");
  ASSERT_TRUE(release_queue_item(store_, kOutboxTable, event_id(1)));
  EXPECT_EQ(row(1)[0][0], "sent");
  EXPECT_TRUE(release_queue_item(store_, kOutboxTable, event_id(9)));
  EXPECT_EQ(error_text(release_queue_item(store_, "queue", event_id(1))),
            "unsupported durable queue table");
}

// What a task reads of its message: whether a pass holds an earlier row of the conversation,
// and whether one ahead of it waits for its retry.
TEST_F(StoreOutbox, TheSendStateTellsWhatHoldsTheMessageBack) {
  insert_outbox_row(store_.path, 1, 1, kNow - 10, "in_flight");
  // This update has no WHERE clause and so must come before the other rows are inserted; at this
  // point it touches only row 1.
  execute(store_.path, fmt::format("UPDATE outbox SET lease_until_ms = {}", kNow + 30'000));
  // Pending after one failure and, with the update below, due at kNow + 500: the earlier row that
  // waits for its retry.
  insert_outbox_row(store_.path, 2, 1, kNow - 8, "pending", 1);
  execute(store_.path, fmt::format("UPDATE outbox SET next_attempt_at_ms = {} WHERE"
                                   " client_event_id = '{}'",
                                   kNow + 500, event_id(2).to_string()));
  insert_outbox_row(store_.path, 3, 1, kNow - 5);
  // The same age as row 3 but in conversation 2, so nothing is ahead of it.
  insert_outbox_row(store_.path, 4, 2, kNow - 5);
  const auto third = message_send_state(store_, event_id(3));
  // Two checks in one: the read itself must succeed, and the message must have a row.
  ASSERT_TRUE(third && *third) << (third ? "no row" : third.error().to_string());
  EXPECT_EQ((*third)->ahead_lease_until_ms, kNow + 30'000);
  EXPECT_EQ((*third)->ahead_due_at_ms, kNow + 500);
  EXPECT_TRUE((*third)->held_at(kNow));
  // Row 3's own due time, kNow - 5, has passed, so it is the rows ahead that keep it from being
  // due.
  EXPECT_FALSE((*third)->due_at(kNow));
  // Nothing ahead of the first row of a conversation.
  const auto other = message_send_state(store_, event_id(4));
  ASSERT_TRUE(other && *other);
  EXPECT_EQ((*other)->ahead_lease_until_ms, std::nullopt);
  EXPECT_EQ((*other)->ahead_due_at_ms, std::nullopt);
  EXPECT_FALSE((*other)->held_at(kNow));
  EXPECT_TRUE((*other)->due_at(kNow));
  // With nothing ahead, the row's own due time decides: it is due from kNow - 5, and so not yet at
  // kNow - 6.
  EXPECT_FALSE((*other)->due_at(kNow - 6));
  // Once the pass let go and the retry is due, the third row is ready.
  execute(store_.path, fmt::format("UPDATE outbox SET state = 'sent' WHERE client_event_id = '{}'",
                                   event_id(1).to_string()));
  const auto later = message_send_state(store_, event_id(3));
  ASSERT_TRUE(later && *later);
  EXPECT_FALSE((*later)->held_at(kNow));
  // Row 1 is sent and no longer counts, but row 2 still waits for its retry. Row 3 becomes due
  // together with it, at kNow + 500.
  EXPECT_FALSE((*later)->due_at(kNow));
  EXPECT_TRUE((*later)->due_at(kNow + 500));
}

}  // namespace
}  // namespace zb::store::testing
