// Loading a conversation's page: the merge of cached events and the three queues, queue
// states, page limits, ordering for display and the message count.

#include <gtest/gtest.h>

#include <functional>

#include "pages_test_support.hpp"
#include "zb/store/decryption_batches.hpp"
#include "zb/store/message_pages.hpp"

namespace zb::store::testing {
namespace {

using wire::LocalMessage;
using namespace std::string_literals;

// Checks how a page is put together from the cached events and the outbox, plaintext and upload
// queues, along with the message count, the questions about older events, and the splitting of
// text into search words. Most page tests fill the tables through the fixture's helpers, load with
// page(), and compare whole rows or just their order through ids(). The reader test instead keeps
// one MessagePageReader through a chain of changes and holds each of its pages against a fresh
// load, so its steps build on one another.
class MessagePage : public PagesTest {
 protected:
  std::vector<LocalMessage> page(std::uint64_t limit = 50) {
    auto loaded = load_message_page(store_, kConversation, kOwnDevice, limit);
    EXPECT_TRUE(loaded) << error_text(loaded);
    return loaded.value_or(std::vector<LocalMessage>{});
  }

  static std::vector<Uuid> ids(const std::vector<LocalMessage>& rows) {
    std::vector<Uuid> out;
    for (const LocalMessage& row : rows) out.push_back(row.client_event_id);
    return out;
  }
};

TEST_F(MessagePage, FillsRowsFromEachSource) {
  cache(1);                             // received, still encrypted
  cache(2, kOwnDevice);                 // own, acknowledged
  decrypt(event_id(2), "text", "sent");
  // The last argument is SQL text and so carries its own quotes. Two attempts and an error do not
  // yet make the row failed.
  outbox_row(event_id(3), kBaseMs + 3000, 2, "in_flight", "'timeout'");
  decrypt(event_id(3), "text", "on its way");
  plaintext_row(event_id(4), "text", "typed", kBaseMs + 4000);
  upload_row(event_id(5), R"({"file_name":"a.png","mime":"image/png"})", kBaseMs + 5000);

  const std::vector<LocalMessage> rows = page();
  ASSERT_EQ(rows.size(), 5u);
  // After the time come own, pending, failed, last_error, edited, edited_at_ms and
  // server_sequence. Event 1 has no plaintext, so its body is a placeholder while raw_body keeps
  // the ciphertext. The upload shows the file name taken from its JSON, and raw_body keeps the
  // whole JSON. Queued rows have no sequence.
  const std::vector<LocalMessage> expected = {
      {event_id(1), kPeerDevice, "\U0001F512 Ожидает расшифровки", "text", bytes("cipher1"),
       kBaseMs + 1000, false, false, false, std::nullopt, false, std::nullopt, 1},
      {event_id(2), kOwnDevice, "sent", "text", bytes("sent"), kBaseMs + 2000, true, false, false,
       std::nullopt, false, std::nullopt, 2},
      {event_id(3), kOwnDevice, "on its way", "text", bytes("on its way"), kBaseMs + 3000, true,
       true, false, "timeout", false, std::nullopt, std::nullopt},
      {event_id(4), kOwnDevice, "typed", "text", bytes("typed"), kBaseMs + 4000, true, true, false,
       std::nullopt, false, std::nullopt, std::nullopt},
      {event_id(5), kOwnDevice, "\U0001F5BC a.png", "attachment",
       bytes(R"({"file_name":"a.png","mime":"image/png"})"), kBaseMs + 5000, true, true, false,
       std::nullopt, false, std::nullopt, std::nullopt},
  };
  EXPECT_EQ(rows, expected);
}

TEST_F(MessagePage, ShowsEachIdOnceByTheSourceThatWins) {
  // Event 1 arrived through the sync while its outbox row is still unsent; event 2 is both in
  // the outbox (exhausted) and the plaintext queue; event 3 in the plaintext and upload
  // queues; event 4 in the outbox and the upload queue; event 5 was sent and is not shown.
  cache(1, kOwnDevice);
  outbox_row(event_id(1), kBaseMs + 1000, 10, "pending", "'late'");
  outbox_row(event_id(2), kBaseMs + 2000, 10, "pending", "'gave up'");
  plaintext_row(event_id(2), "text", "plain copy", kBaseMs + 2001);
  plaintext_row(event_id(3), "text", "plain three", kBaseMs + 3000);
  upload_row(event_id(3), "upload three", kBaseMs + 3001);
  outbox_row(event_id(4), kBaseMs + 4000);
  upload_row(event_id(4), "upload four", kBaseMs + 4001);
  outbox_row(event_id(5), kBaseMs + 5000, 0, "sent");

  const std::vector<LocalMessage> rows = page();
  // The order of preference is cached event, outbox, plaintext queue, upload queue. Event 1's ten
  // attempts therefore do not mark it failed, while event 2 fails on those of its outbox row.
  ASSERT_EQ(ids(rows), (std::vector<Uuid>{event_id(1), event_id(2), event_id(3), event_id(4)}));
  EXPECT_EQ(rows[0].server_sequence, 1u);
  EXPECT_FALSE(rows[0].pending);
  EXPECT_FALSE(rows[0].failed);
  EXPECT_TRUE(rows[1].failed);
  EXPECT_EQ(rows[1].last_error, "gave up");
  EXPECT_EQ(rows[2].body, "plain three");
  EXPECT_EQ(rows[2].content_kind, "text");
  // The s suffix keeps the leading zero byte, at which a plain C string would end. Event 4 is
  // shown from its outbox row, so its raw body is not "upload four".
  EXPECT_EQ(text_of(rows[3].raw_body), "\x00\xff"s);
}

TEST_F(MessagePage, QueuedRowsFailFromTheTenthAttempt) {
  struct Case {
    std::string queue;
    int attempts;
    bool failed;
  };
  // 9 and 10 are the two sides of the limit; the upload's 11 shows that a count past ten fails as
  // well, not just ten itself.
  const std::vector<Case> cases = {{"outbox", 9, false},    {"outbox", 10, true},
                                   {"plaintext", 9, false}, {"plaintext", 10, true},
                                   {"upload", 9, false},    {"upload", 11, true}};
  std::uint64_t n = 0;
  for (const Case& c : cases) {
    const Uuid event = event_id(++n);
    // The times lie one millisecond apart, so the rows come back in the order of the cases and row
    // i is event i + 1.
    const std::int64_t created = kBaseMs + static_cast<std::int64_t>(n);
    if (c.queue == "outbox") outbox_row(event, created, c.attempts, "pending", "'refused'");
    if (c.queue == "plaintext") plaintext_row(event, "text", "t", created, c.attempts, "'refused'");
    if (c.queue == "upload") upload_row(event, "u", created, c.attempts, "'refused'");
  }
  const std::vector<LocalMessage> rows = page();
  ASSERT_EQ(rows.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].queue + " " + std::to_string(cases[i].attempts));
    EXPECT_EQ(rows[i].client_event_id, event_id(i + 1));
    // A failed row still counts as pending, and the last error is shown even before the limit is
    // reached.
    EXPECT_TRUE(rows[i].pending);
    EXPECT_EQ(rows[i].failed, cases[i].failed);
    EXPECT_EQ(rows[i].last_error, "refused");
  }
}

