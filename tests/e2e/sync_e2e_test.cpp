// Two freshly activated accounts, each running the real sync thread against the devserver: the
// start-up creates each device's identity, trust chain and published keys; texts, a reply, an
// edit, a deletion and an attachment reach the other side's store decrypted, each once, the
// receiving loop woken by the push socket long before its 30 s wait ends; and the loop rides
// out a dropped push socket, a stale cursor, an expired access token and damaged sync pages.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "backend/text_delivery.hpp"
#include "e2e/sync_e2e_fixture.hpp"
#include "sync/sync_test_support.hpp"
#include "zb/delivery/plaintext_encryption.hpp"
#include "zb/net/runtime.hpp"
#include "zb/store/plaintext_queue.hpp"
#include "zb/sync/event_ingestion.hpp"
#include "zb/store/upload_queue.hpp"

namespace zb::e2e {
namespace {

using store::testing::query;
using store::testing::Rows;

// Well inside the loop's 30 s wait after a good pass: only a push wake-up arrives this soon.
constexpr milliseconds kWokenWithin{8000};
constexpr milliseconds kStartUpWithin{15000};

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class RecordedResults : public backend::TextDeliveryResults {
 public:
  void post(backend::TextChange, const Uuid&, backend::TextDeliveryResult result) override {
    posted.push_back(std::move(result));
  }
  std::vector<backend::TextDeliveryResult> posted;
};

class SyncOnTheDevserver : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = test::DevserverProcess::start({.test_hooks = true, .data_dir = std::nullopt});
    ASSERT_TRUE(started) << started.error().to_string();
    server_ = std::move(*started);
    for (const char* name : {"Alice", "Bob"}) {
      auto activated = activate_account(*server_, name, random_);
      ASSERT_TRUE(activated) << activated.error().to_string();
      accounts_.push_back(std::make_unique<SyncedAccount>(std::move(*activated)));
    }
  }

  SyncedAccount& alice() { return *accounts_[0]; }
  SyncedAccount& bob() { return *accounts_[1]; }

  // Starts both threads and waits for each start-up to end in a first pass.
  void start_both() {
    for (auto& account : accounts_) {
      account->start(account->account().access_token);
      ASSERT_TRUE(account->posts().wait_for("result|", 0, kStartUpWithin))
          << fmt::format("{}", fmt::join(account->posts().lines(), "\n"));
    }
  }

  // Queues a text change, as the interface does, and optionally runs its delivery task.
  void queue_text(SyncedAccount& sender, const Uuid& id, std::string_view kind,
                  std::string_view body, std::optional<backend::TextChange> deliver) {
    const E2eAccount& account = sender.account();
    const std::int64_t now = test::now_ms();
    ASSERT_TRUE(store::enqueue_pending_plaintext(account.store, id, conversation_, kind,
                                                 bytes_of(body), now));
    if (!deliver) return;
    RecordedResults results;
    backend::run_text_delivery_worker(*deliver,
                                      {account.store, account.origin, account.access_token,
                                       account.device_id, account.state_key, now, id},
                                      results);
    ASSERT_EQ(results.posted.size(), 1u);
    EXPECT_EQ(results.posted[0], backend::TextDeliveryResult(backend::MessageDelivered{true}));
  }

  static Rows decrypted(const SyncedAccount& account, const Uuid& id) {
    return query(account.db(),
                 "SELECT content_kind, CAST(plaintext AS TEXT) FROM decrypted_messages WHERE "
                 "client_event_id = '" + id.to_string() + "'");
  }
  // How long until `receiver` holds `id` decrypted, or none.
  static std::optional<milliseconds> arrival(const SyncedAccount& receiver, const Uuid& id,
                                             milliseconds timeout = kWokenWithin) {
    return wait_until([&] { return !decrypted(receiver, id).empty(); }, timeout);
  }

  Uuid new_id() { return Uuid::random(random_); }

  void create_direct_chat() {
    auto chat = create_chat(*server_, alice().account(), {bob().account().device_id}, false);
    ASSERT_TRUE(chat) << chat.error().to_string();
    conversation_ = *chat;
  }

