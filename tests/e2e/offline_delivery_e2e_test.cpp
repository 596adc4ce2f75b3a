// Sending while the devserver is down: the texts wait with the offline status and without a
// counted attempt, survive a restart of the client (its store reopened), and go out once each
// when the server is back on the same origin.

#include <gtest/gtest.h>

#include "backend/delivery/text_delivery.hpp"
#include "e2e/e2e_accounts.hpp"
#include "e2e/recorded_text_results.hpp"
#include "store/store_test_support.hpp"
#include "zb/store/plaintext_queue.hpp"

namespace zb::e2e {
namespace {

using store::testing::query;
using store::testing::Rows;

Uuid event_number(int n) {
  return Uuid::parse(fmt::format("e0000000-0000-4000-8000-{:012d}", n)).value();
}

backend::TextDeliveryResult deliver(const E2eAccount& account, const store::LocalStore& store,
                                    const Uuid& id, std::int64_t now) {
  RecordedTextResults results;
  backend::run_text_delivery_worker(
      backend::TextChange::new_message,
      {store, account.origin, account.access_token, account.device_id, account.state_key, now, id},
      results);
  EXPECT_EQ(results.posted.size(), 1u);
  return results.posted.empty() ? backend::TextDeliveryResult(std::string())
                                : std::move(results.posted.front());
}

TEST(OfflineDeliveryOnTheDevserver, QueuedTextsWaitForTheServerAndGoOutOnce) {
  auto started = test::DevserverProcess::start({.test_hooks = true, .data_dir = std::nullopt});
  ASSERT_TRUE(started) << started.error().to_string();
  test::DevserverProcess& server = **started;
  SeededRandom random(13);
  auto alice = set_up_account(server, "Alice", random);
  ASSERT_TRUE(alice) << alice.error().to_string();
  auto bob = set_up_account(server, "Bob", random);
  ASSERT_TRUE(bob) << bob.error().to_string();
  auto direct = create_chat(server, *alice, {bob->device_id}, false);
  ASSERT_TRUE(direct) << direct.error().to_string();

  ASSERT_TRUE(server.stop());
  const std::vector<std::string> texts = {"один", "два", "три"};
  const std::int64_t queued_at = test::now_ms();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    const Uuid id = event_number(static_cast<int>(i) + 1);
    ASSERT_TRUE(store::enqueue_pending_plaintext(
        alice->store, id, *direct, "text",
        std::span(reinterpret_cast<const std::uint8_t*>(texts[i].data()), texts[i].size()),
        queued_at + static_cast<std::int64_t>(i)));
    const auto result = deliver(*alice, alice->store, id, queued_at + static_cast<std::int64_t>(i));
    EXPECT_EQ(result, backend::TextDeliveryResult(backend::MessageDelivered{false}));
    EXPECT_EQ(backend::text_delivery_status(backend::TextChange::new_message, result),
              "Офлайн · сообщение ждёт сеть");
  }
  // Waiting for the network costs no attempt, and the later texts wait untried behind the first,
  // so that they go out in the order they were written.
  EXPECT_EQ(query(alice->store.path,
                  "SELECT state, attempt_count, last_error FROM pending_plaintext_messages "
                  "ORDER BY created_at_ms"),
            (Rows{{"pending", "0", "offline; waiting for network"},
                  {"pending", "0", "NULL"},
                  {"pending", "0", "NULL"}}));

  // The client restarts: its store is opened anew from the same file.
  auto reopened = store::open_local_store(alice->store.path);
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  ASSERT_TRUE(server.restart());

  // Once the waits are over, one task takes every queued text along.
  const std::int64_t later = queued_at + 10'000;
  EXPECT_EQ(deliver(*alice, *reopened, event_number(3), later),
            backend::TextDeliveryResult(backend::MessageDelivered{true}));
  // A further pass finds nothing to send again.
  EXPECT_EQ(deliver(*alice, *reopened, event_number(3), later + 10'000),
            backend::TextDeliveryResult(backend::MessageDelivered{true}));

  auto stream = device_stream(server, bob->device_id);
  ASSERT_TRUE(stream) << stream.error().to_string();
  ASSERT_EQ(stream->size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    EXPECT_EQ((*stream)[i].client_event_id, event_number(static_cast<int>(i) + 1));
    auto content = open_event(*bob, (*stream)[i]);
    ASSERT_TRUE(content) << content.error().to_string();
    EXPECT_EQ(std::string(content->body.begin(), content->body.end()), texts[i]);
  }
  EXPECT_EQ(query(alice->store.path, "SELECT count(*) FROM pending_plaintext_messages"),
            (Rows{{"0"}}));
  EXPECT_EQ(query(alice->store.path, "SELECT state, count(*) FROM outbox GROUP BY state"),
            (Rows{{"sent", "3"}}));
}

}  // namespace
}  // namespace zb::e2e
