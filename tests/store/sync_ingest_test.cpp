// Caching synced events page by page, the conversation summary they keep up to date, and the
// unread corrections of stored plaintexts.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>

#include "store_test_support.hpp"
#include "zb/store/local_account.hpp"
#include "zb/store/sync_ingest.hpp"

namespace zb::store::testing {
namespace {

// Unwraps the parse result at once, so pass it only literals known to be well-formed UUIDs.
Uuid id(std::string_view text) {
  return Uuid::parse(text).value();
}

const Uuid kConversation = id("1a2b3c4d-0000-4000-8000-0000000000c1");
const Uuid kOwnDevice = id("00000000-0000-4000-8000-0000000000d1");
const Uuid kPeerDevice = id("00000000-0000-4000-8000-0000000000d2");

// The number fills the last UUID group as twelve decimal digits, so event_id(7) ends in
// 000000000007 and two different numbers of up to twelve digits give two different ids.
Uuid event_id(std::uint64_t n) {
  return id(fmt::format("e0000000-0000-4000-8000-{:012d}", n));
}

Bytes bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

// An event of sequence `n` at 2026-12-15 10:00:n UTC.
CachedEvent event(std::uint64_t n, const Uuid& sender = kPeerDevice) {
  // The remainder keeps the seconds field valid for large n: event(61) would carry second 1, the
  // same time as event(1).
  wire::DateTime at{2026, 12, 15, 10, 0, static_cast<int>(n % 60), 0, 0};
  // The ciphertext is "c" plus the number, so a test can tell from the body alone which event a
  // summary row shows, and whether it shows ciphertext or plaintext.
  return {n, kConversation, sender, event_id(n), "message.olm.v1", bytes(fmt::format("c{}", n)),
          at};
}

// Below n = 60, event(n) is expected at this value plus n * 1000, so event(7) at kBaseMs + 7000.
constexpr std::int64_t kBaseMs = 1'797'328'800'000;  // 2026-12-15T10:00:00Z

// Fixture with an open store whose account names kOwnDevice as this device. The tests on unread
// counts and on the peer depend on that: events sent by kOwnDevice are neither counted as unread
// nor taken as the peer.
class StoreSyncIngest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store_ = open_store();
    ASSERT_TRUE(save_local_account(store_, {kOwnDevice, kOwnDevice, "me"}));
  }

  // Reads the summary rows without a filter; as the tests use one conversation, there is at most
  // one row. Tests pick columns by position (0 is the latest sequence, 4 the body, 5 the decrypted
  // flag, 6 the content kind, 8 the event count), so a change in the column order here must be
  // carried into them.
  Rows summary() {
    return query(store_.path,
                 "SELECT latest_sequence, latest_created_at_ms, latest_client_event_id,"
                 " latest_event_kind, CAST(latest_body AS TEXT), latest_decrypted,"
                 " latest_content_kind, unread_count, cached_event_count"
                 " FROM conversation_summary_projection");
  }

  std::string unread() {
    const Rows rows = query(store_.path, "SELECT unread_count FROM conversation_summary_projection");
    return rows.empty() ? "<none>" : rows[0][0];
  }

  // Stores a plaintext for an event in a transaction of its own. An immediate transaction takes
  // SQLite's write lock at its start rather than at the first write. A failure to open the
  // connection is handed back as the status.
  Status decrypted(const Uuid& event, std::string_view kind, std::string_view text) {
    auto connection = open_store_connection(store_);
    if (!connection) return std::unexpected(connection.error());
    return sqlite::in_transaction(*connection, sqlite::TransactionKind::immediate, [&] {
      return store_decrypted_message(*connection, event, kind, bytes(text));
    });
  }

  LocalStore store_;
};