  void expect_stream_read_once(SyncedAccount& account) {
    auto stream = device_stream(*server_, account.account().device_id);
    ASSERT_TRUE(stream) << stream.error().to_string();
    const auto [received, decrypted_count] = account.posts().received_and_decrypted();
    EXPECT_EQ(received, stream->size()) << "an acknowledged event came again";
    EXPECT_EQ(decrypted_count, stream->size()) << "an event was decrypted twice or not at all";
    EXPECT_EQ(count_rows(account.db(), "SELECT count(*) FROM decrypted_messages"),
              stream->size());
  }

  SystemRandom random_;
  std::unique_ptr<test::DevserverProcess> server_;
  std::vector<std::unique_ptr<SyncedAccount>> accounts_;
  Uuid conversation_;
  sync::testing::LogCapture log_;
};

// A refreshable session whose access token the server has expired: the outbox send meets a
// 401, the thread refreshes, posts the follow-up with the new token and ends; the interface
// starts a new thread, whose passes send the waiting row with the new token.
TEST_F(SyncOnTheDevserver, AnExpiredAccessTokenIsRefreshedAndSyncStartsAgain) {
  auto minted = test::mint_session(
      *server_, fmt::format("?account_id={}&device_id={}", bob().account().account_id.to_string(),
                            bob().account().device_id.to_string()));
  ASSERT_TRUE(minted) << minted.error().to_string();
  wire::StoredSession session;
  session.access_token = minted->access_token;
  session.refresh_token = minted->refresh_token;
  session.access_expires_at = minted->access_expires_at;
  session.refresh_expires_at = minted->refresh_expires_at;
  ASSERT_TRUE(net::save_stored_session(*bob().account().credentials, session));
  bob().account().access_token = minted->access_token;
  start_both();
  create_direct_chat();

  // Bob's text is encrypted into his outbox but not sent, so that the send is the pass's
  // first request to meet the expired token.
  const Uuid waiting = new_id();
  queue_text(bob(), waiting, "text", "после обновления", std::nullopt);
  net::WorkerRuntime runtime;
  auto promoted = runtime.run(delivery::encrypt_pending_plaintext(
      bob().account().api_client(), test::now_ms(), sync::kPlaintextClaimLimit));
  ASSERT_TRUE(promoted) << promoted.error().to_string();
  ASSERT_EQ(*promoted, 1u);
  auto expired = test::post(*server_, "/test-hooks/sessions/expire",
                            fmt::format(R"({{"token":"{}"}})", minted->access_token));
  ASSERT_TRUE(expired) << expired.error().to_string();
  ASSERT_EQ(expired->status, 200u) << expired->body;

  // Alice's text wakes Bob's loop; its send fails with 401 and the thread ends after the
  // follow-up post.
  const std::size_t seen = bob().posts().lines().size();
  const Uuid wake = new_id();
  queue_text(alice(), wake, "text", "проснись", backend::TextChange::new_message);
  const auto followup = bob().posts().wait_for("followup|", seen, kWokenWithin);
  ASSERT_TRUE(followup) << fmt::format("{}", fmt::join(bob().posts().lines(), "\n"));
  const std::string new_token = followup->substr(std::string_view("followup|").size());
  EXPECT_NE(new_token, minted->access_token);
  ASSERT_TRUE(wait_until([&] { return bob().finished(); }, milliseconds(2000)));
  const auto stored = net::load_stored_session(*bob().account().credentials);
  ASSERT_TRUE(stored) << stored.error().to_string();
  EXPECT_EQ(stored->access_token, new_token);
  EXPECT_EQ(bob().posts().lines().back(), *followup) << "nothing after the follow-up";

  bob().start(new_token);
  ASSERT_TRUE(arrival(alice(), waiting, kStartUpWithin));
  EXPECT_EQ(decrypted(alice(), waiting), (Rows{{"text", "после обновления"}}));
  ASSERT_TRUE(arrival(bob(), wake, kStartUpWithin));
  EXPECT_EQ(count_rows(bob().db(), "SELECT count(*) FROM outbox WHERE state <> 'sent'"), 0u);
}

}  // namespace
}  // namespace zb::e2e
