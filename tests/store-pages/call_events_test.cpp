// The newest call events of every conversation: only numbered events with a decrypted
// content kind beginning with "call_", within the window of the newest 500, newest first.

#include "zb/store/call_events.hpp"

#include <vector>

#include "pages_test_support.hpp"
#include "zb/store/local_messages.hpp"

namespace zb::store::testing {
namespace {

class CallEventsTest : public PagesTest {
 protected:
  // Caches the events `first`..`last` of `conversation` in one page.
  void cache_range(std::uint64_t first, std::uint64_t last) {
    // All the events go into a single page, so even a range of 499 takes one call.
    std::vector<CachedEvent> page;
    for (std::uint64_t n = first; n <= last; ++n) {
      page.push_back({n, kConversation, kPeerDevice, event_id(n), "message.olm.v1", bytes("cipher"),
                      at_offset(static_cast<std::int64_t>(n))});
    }
    ASSERT_TRUE(apply_sync_page(store_, page, "cursor"));
  }

  std::vector<std::uint64_t> sequences() {
    const auto events = list_recent_call_events(store_);
    EXPECT_TRUE(events) << error_text(events);
    std::vector<std::uint64_t> found;
    // After a failed read the loop runs over an empty list; the failure itself has already been
    // reported above.
    for (const auto& event : events.value_or(std::vector<RecentCallEvent>{})) {
      found.push_back(event.server_sequence);
    }
    return found;
  }
};

// Events 1, 2 and 5 are calls, spread over two conversations. Event 3 has "call_offer" only as its
// text, event 4 has no decrypted content, and event 6 begins with a capital C, so the prefix is
// compared with regard to case. The result is therefore 5, 2, 1.
TEST_F(CallEventsTest, CallKindsOfAllConversationsNewestFirst) {
  cache(1);
  decrypt(event_id(1), "call_offer", R"({"offer":1})");
  cache(2, kOwnDevice, -1, kOtherConversation);
  decrypt(event_id(2), "call_hangup", R"({"control":2})");
  cache(3);
  decrypt(event_id(3), "text", "call_offer");
  cache(4);  // still encrypted
  cache(5, kPeerDevice, -1, kOtherConversation);
  decrypt(event_id(5), "call_offer", R"({"offer":5})");
  cache(6);
  decrypt(event_id(6), "Call_offer", "{}");

  const auto events = list_recent_call_events(store_);
  ASSERT_TRUE(events) << error_text(events);
  ASSERT_EQ(events->size(), 3u);
  EXPECT_EQ((*events)[0], (RecentCallEvent{5, kOtherConversation, kPeerDevice, event_id(5),
                                           "call_offer", bytes(R"({"offer":5})")}));
  EXPECT_EQ((*events)[1].server_sequence, 2u);
  EXPECT_EQ((*events)[1].sender_device_id, kOwnDevice);
  EXPECT_EQ((*events)[1].content_kind, "call_hangup");
  EXPECT_EQ((*events)[2].server_sequence, 1u);
}

// The window is taken over all numbered events first, and the call kinds are picked from it
// afterwards. With 501 events it covers 2 to 501, so the offer in event 1 is out; event 502 moves
// it to 3 to 502 and the second offer drops out too.
TEST_F(CallEventsTest, OnlyTheNewestFiveHundredNumberedEvents) {
  cache_range(1, 2);
  decrypt(event_id(1), "call_offer", "{}");
  decrypt(event_id(2), "call_offer", "{}");
  cache_range(3, 501);
  EXPECT_EQ(sequences(), std::vector<std::uint64_t>{2});
  cache_range(502, 502);
  EXPECT_TRUE(sequences().empty());
}

// The kind alone would match the prefix, yet a message appended locally must not show up among the
// calls.
TEST_F(CallEventsTest, SavedMessagesAreNeverRead) {
  const std::string offer = R"({"offer":true})";
  ASSERT_TRUE(append_local_message(store_, kConversation, kPeerDevice, "call_offer", bytes(offer)));
  EXPECT_TRUE(sequences().empty());
}

}  // namespace
}  // namespace zb::store::testing