// Accepted cursors have 1 to 1024 bytes. The cases use an empty page, which shows that the length
// is checked even when there is no event to store.
TEST_F(StoreSyncIngest, CursorLengthIsCheckedFirst) {
  const std::vector<CachedEvent> one = {event(1)};
  struct Case {
    std::string cursor;
    bool ok;
  };
  for (const Case& c : {Case{"", false}, Case{std::string(1025, 'c'), false},
                        Case{std::string(1024, 'c'), true}, Case{"c", true}}) {
    SCOPED_TRACE(c.cursor.size());
    const Status empty_page = apply_sync_page(store_, {}, c.cursor);
    EXPECT_EQ(error_text(empty_page), c.ok ? "<succeeded>" : "v2 sync cursor has invalid length");
  }
  // The same check with a real event in the page: the bad cursor must also keep that event out of
  // the cache.
  EXPECT_EQ(error_text(apply_sync_page(store_, one, "")), "v2 sync cursor has invalid length");
  EXPECT_TRUE(query(store_.path, "SELECT * FROM cached_events").empty());
}

// One event of an unknown conversation is enough to create it: the title takes the first eight
// characters of the conversation id, and the creation time, last sequence and peer come from the
// event.
TEST_F(StoreSyncIngest, FirstEventCreatesTheConversationAndItsSummary) {
  ASSERT_TRUE(apply_sync_page(store_, std::vector{event(7)}, "cursor"));
  EXPECT_EQ(query(store_.path,
                  "SELECT kind, title, created_at_ms, last_sequence, peer_device_id"
                  " FROM local_conversations"),
            (Rows{{"direct", "Чат 1a2b3c4d", std::to_string(kBaseMs + 7000), "7",
                   kPeerDevice.to_string()}}));
  EXPECT_EQ(query(store_.path,
                  "SELECT server_sequence, conversation_id, sender_device_id, client_event_id,"
                  " event_kind, CAST(ciphertext AS TEXT), created_at FROM cached_events"),
            (Rows{{"7", kConversation.to_string(), kPeerDevice.to_string(),
                   event_id(7).to_string(), "message.olm.v1", "c7",
                   "2026-12-15T10:00:07+00:00"}}));
  // Without a plaintext the summary shows the ciphertext as the body, the decrypted flag 0 and the
  // content kind "text", and the event counts as unread.
  EXPECT_EQ(summary(), (Rows{{"7", std::to_string(kBaseMs + 7000), event_id(7).to_string(),
                               "message.olm.v1", "c7", "0", "text", "1", "1"}}));
}

// Event 11 arrives after 12. It raises the unread and cached counts to 3, but the latest fields
// and last_sequence stay with 12, so being latest depends on the sequence and not on arrival.
TEST_F(StoreSyncIngest, OutOfOrderSequencesKeepTheLargestAsLatest) {
  ASSERT_TRUE(apply_sync_page(store_, std::vector{event(10), event(12)}, "a"));
  ASSERT_TRUE(apply_sync_page(store_, std::vector{event(11)}, "b"));
  EXPECT_EQ(summary(), (Rows{{"12", std::to_string(kBaseMs + 12000), event_id(12).to_string(),
                               "message.olm.v1", "c12", "0", "text", "3", "3"}}));
  EXPECT_EQ(query(store_.path, "SELECT last_sequence FROM local_conversations"), (Rows{{"12"}}));
}

// A page may be delivered again, so applying it twice must neither add rows nor raise the counts:
// the whole summary row is compared, not just the number of events.
TEST_F(StoreSyncIngest, SamePageTwiceChangesNothing) {
  const std::vector page = {event(1), event(2), event(3)};
  ASSERT_TRUE(apply_sync_page(store_, page, "a"));
  const Rows before = summary();
  ASSERT_TRUE(apply_sync_page(store_, page, "a"));
  EXPECT_EQ(summary(), before);
  EXPECT_EQ(query(store_.path, "SELECT COUNT(*) FROM cached_events"), (Rows{{"3"}}));
}

