// Handing out new messages once for notification: the cursor, its text forms, own messages,
// the limit clamp and failures that keep the cursor.

#include <gtest/gtest.h>

#include "pages_test_support.hpp"
#include "zb/store/client_metadata.hpp"
#include "zb/store/decryption_batches.hpp"
#include "zb/store/notifications.hpp"

namespace zb::store::testing {
namespace {

// Names events by number throughout: the helpers store event n, and take turns what was handed out
// back into numbers, so that a test can compare plain lists. Events decrypted one by one and
// events decrypted through a batch take different routes into the store, and the late-message
// tests depend on that difference.
class Notifications : public PagesTest {
 protected:
  // Received and decrypted events 1..count of the main conversation.
  void received(std::uint64_t from, std::uint64_t to) {
    // Both ends are included: received(40, 44) stores five events.
    for (std::uint64_t n = from; n <= to; ++n) {
      cache(n);
      decrypt(event_id(n), "text", fmt::format("text {}", n));
    }
  }
  // Each call moves the stored cursor, so the order of calls within a test matters. A failed call
  // is recorded and then returns an empty list, and the test carries on.
  std::vector<std::uint64_t> take(std::uint32_t limit = 100) {
    auto taken = take_new_notifications(store_, kOwnDevice, limit);
    EXPECT_TRUE(taken) << error_text(taken);
    std::vector<std::uint64_t> numbers;
    for (const MessageNotification& item : taken.value_or(std::vector<MessageNotification>{})) {
      // Finds the number by trying the ids of 0 to 999. An item outside that range is silently
      // left out of the result, so tests must keep their event numbers below 1000.
      for (std::uint64_t n = 0; n < 1000; ++n) {
        if (event_id(n) == item.client_event_id) numbers.push_back(n);
      }
    }
    return numbers;
  }
  // Events decrypted together by the decryption stage.
  void decrypt_batch(const std::vector<std::uint64_t>& numbers) {
    std::vector<DecryptedMessage> messages;
    for (const std::uint64_t n : numbers) {
      messages.push_back({event_id(n), "text", bytes(fmt::format("text {}", n))});
    }
    // The save takes the lock as an argument, so it has to be acquired first.
    auto lock = CryptoStateLock::acquire();
    ASSERT_TRUE(lock);
    ASSERT_TRUE(save_decryption_batch(store_, *lock, messages, bytes("snapshot")));
  }
  // Empty when no cursor has been stored yet, which differs from a stored empty text.
  std::optional<std::string> cursor() {
    return get_client_metadata(store_, kNotificationCursorKey).value();
  }
};

std::vector<std::uint64_t> range(std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t n = from; n <= to; ++n) out.push_back(n);
  return out;
}

// The cursor ends at 3, the last event handed out, and not at 4 or 5: the own message and the
// encrypted one are passed over without moving it.
TEST_F(Notifications, HandsOutEachMessageOnceAndMovesTheCursor) {
  received(1, 3);
  cache(4, kOwnDevice);
  decrypt(event_id(4), "text", "mine");
  cache(5);  // not decrypted yet
  auto first = take_new_notifications(store_, kOwnDevice, 100);
  ASSERT_TRUE(first) << error_text(first);
  ASSERT_EQ(first->size(), 3u);
  // The title ends in the first eight digits of the conversation's id.
  EXPECT_EQ(first->front(),
            (MessageNotification{event_id(1), "Чат 1a2b3c4d", "text", "text 1"}));
  EXPECT_EQ(cursor(), "3");
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(cursor(), "3");
}

// A limit of 0 still hands out one message. After events 1 to 3 are gone, exactly 100 remain for
// the last call.
TEST_F(Notifications, ClampsTheLimit) {
  received(1, 103);
  EXPECT_EQ(take(0), range(1, 1));
  EXPECT_EQ(take(2), range(2, 3));
  EXPECT_EQ(take(500), range(4, 103));
}

TEST_F(Notifications, ReadsTheCursorText) {
  received(40, 44);
  struct Case {
    std::string text;
    std::vector<std::uint64_t> expected;
  };
  // A leading plus is accepted, so "+42" resumes after 42. Text that is no number, is negative or
  // reaches 2^64 counts as no cursor and starts from the beginning. The largest signed 64-bit
  // value is valid and leaves nothing after it.
  const std::vector<Case> cases = {
      {"+42", {43, 44}}, {"42", {43, 44}},  {"-1", range(40, 44)},  {"abc", range(40, 44)},
      {"", range(40, 44)}, {"+", range(40, 44)}, {"4 2", range(40, 44)},
      {"18446744073709551616", range(40, 44)}, {"9223372036854775807", {}},
  };
  for (const Case& c : cases) {
    // Set anew for every row, because the take before it has moved the cursor.
    ASSERT_TRUE(set_client_metadata(store_, kNotificationCursorKey, c.text));
    EXPECT_EQ(take(), c.expected) << c.text;
  }
  // 2^63 fits an unsigned 64-bit number but not a signed one; here the call fails and leaves the
  // text as it was.
  ASSERT_TRUE(set_client_metadata(store_, kNotificationCursorKey, "9223372036854775808"));
  EXPECT_FALSE(take_new_notifications(store_, kOwnDevice, 10));
  EXPECT_EQ(cursor(), "9223372036854775808");
}

TEST_F(Notifications, SkipsEventsThatDidNotQualifyInTime) {
  cache(1);
  received(2, 2);
  EXPECT_EQ(take(), range(2, 2));
  // Stored directly and not through a decryption batch, so nothing marks it as late.
  decrypt(event_id(1), "text", "late");  // behind the cursor now
  EXPECT_TRUE(take().empty());
}

// The decryption stage can store an event after later ones were handed out (its conversation
// waited for its roster): it is still handed out, once, before the newer ones, and the limit
// holds across both.
TEST_F(Notifications, MessagesDecryptedAfterTheCursorPassedThemComeOnce) {
  for (std::uint64_t n = 1; n <= 6; ++n) cache(n);
  cache(7, kOwnDevice);
  decrypt_batch({2, 4, 6});
  EXPECT_EQ(take(), (std::vector<std::uint64_t>{2, 4, 6}));
  // 5 and 1 lie behind the cursor, now at 6.
  decrypt_batch({5, 1, 7});  // 7 is this device's own
  cache(8);
  decrypt_batch({8});
  // The late events fill the limit first, in ascending order although the batch listed 5 before 1,
  // so 8 waits for the next call.
  EXPECT_EQ(take(2), (std::vector<std::uint64_t>{1, 5}));
  EXPECT_EQ(take(), (std::vector<std::uint64_t>{8}));
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(cursor(), "8");
  // The list of late events is removed once it has been used up.
  EXPECT_EQ(get_client_metadata(store_, kLateNotificationsKey).value(), std::nullopt);

  decrypt_batch({3});
  execute(store_.path, "UPDATE client_metadata SET value = value || ',x,-4,,99999999999999999999'"
                       " WHERE key = 'notification_late_events'");
  EXPECT_EQ(take(), (std::vector<std::uint64_t>{3})) << "unreadable parts are dropped";
  EXPECT_TRUE(take().empty());
}

TEST_F(Notifications, DecodesTextLossily) {
  cache(1);
  // The lone 0xFF and the cut-off sequence E2 82 become one replacement character each, so three
  // bad bytes give two; the last four bytes are a valid emoji.
  decrypt(event_id(1), "text", "ok\xFF\xE2\x82 end\xF0\x9F\x98\x80");
  auto taken = take_new_notifications(store_, kOwnDevice, 10);
  ASSERT_TRUE(taken);
  ASSERT_EQ(taken->size(), 1u);
  EXPECT_EQ(taken->front().text, "ok\uFFFD\uFFFD end\U0001F600");
}

TEST_F(Notifications, AnIdThatIsNoUuidKeepsTheCursor) {
  received(1, 2);
  // Changes the id in both tables, so the event and its plaintext still belong together.
  execute(store_.path, "UPDATE cached_events SET client_event_id = 'bad' WHERE server_sequence = 2;"
                       " UPDATE decrypted_messages SET client_event_id = 'bad' WHERE"
                       " client_event_id = '" + event_id(2).to_string() + "'");
  // One bad id fails the whole call, and event 1 isn't lost: it comes out below, where a limit of
  // 1 stops before the bad row.
  EXPECT_FALSE(take_new_notifications(store_, kOwnDevice, 10));
  EXPECT_EQ(cursor(), std::nullopt);
  EXPECT_EQ(take(1), range(1, 1));
  EXPECT_EQ(cursor(), "1");
}

}  // namespace
}  // namespace zb::store::testing
