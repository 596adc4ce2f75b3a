// Saved messages: local-only events with their own sequence range, their checks, and appends
// from several threads at once.

#include <gtest/gtest.h>

#include <thread>

#include "pages_test_support.hpp"
#include "zb/store/local_messages.hpp"
#include "zb/store/message_pages.hpp"

namespace zb::store::testing {
namespace {

// Checks the append of locally saved messages: each becomes a cached event and a plaintext row,
// with a sequence from a range that starts at 9000000000000000000. append() passes the fixture's
// set clock and seeded random source, which makes the stored times predictable. The tests read the
// tables, the conversation summary or a loaded page to see the effect. The threaded test bypasses
// append() and relies on the function's default sources.
class LocalMessages : public PagesTest {
 protected:
  Result<Uuid> append(const Uuid& conversation, std::string_view kind, std::string_view text) {
    return append_local_message(store_, conversation, kOwnDevice, kind, bytes(text), clock_,
                                random_);
  }

  // 90'500 ms is 1 min 30.5 s past the base time of 10:00:00, which is why the expected created_at
  // reads 10:01:30.500.
  ManualClock clock_{kBaseMs + 90'500};
  SeededRandom random_{7};
};

TEST_F(LocalMessages, TakeSequencesFromTheirOwnRangeAcrossConversations) {
  cache(5);
  // The kind is stored with its spaces, as the expected row shows, although a kind of nothing but
  // spaces is refused.
  auto first = append(kConversation, " text ", "note to self");
  ASSERT_TRUE(first) << error_text(first);
  auto second = append(kOtherConversation, "text", "another");
  ASSERT_TRUE(second) << error_text(second);
  EXPECT_NE(*first, *second);

  // The inner join returns an event only if its plaintext row exists too, and the bound of 5
  // leaves out the received event.
  const Rows events =
      query(store_.path,
            "SELECT e.server_sequence, e.conversation_id, e.sender_device_id, e.event_kind,"
            " CAST(e.ciphertext AS TEXT), e.created_at, d.content_kind, CAST(d.plaintext AS TEXT)"
            " FROM cached_events e JOIN decrypted_messages d USING (client_event_id)"
            " WHERE e.server_sequence > 5 ORDER BY e.server_sequence");
  // The second append is for another conversation and still takes the next number, so the sequence
  // is shared between conversations. The ciphertext column holds the plain text itself.
  const Rows expected = {
      {"9000000000000000000", kConversation.to_string(), kOwnDevice.to_string(),
       "saved.local.v1", "note to self", "2026-12-15T10:01:30.500+00:00", " text ",
       "note to self"},
      {"9000000000000000001", kOtherConversation.to_string(), kOwnDevice.to_string(),
       "saved.local.v1", "another", "2026-12-15T10:01:30.500+00:00", "text", "another"},
  };
  EXPECT_EQ(events, expected);
  // The saved message is its conversation's latest event, with its plaintext as body.
  EXPECT_EQ(query(store_.path,
                  "SELECT latest_sequence, latest_decrypted, CAST(latest_body AS TEXT),"
                  " cached_event_count FROM conversation_summary_projection"
                  " WHERE conversation_id = '" + kConversation.to_string() + "'"),
            (Rows{{"9000000000000000000", "1", "note to self", "2"}}));
}

TEST_F(LocalMessages, ShowInThePageAfterReceivedEvents) {
  cache(5, kPeerDevice, 100'000);  // received later than the saved message was written
  auto saved = append(kConversation, "text", "saved");
  ASSERT_TRUE(saved);
  auto rows = load_message_page(store_, kConversation, kOwnDevice, 50);
  ASSERT_TRUE(rows) << error_text(rows);
  ASSERT_EQ(rows->size(), 2u);
  // The received event is stamped 9.5 s later (100'000 against 90'500 ms) and still comes first,
  // because cached events follow their sequence and 5 is the lower one.
  EXPECT_EQ((*rows)[0].client_event_id, event_id(5));
  EXPECT_EQ((*rows)[1].client_event_id, *saved);
  EXPECT_EQ((*rows)[1].body, "saved");
  EXPECT_TRUE((*rows)[1].own);
  EXPECT_FALSE((*rows)[1].pending);
  EXPECT_EQ((*rows)[1].server_sequence, 9'000'000'000'000'000'000u);
}

TEST_F(LocalMessages, RefuseBadInputBeforeTheDatabase) {
  struct Case {
    std::string kind;
    std::string payload;
    std::string error;
  };
  const std::vector<Case> cases = {
      {std::string(65, 'k'), "x", "content kind must contain 1..=64 bytes"},
      {"   ", "x", "content kind must contain 1..=64 bytes"},
      {"", "x", "content kind must contain 1..=64 bytes"},
      {"text", "", "plaintext must contain 1..=262144 bytes"},
      {"text", std::string(262'145, 'p'), "plaintext must contain 1..=262144 bytes"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text(append(kConversation, c.kind, c.payload)), c.error) << c.kind.size();
  }
  // Both upper bounds at once, 64 and 262144 bytes, are accepted. The single row counted next is
  // this one, so the five refusals wrote nothing.
  EXPECT_TRUE(append(kConversation, std::string(64, 'k'), std::string(262'144, 'p')));
  EXPECT_EQ(query(store_.path, "SELECT COUNT(*) FROM cached_events"), (Rows{{"1"}}));
}

TEST_F(LocalMessages, FailWhenTheRangeIsUsedUp) {
  // The largest signed 64-bit value, which is also the largest an SQLite integer can hold, so
  // there is no next sequence to give.
  execute(store_.path, "INSERT INTO cached_events VALUES (9223372036854775807, '" +
                           kConversation.to_string() + "', '" + kOwnDevice.to_string() + "', '" +
                           event_id(1).to_string() +
                           "', 'saved.local.v1', x'01', '2026-12-15T10:00:00+00:00')");
  EXPECT_EQ(error_text(append(kConversation, "text", "one more")),
            "local message sequence range is exhausted");
  EXPECT_EQ(query(store_.path, "SELECT COUNT(*) FROM cached_events"), (Rows{{"1"}}));
  EXPECT_EQ(query(store_.path, "SELECT COUNT(*) FROM decrypted_messages"), (Rows{{"0"}}));
}

TEST_F(LocalMessages, ConcurrentAppendsGetDistinctSequences) {
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it while the threads run; the rest is shared
    // by reference and outlives them thanks to the joins below.
    threads.emplace_back([&, t] {
      const Uuid conversation = t % 2 == 0 ? kConversation : kOtherConversation;
      for (int i = 0; i < kEach; ++i) {
        // System randomness: the shared seeded source would hand out one id stream to all.
        if (!append_local_message(store_, conversation, kOwnDevice, "text",
                                  bytes(fmt::format("{}-{}", t, i)))) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // 4 threads of 25 appends give 100 rows. With 100 distinct values and a maximum 99 above the
  // minimum, the sequences have neither duplicates nor gaps.
  EXPECT_EQ(query(store_.path,
                  "SELECT COUNT(*), COUNT(DISTINCT server_sequence), MIN(server_sequence),"
                  " MAX(server_sequence) FROM cached_events"),
            (Rows{{"100", "100", "9000000000000000000", "9000000000000000099"}}));
  EXPECT_EQ(query(store_.path, "SELECT COUNT(*) FROM decrypted_messages"), (Rows{{"100"}}));
}

}  // namespace
}  // namespace zb::store::testing