// The cached row is found by its event id and keeps sequence 5, and the event is not counted
// again. The conversation's last_sequence still moves on to 40.
TEST_F(StoreSyncIngest, KnownEventIdUnderAnotherSequenceStillRaisesLastSequence) {
  ASSERT_TRUE(apply_sync_page(store_, std::vector{event(5)}, "a"));
  CachedEvent again = event(5);
  again.server_sequence = 40;
  ASSERT_TRUE(apply_sync_page(store_, std::vector{again}, "a"));
  EXPECT_EQ(query(store_.path, "SELECT server_sequence FROM cached_events"), (Rows{{"5"}}));
  EXPECT_EQ(query(store_.path, "SELECT last_sequence FROM local_conversations"), (Rows{{"40"}}));
  EXPECT_EQ(summary()[0][8], "1");
}

// The bad event is third, after two that are valid by themselves, so empty tables show that the
// page is stored as a whole or not at all. As each failure leaves nothing behind, the cases can
// share one store.
TEST_F(StoreSyncIngest, FailingEventRollsBackItsWholePage) {
  struct Case {
    const char* name;
    CachedEvent third;
    const char* error;
  };
  const char* const beyond = "server sequence is beyond the signed 64-bit range";
  const char* const unwritable = "event time lies outside the years 0000 to 9999";
  CachedEvent too_large = event(3);
  // This is 2^63, the first value that a signed 64-bit column can't hold.
  too_large.server_sequence = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  CachedEvent largest = event(3);
  largest.server_sequence = std::numeric_limits<std::uint64_t>::max();
  // Times whose UTC text would need a fifth digit or a sign, and then could not be read back.
  CachedEvent before_year_0 = event(3);
  // The last field is the UTC offset in minutes. Midnight of 0000-01-01 at offset +1 is 23:59 of
  // the day before in UTC, which falls before the year 0000.
  before_year_0.created_at = {0, 1, 1, 0, 0, 0, 0, 1};
  CachedEvent after_year_9999 = event(3);
  // One second before the year 10000 at offset -60 is 00:59:59 on 10000-01-01 in UTC.
  after_year_9999.created_at = {9999, 12, 31, 23, 59, 59, 0, -60};
  for (const Case& c : {Case{"just above the signed range", too_large, beyond},
                        Case{"largest unsigned", largest, beyond},
                        Case{"before the year 0000 in UTC", before_year_0, unwritable},
                        Case{"after the year 9999 in UTC", after_year_9999, unwritable}}) {
    SCOPED_TRACE(c.name);
    const Status applied = apply_sync_page(store_, std::vector{event(1), event(2), c.third}, "a");
    EXPECT_EQ(error_text(applied), c.error);
    EXPECT_TRUE(query(store_.path, "SELECT * FROM cached_events").empty());
    EXPECT_TRUE(summary().empty());
    EXPECT_TRUE(query(store_.path, "SELECT * FROM local_conversations").empty());
  }
  // The largest signed sequence itself is stored as it is.
  CachedEvent top = event(3);
  top.server_sequence = std::numeric_limits<std::int64_t>::max();
  ASSERT_TRUE(apply_sync_page(store_, std::vector{top}, "a"));
  EXPECT_EQ(query(store_.path, "SELECT server_sequence FROM cached_events"),
            (Rows{{"9223372036854775807"}}));
}