TEST_F(MessagePage, LimitCountsCachedEventsOnly) {
  for (std::uint64_t n = 1; n <= 60; ++n) cache(n);
  cache(61, kPeerDevice, 61'000, kOtherConversation);
  plaintext_row(event_id(100), "text", "queued", kBaseMs + 100'000);
  outbox_row(event_id(101), kBaseMs + 100'001);

  struct Case {
    std::uint64_t limit;
    std::uint64_t first_sequence;  // of the cached events shown; 0 for none
  };
  // While the limit is between 1 and 60, the first sequence shown is 60 - limit + 1: a limit of 50
  // starts at 11, one of 55 at 6. Larger limits show the whole history, even the largest unsigned
  // value, which does not fit a signed 64-bit number. A limit of 0 still leaves the two queued
  // items.
  for (const Case& c : {Case{0, 0}, Case{1, 60}, Case{50, 11}, Case{55, 6}, Case{60, 1},
                        Case{10'000, 1}, Case{std::numeric_limits<std::uint64_t>::max(), 1}}) {
    SCOPED_TRACE(c.limit);
    const std::vector<LocalMessage> rows = page(c.limit);
    std::vector<Uuid> expected;
    for (std::uint64_t n = c.first_sequence; n != 0 && n <= 60; ++n) expected.push_back(event_id(n));
    expected.push_back(event_id(100));  // queued items by their creation times
    expected.push_back(event_id(101));
    EXPECT_EQ(ids(rows), expected);
  }
}

TEST_F(MessagePage, OrdersByServerOrderWithMonotonicDisplayTimes) {
  // Event 2 carries a time before event 1's; it stays after event 1 at event 1's time, and a
  // queued item created in that same millisecond sorts after both.
  cache(1, kPeerDevice, 10'000);
  cache(2, kPeerDevice, 5'000);
  cache(3, kPeerDevice, 20'000);
  plaintext_row(event_id(7), "text", "same ms", kBaseMs + 10'000);
  plaintext_row(event_id(8), "text", "earliest", kBaseMs + 1'000);

  const std::vector<LocalMessage> rows = page();
  EXPECT_EQ(ids(rows), (std::vector<Uuid>{event_id(8), event_id(1), event_id(2), event_id(7),
                                          event_id(3)}));
  EXPECT_EQ(rows[2].created_at_ms, kBaseMs + 5'000);  // the row keeps its own time
}

TEST_F(MessagePage, OrderingTiesFallToSequenceThenId) {
  std::vector<LocalMessage> rows(4);
  rows[0].client_event_id = event_id(9);
  rows[1].client_event_id = event_id(3);
  rows[2].client_event_id = event_id(5);
  rows[2].server_sequence = 8;
  rows[3].client_event_id = event_id(4);
  rows[3].server_sequence = 7;
  for (LocalMessage& row : rows) row.created_at_ms = 100;
  order_message_page(rows);
  // Event 3 has a smaller id than 4 and 5 and still follows them: rows with a sequence come first,
  // 7 before 8, and the ids order the rest, 3 before 9.
  EXPECT_EQ(ids(rows), (std::vector<Uuid>{event_id(4), event_id(5), event_id(3), event_id(9)}));
}

TEST_F(MessagePage, ColumnsOfTheWrongFormFailThePage) {
  struct Case {
    std::string name;
    std::string sql;
  };
  const std::vector<Case> cases = {
      {"unreadable time",
       "INSERT INTO cached_events VALUES (5, '" + kConversation.to_string() +
           "', '" + kPeerDevice.to_string() + "', '" + event_id(5).to_string() +
           "', 'message.olm.v1', x'01', 'yesterday')"},
      {"sender not a UUID",
       "INSERT INTO cached_events VALUES (6, '" + kConversation.to_string() +
           "', 'device-x', '" + event_id(6).to_string() +
           "', 'message.olm.v1', x'01', '2026-12-15T10:00:00+00:00')"},
      {"ciphertext stored as text",
       "INSERT INTO cached_events VALUES (7, '" + kConversation.to_string() + "', '" +
           kPeerDevice.to_string() + "', '" + event_id(7).to_string() +
           "', 'message.olm.v1', 'text', '2026-12-15T10:00:00+00:00')"},
      {"attempt count negative",
       "INSERT INTO pending_plaintext_messages(client_event_id, conversation_id, content_kind,"
       " plaintext, state, attempt_count, next_attempt_at_ms, created_at_ms) VALUES ('" +
           event_id(8).to_string() + "', '" + kConversation.to_string() +
           "', 'text', x'01', 'pending', -1, 0, 0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the row of the case before, so that a failure can only come from the new one.
    execute(store_.path, "DELETE FROM cached_events; DELETE FROM pending_plaintext_messages");
    execute(store_.path, c.sql);
    // The bad row is not skipped: the load as a whole fails.
    EXPECT_FALSE(load_message_page(store_, kConversation, kOwnDevice, 50));
  }
}

TEST_F(MessagePage, CountAddsCachedEventsAndUnsentQueuedItems) {
  EXPECT_EQ(conversation_message_count(store_, kConversation).value(), 0u);
  cache(1, kOwnDevice);
  cache(2);
  cache(3, kPeerDevice, 3000, kOtherConversation);
  outbox_row(event_id(1), kBaseMs + 1);  // counted again although it shows once
  outbox_row(event_id(4), kBaseMs + 2, 0, "sent");
  plaintext_row(event_id(5), "text", "t", kBaseMs + 3);
  upload_row(event_id(6), "u", kBaseMs + 4);
  // Two cached events, the unsent outbox row, the plaintext row and the upload make 5; the outbox
  // row already sent is left out.
  EXPECT_EQ(conversation_message_count(store_, kConversation).value(), 5u);
  EXPECT_EQ(conversation_message_count(store_, kOtherConversation).value(), 1u);

  // The cached part of the count is read from this projection and not by counting rows. Set to the
  // signed 64-bit maximum, with three unsent items still to add, it shows that the sum stops at
  // that maximum instead of passing it.
  execute(store_.path, "UPDATE conversation_summary_projection SET cached_event_count = " +
                           std::to_string(std::numeric_limits<std::int64_t>::max()) +
                           " WHERE conversation_id = '" + kConversation.to_string() + "'");
  EXPECT_EQ(conversation_message_count(store_, kConversation).value(),
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
}

// Events 1..5 of the conversation with 3 and 6 of another between them, and an unsent item:
// what lies beyond a page, and how deep a page must read to hold an event.
TEST_F(MessagePage, EventsBeyondAPageAndTheDepthOfAnEvent) {
  for (const std::uint64_t n : {1u, 2u, 4u, 5u, 7u}) cache(n);
  cache(3, kPeerDevice, 3000, kOtherConversation);
  cache(6, kPeerDevice, 6000, kOtherConversation);
  plaintext_row(event_id(9), "text", "typed", kBaseMs + 9000);
  struct Beyond {
    std::uint64_t limit;
    bool beyond;
  };
  // Five cached events belong to the conversation: a limit of 4 leaves one outside, a limit of 5
  // none. The unsent item does not count.
  for (const Beyond& c : {Beyond{0, true}, Beyond{4, true}, Beyond{5, false}, Beyond{50, false}}) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(holds_cached_events_beyond(store_, kConversation, c.limit).value(), c.beyond);
  }
  EXPECT_FALSE(holds_cached_events_beyond(store_, event_id(99), 0).value());  // no such one

  struct Depth {
    std::uint64_t event;
    const Uuid& conversation;
    std::optional<std::uint64_t> depth;
  };
  // Depth counts from the newest event of the same conversation, starting at 1: in 7, 5, 4 event 4
  // is third. In the other conversation 6 is first and 3 second.
  const Depth depths[] = {
      {7, kConversation, 1},      {4, kConversation, 3},
      {1, kConversation, 5},      {3, kConversation, {}},  // an event of another conversation
      {3, kOtherConversation, 2}, {9, kConversation, {}},  // unsent: no cached event
      {42, kConversation, {}},
  };
  for (const Depth& c : depths) {
    SCOPED_TRACE(c.event);
    EXPECT_EQ(cached_event_depth(store_, c.conversation, event_id(c.event)).value(), c.depth);
  }
}

// One reader through a run of store changes: after each, its page is the page read afresh.
TEST_F(MessagePage, AReaderFollowsEveryChangeOfTheStore) {
  for (std::uint64_t n = 1; n <= 30; ++n) {
    cache(n);
    // Events 7, 14, 21 and 28 stay encrypted; steps below decrypt 28 late and record a failure for
    // 21.
    if (n % 7 != 0) decrypt(event_id(n), "text", fmt::format("сообщение {}", n));
  }
  // The number of the next event to arrive. The steps share it by reference and name earlier
  // events relative to it, so adding, dropping or moving a step that advances it shifts the
  // targets of later ones.
  std::uint64_t next = 31;
  const auto arrive = [&](std::string_view kind, const std::string& text) {
    cache(next);
    decrypt(event_id(next), kind, text);
    ++next;
  };
  struct Step {
    const char* name;
    std::function<void()> change;
    std::uint64_t limit;
    Uuid conversation = kConversation;
  };
  // The steps run in order on one store. When the limit of 51 is reached, events 1 to 51 are all
  // cached, 49 having been deleted and cached again just before, so a step that changes how many
  // are cached also changes what the limits 51 and 50 test.
  const Step steps[] = {
      {"first read", [] {}, 20},
      {"nothing changed", [] {}, 20},
      {"a new message", [&] { arrive("text", "новое"); }, 20},
      {"a late decryption", [&] { decrypt(event_id(28), "text", "расшифровано"); }, 20},
      {"a plaintext replaced", [&] { decrypt(event_id(25), "text", "заменено"); }, 20},
      {"a decryption that failed",
       [&] {
         const store::FailedDecryption failed{event_id(21), kPeerDevice, "no session", kBaseMs};
         ASSERT_TRUE(store::record_failed_decryptions(store_, std::span(&failed, 1)));
       },
       20},
      {"an edit and a deletion",
       [&] {
         arrive("edit",
                fmt::format(R"({{"target":"{}","text":"правка"}})", event_id(24).to_string()));
         arrive("delete", fmt::format(R"({{"target":"{}"}})", event_id(23).to_string()));
       },
       20},
      {"a larger limit", [] {}, 45},
      {"beyond the history", [] {}, 100},
      {"a smaller limit", [] {}, 10},
      {"a new message at the limit", [&] { arrive("text", "ещё"); }, 10},
      {"messages at the limit, one replying and one not yet decrypted",
       [&] {
         // The target is worked out before arrive() advances the number, so next - 1 names the
         // message that came just before this reply.
         arrive("reply",
                fmt::format(R"({{"target":"{}","text":"ответ"}})", event_id(next - 1).to_string()));
         // Cached without a plaintext; the number is advanced by hand because arrive() would also
         // decrypt.
         cache(next++);
         arrive("text", "и ещё");
       },
       10},
      {"an edit at the limit",
       [&] {
         arrive("edit", fmt::format(R"({{"target":"{}","text":"правка"}})",
                                    event_id(next - 1).to_string()));
       },
       10},
      {"more messages than the limit",
       [&] {
         for (int i = 0; i < 12; ++i) arrive("text", fmt::format("поток {}", i));
       },
       10},
      {"an unsent message", [&] { plaintext_row(event_id(90), "text", "ждёт", kBaseMs + 90000); },
       10},
      {"a new message while one waits", [&] { arrive("text", "пока ждёт"); }, 10},
      {"an event gone from the store",
       [&] {
         // next is 52 here, so event 49 goes: it lies inside the page of ten and leaves a gap
         // among newer and older rows.
         execute(store_.path, "DELETE FROM cached_events WHERE client_event_id = '" +
                                  event_id(next - 3).to_string() + "'");
       },
       10},
      {"an event filled in among the held ones", [&] { cache(next - 3); }, 10},
      {"a limit of none", [] {}, 0},
      {"a limit of exactly the 51 events cached", [] {}, 51},
      {"a limit one short of them", [] {}, 50},
      {"another conversation", [&] { cache(200, kPeerDevice, 1000, kOtherConversation); }, 10,
       kOtherConversation},
      {"back again", [&] { arrive("text", "снова"); }, 50},
  };
  // Declared outside the loop so that whatever it keeps from one read is there for the next; rows
  // gone stale would show up in the comparison with the fresh load.
  MessagePageReader reader;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    const auto read = reader.read(store_, step.conversation, kOwnDevice, step.limit);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(std::vector(read->rows.begin(), read->rows.end()),
              load_message_page(store_, step.conversation, kOwnDevice, step.limit).value());
    EXPECT_EQ(read->holds_older,
              holds_cached_events_beyond(store_, step.conversation, step.limit).value());
  }
}

TEST(MessageSearchWords, KeepsLettersAndDigitsLongerThanTwo) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  };
  // Runs of one or two letters or digits drop out, like "hi" and "42"; the rest keep their case
  // and order. Digits of other scripts and numerals like Ⅻ count too, while an emoji or an invalid
  // byte ends a word. The \U escape takes exactly eight hex digits, so "face" after it remains
  // text.
  const std::vector<Case> cases = {
      {"hi, привет, мир, 42", {"привет", "мир"}},
      {"a-bc-def", {"def"}},
      {"", {}},
      {"Über straße", {"Über", "straße"}},
      {"x123 ٣٤٥ ⅫⅫⅫ", {"x123", "٣٤٥", "ⅫⅫⅫ"}},
      {"emoji\U0001F600face", {"emoji", "face"}},
      {"bad\xFFutf", {"bad", "utf"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message_search_words(c.text), c.words) << c.text;
  }
}

}  // namespace
}  // namespace zb::store::testing
