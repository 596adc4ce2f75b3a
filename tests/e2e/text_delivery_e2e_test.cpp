// Texts, replies, edits and deletions sent by the text delivery tasks in a direct chat and a
// group on the real devserver: every recipient device's stream holds each once, each opens
// with that device's own encryption state, and the sender's queues end empty.

#include <gtest/gtest.h>

#include "backend/delivery/text_delivery.hpp"
#include "e2e/e2e_accounts.hpp"
#include "store/store_test_support.hpp"
#include "zb/store/plaintext_queue.hpp"

namespace zb::e2e {
namespace {

using store::testing::query;
using store::testing::Rows;

// Collects what the delivery worker posts, in posting order. The test reads the list straight
// after run_text_delivery_worker returns, with no wait or lock, so it relies on every result
// having been posted by then.
class RecordedResults : public backend::TextDeliveryResults {
 public:
  // The kind of change is dropped on purpose of the signature: only the id and the result are kept
  // for the checks.
  void post(backend::TextChange, const Uuid& client_event_id,
            backend::TextDeliveryResult result) override {
    posted.emplace_back(client_event_id, std::move(result));
  }
  std::vector<std::pair<Uuid, backend::TextDeliveryResult>> posted;
};

// Zero-pads n into the last twelve digits, so 1 gives e0000000-0000-4000-8000-000000000001.
// Because the id follows from the number alone, the receiving loop can work out again which id
// each case was sent under. A negative n would put a minus sign among the digits.
Uuid event_number(int n) {
  return Uuid::parse(fmt::format("e0000000-0000-4000-8000-{:012d}", n)).value();
}

TEST(TextDeliveryOnTheDevserver, EveryChangeReachesEveryRecipientDeviceOnce) {
  auto started = test::DevserverProcess::start({.test_hooks = true, .data_dir = std::nullopt});
  ASSERT_TRUE(started) << started.error().to_string();
  // The outer dereference unwraps the result and the inner one the pointer it holds, so started
  // keeps owning the process and must outlive this reference.
  test::DevserverProcess& server = **started;
  SeededRandom random(9);
  auto alice = set_up_account(server, "Alice", random);
  ASSERT_TRUE(alice) << alice.error().to_string();
  auto bob = set_up_account(server, "Bob", random);
  ASSERT_TRUE(bob) << bob.error().to_string();
  auto carol = set_up_account(server, "Carol", random);
  ASSERT_TRUE(carol) << carol.error().to_string();
  auto direct = create_chat(server, *alice, {bob->device_id}, false);
  ASSERT_TRUE(direct) << direct.error().to_string();
  std::vector<Uuid> members = {bob->device_id, carol->device_id};
  // The device ids are generated, so their order isn't known beforehand; sorting hands create_chat
  // an ascending list.
  std::ranges::sort(members);
  auto group = create_chat(server, *alice, members, true);
  ASSERT_TRUE(group) << group.error().to_string();

  struct Case {
    backend::TextChange change;
    Uuid conversation;
    std::string content_kind;
    std::string body;
    // Points at the account objects above, and membership is later tested by address, so a copy of
    // an account would not match.
    std::vector<const E2eAccount*> recipients;
  };
  const std::vector<const E2eAccount*> to_bob = {&*bob}, to_both = {&*bob, &*carol};
  // Position matters here: row i is sent as event i + 1, and the numbers in the bodies follow the
  // same count, 5 being "Hello, team" and 6 the group reply. A row inserted in the middle shifts
  // both.
  const std::vector<Case> cases = {
      {backend::TextChange::new_message, *direct, "text", "Привет, Bob", to_bob},
      {backend::TextChange::reply, *direct, "reply", R"({"reply_to":1,"text":"ответ"})", to_bob},
      {backend::TextChange::edit, *direct, "edit", R"({"target":1,"text":"Привет!"})", to_bob},
      {backend::TextChange::deletion, *direct, "delete", R"({"target":2})", to_bob},
      {backend::TextChange::new_message, *group, "text", "Hello, team", to_both},
      {backend::TextChange::reply, *group, "reply", R"({"reply_to":5,"text":"re"})", to_both},
      {backend::TextChange::edit, *group, "edit", R"({"target":5,"text":"Hello!"})", to_both},
      {backend::TextChange::deletion, *group, "delete", R"({"target":6})", to_both},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.body);
    const Uuid id = event_number(static_cast<int>(i) + 1);
    const std::int64_t now = test::now_ms();
    // The text has to be queued first, since the worker is given only the store and the id, not
    // the body.
    ASSERT_TRUE(store::enqueue_pending_plaintext(
        alice->store, id, c.conversation, c.content_kind,
        std::span(reinterpret_cast<const std::uint8_t*>(c.body.data()), c.body.size()), now));
    RecordedResults results;
    backend::run_text_delivery_worker(
        c.change,
        {alice->store, alice->origin, alice->access_token, alice->device_id, alice->state_key, now, id},
        results);
    ASSERT_EQ(results.posted.size(), 1u);
    EXPECT_EQ(results.posted[0].first, id);
    EXPECT_EQ(results.posted[0].second,
              backend::TextDeliveryResult(backend::MessageDelivered{true}));
  }

  // Each recipient's stream holds its events once, in sending order, and its own state opens
  // every one of them.
  for (const E2eAccount* recipient : {&*bob, &*carol}) {
    SCOPED_TRACE(recipient->device_id.to_string());
    auto stream = device_stream(server, recipient->device_id);
    ASSERT_TRUE(stream) << stream.error().to_string();
    // Indexes of the cases this device should receive. Bob gets 0 to 7 and Carol only 4 to 7, so
    // the first entry in Carol's stream must be event 5.
    std::vector<std::size_t> expected;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      if (std::ranges::find(cases[i].recipients, recipient) != cases[i].recipients.end()) {
        expected.push_back(i);
      }
    }
    // A repeated or lost event shows up here, and equal sizes keep the indexing below within the
    // stream.
    ASSERT_EQ(stream->size(), expected.size());
    for (std::size_t n = 0; n < expected.size(); ++n) {
      const Case& c = cases[expected[n]];
      const wire::SyncV2Event& event = (*stream)[n];
      EXPECT_EQ(event.client_event_id, event_number(static_cast<int>(expected[n]) + 1));
      EXPECT_EQ(event.sender_device_id, alice->device_id);
      EXPECT_EQ(event.conversation_id, c.conversation);
      auto content = open_event(*recipient, event);
      ASSERT_TRUE(content) << content.error().to_string();
      EXPECT_EQ(content->content_kind, c.content_kind);
      EXPECT_EQ(std::string(content->body.begin(), content->body.end()), c.body);
      // The decrypted content names its own recipient, so for one group message Bob's copy and
      // Carol's must differ in this field.
      EXPECT_EQ(content->recipient_device_id, recipient->device_id);
    }
  }
  // Nothing waits on the sender's side.
  EXPECT_EQ(query(alice->store.path, "SELECT count(*) FROM pending_plaintext_messages"),
            (Rows{{"0"}}));
  // Expects one outbox row per message, not per recipient: 8 rows, although the two streams hold
  // 12 events. A row left in another state would form a second group and fail the comparison.
  EXPECT_EQ(query(alice->store.path, "SELECT state, count(*) FROM outbox GROUP BY state"),
            (Rows{{"sent", std::to_string(cases.size())}}));
}

}  // namespace
}  // namespace zb::e2e