// RAISE(ABORT) undoes just the statement that failed and leaves the transaction open, so the first
// two events vanish only if the whole page is rolled back.
TEST_F(StoreSyncIngest, DatabaseFailureRollsBackThePage) {
  // A trigger that refuses one sequence makes the third event's statement fail.
  execute(store_.path,
          "CREATE TRIGGER refuse_three BEFORE INSERT ON cached_events WHEN NEW.server_sequence = 3"
          " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const Status applied = apply_sync_page(store_, std::vector{event(1), event(2), event(3)}, "a");
  EXPECT_NE(error_text(applied).find("refused"), std::string::npos) << error_text(applied);
  EXPECT_TRUE(query(store_.path, "SELECT * FROM cached_events").empty());
  EXPECT_TRUE(summary().empty());
}

TEST_F(StoreSyncIngest, UnreadCountsOnlyOthersAboveTheReadMark) {
  ASSERT_TRUE(apply_sync_page(store_, std::vector{event(1)}, "a"));
  // The mark is written straight to its table, which leaves the count of 1 from event 1 as it is.
  // That the count is still 1 after events 4 and 5 shows that it is adjusted event by event:
  // counting afresh above mark 5 would give 0.
  execute(store_.path,
          fmt::format("INSERT INTO conversation_read_state(conversation_id, last_read_sequence,"
                      " updated_at_ms) VALUES ('{}', 5, 0)",
                      kConversation.to_string()));
  // Sequence 4 is below the mark, 5 at it, 6 above; 7 is this device's own.
  ASSERT_TRUE(apply_sync_page(store_, std::vector{event(4), event(5)}, "a"));
  EXPECT_EQ(unread(), "1");
  ASSERT_TRUE(apply_sync_page(store_, std::vector{event(6)}, "a"));
  EXPECT_EQ(unread(), "2");
  ASSERT_TRUE(apply_sync_page(store_, std::vector{event(7, kOwnDevice)}, "a"));
  EXPECT_EQ(unread(), "2");
  // This device's own event leaves the count alone but still becomes the latest.
  EXPECT_EQ(summary()[0][0], "7");
}

// With only an own event the peer stays NULL. The first foreign sender fills it in, and a second
// foreign device does not replace it.
TEST_F(StoreSyncIngest, PeerIsTheFirstSenderThatIsNotThisDevice) {
  ASSERT_TRUE(apply_sync_page(store_, std::vector{event(1, kOwnDevice)}, "a"));
  EXPECT_EQ(query(store_.path, "SELECT peer_device_id FROM local_conversations"), (Rows{{"NULL"}}));
  ASSERT_TRUE(apply_sync_page(store_, std::vector{event(2)}, "a"));
  ASSERT_TRUE(apply_sync_page(store_, std::vector{event(3, id("00000000-0000-4000-8000-0000000000d3"))}, "a"));
  EXPECT_EQ(query(store_.path, "SELECT peer_device_id FROM local_conversations"),
            (Rows{{kPeerDevice.to_string()}}));
}

// Storing a plaintext again under another kind moves the count only when the old and new kinds
// differ in whether they count: a second "edit" changes nothing, and "text" to "call_offer" stays
// at 1. Kinds are case-sensitive, so "Edit" counts again.
TEST_F(StoreSyncIngest, DecryptedKindsCorrectTheUnreadCount) {
  ASSERT_TRUE(apply_sync_page(store_, std::vector{event(1)}, "a"));
  struct Step {
    const char* kind;
    const char* unread_after;
  };
  // The count starts at 1 (the event counted as text) and never drops below 0.
  const std::vector<Step> steps = {{"edit", "0"}, {"edit", "0"}, {"text", "1"},
                                   {"call_offer", "1"}, {"call_hangup", "0"}, {"Edit", "1"}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.kind);
    ASSERT_TRUE(decrypted(event_id(1), step.kind, "body"));
    EXPECT_EQ(unread(), step.unread_after);
  }
  // The last stored kind, "Edit", counts, so changing it to "delete" takes one away. From a count
  // forced to 0 that would give -1, which must come out as 0.
  execute(store_.path, "UPDATE conversation_summary_projection SET unread_count = 0");
  ASSERT_TRUE(decrypted(event_id(1), "delete", "gone"));
  EXPECT_EQ(unread(), "0");
}

// Decrypting event 1 while 2 is the latest must leave the summary alone. Decrypting 2 replaces the
// body, the flag and the content kind together.
TEST_F(StoreSyncIngest, DecryptingTheLatestEventShowsItsPlaintext) {
  ASSERT_TRUE(apply_sync_page(store_, std::vector{event(1), event(2)}, "a"));
  ASSERT_TRUE(decrypted(event_id(1), "text", "older"));
  EXPECT_EQ(summary()[0][4], "c2");
  EXPECT_EQ(summary()[0][5], "0");
  ASSERT_TRUE(decrypted(event_id(2), "reply", "newest"));
  EXPECT_EQ(summary()[0][4], "newest");
  EXPECT_EQ(summary()[0][5], "1");
  EXPECT_EQ(summary()[0][6], "reply");
  // A newer event without plaintext takes over and is shown encrypted again.
  ASSERT_TRUE(apply_sync_page(store_, std::vector{event(3)}, "a"));
  EXPECT_EQ(summary()[0][4], "c3");
  EXPECT_EQ(summary()[0][5], "0");
  EXPECT_EQ(summary()[0][6], "text");
}

// The plaintext can come before its event. Storing it succeeds without creating a summary, and
// caching the event later picks it up: the body is "mine" and the flag is 1 from the start. The
// unread count is 0 because this device sent the event.
TEST_F(StoreSyncIngest, PlaintextStoredBeforeItsEventIsShownWhenCached) {
  ASSERT_TRUE(decrypted(event_id(4), "text", "mine"));
  EXPECT_TRUE(summary().empty());
  ASSERT_TRUE(apply_sync_page(store_, std::vector{event(4, kOwnDevice)}, "a"));
  EXPECT_EQ(summary(), (Rows{{"4", std::to_string(kBaseMs + 4000), event_id(4).to_string(),
                               "message.olm.v1", "mine", "1", "text", "0", "1"}}));
}

// The comparison is exact: "Edit" and "edit " with a trailing space count, as do an empty kind and
// a call offer.
TEST(StoreCountsTowardUnread, OnlyFiveKindsNeverCount) {
  struct Case {
    const char* kind;
    bool counts;
  };
  const std::vector<Case> cases = {
      {"text", true},         {"", true},           {"Edit", true},       {"call_offer", true},
      {"edit", false},        {"delete", false},    {"call_answer", false},
      {"call_reject", false}, {"call_hangup", false}, {"edit ", true}};
  for (const Case& c : cases) {
    EXPECT_EQ(counts_toward_unread(c.kind), c.counts) << c.kind;
  }
}

TEST(StoreCachedEventTime, WrittenInUtcWithTheShortestFraction) {
  struct Case {
    wire::DateTime at;
    const char* text;
  };
  // The fraction has no digits, or three, six or nine, whichever is the fewest that loses nothing:
  // 120'000'000 ns gives .120 and 1 ns gives .000000001. An offset of 120 minutes turns 01:30 into
  // 23:30 of the day before, and second 60 rolls over into the next minute, here into the next
  // year. The last two rows are the first and last seconds that can be written.
  const std::vector<Case> cases = {
      {{2026, 1, 2, 3, 4, 5, 0, 0}, "2026-01-02T03:04:05+00:00"},
      {{2026, 1, 2, 3, 4, 5, 120'000'000, 0}, "2026-01-02T03:04:05.120+00:00"},
      {{2026, 1, 2, 3, 4, 5, 120'500'000, 0}, "2026-01-02T03:04:05.120500+00:00"},
      {{2026, 1, 2, 3, 4, 5, 1, 0}, "2026-01-02T03:04:05.000000001+00:00"},
      {{2026, 1, 1, 1, 30, 0, 0, 120}, "2025-12-31T23:30:00+00:00"},
      {{2026, 12, 31, 23, 59, 60, 0, 0}, "2027-01-01T00:00:00+00:00"},
      {{0, 1, 1, 0, 1, 0, 0, 1}, "0000-01-01T00:00:00+00:00"},
      {{9999, 12, 31, 23, 59, 59, 0, 0}, "9999-12-31T23:59:59+00:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_cached_event_time(c.at), c.text);
  }
}

}  // namespace
}  // namespace zb::store::testing
