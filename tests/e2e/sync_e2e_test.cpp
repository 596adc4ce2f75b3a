// Two freshly activated accounts, each running the real sync thread against the devserver: the
// start-up creates each device's identity, trust chain and published keys; texts, a reply, an
// edit, a deletion and an attachment reach the other side's store decrypted, each once, the
// receiving loop woken by the push socket long before its 30 s wait ends; and the loop rides
// out a dropped push socket, a stale cursor, an expired access token, damaged sync pages and
// groups whose titles its store refuses.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "backend/delivery/text_delivery.hpp"
#include "e2e/recorded_text_results.hpp"
#include "e2e/sync_e2e_fixture.hpp"
#include "sync/sync_test_support.hpp"
#include "zb/delivery/plaintext_encryption.hpp"
#include "zb/net/runtime.hpp"
#include "zb/store/plaintext_queue.hpp"
#include "zb/store/upload_queue.hpp"
#include "zb/sync/event_ingestion.hpp"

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
    RecordedTextResults results;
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

  // Whether a pass that counted something ended after the first `skip` posts. A text is stored
  // before its pass acknowledges the page; the status comes after, so the pass is over.
  static bool pass_settled(SyncedAccount& account, std::size_t skip) {
    return account.posts().wait_for("result|E2EE sync:", skip, kWokenWithin).has_value();
  }

  void create_direct_chat() {
    auto chat = create_chat(*server_, alice().account(), {bob().account().device_id}, false);
    ASSERT_TRUE(chat) << chat.error().to_string();
    conversation_ = *chat;
  }

  void expect_stream_read_once(SyncedAccount& account) {
    auto stream = device_stream(*server_, account.account().device_id);
    ASSERT_TRUE(stream) << stream.error().to_string();
    // A pass may still be acknowledging its page: let it post, then give a redelivery time
    // to show before the books are closed.
    const std::pair<std::uint64_t, std::uint64_t> all{stream->size(), stream->size()};
    wait_until([&] { return account.posts().received_and_decrypted() == all; }, kWokenWithin);
    std::this_thread::sleep_for(milliseconds(300));
    const auto [received, decrypted_count] = account.posts().received_and_decrypted();
    EXPECT_EQ(received, stream->size()) << "an acknowledged event came again";
    EXPECT_EQ(decrypted_count, stream->size()) << "an event was decrypted twice or not at all";
    // The store also caches the device's own acknowledged events; only the others came in.
    const std::string received_events =
        "FROM cached_events WHERE sender_device_id <> '" +
        account.account().device_id.to_string() + "'";
    EXPECT_EQ(count_rows(account.db(), "SELECT count(*) " + received_events), stream->size());
    EXPECT_EQ(count_rows(account.db(), "SELECT count(*) FROM decrypted_messages WHERE "
                                       "client_event_id IN (SELECT client_event_id " +
                                           received_events + ")"),
              stream->size());
  }

  SystemRandom random_;
  std::unique_ptr<test::DevserverProcess> server_;
  std::vector<std::unique_ptr<SyncedAccount>> accounts_;
  Uuid conversation_;
  sync::testing::LogCapture log_;
};

TEST_F(SyncOnTheDevserver, FreshAccountsExchangeEveryKindOfMessageOnceEachWokenByPush) {
  start_both();
  for (auto* account : {&alice(), &bob()}) {
    const auto lines = account->posts().lines();
    EXPECT_EQ(std::ranges::count(lines, "e2ee_activated"), 1);
    EXPECT_EQ(count_rows(account->db(), "SELECT count(*) FROM crypto_state"), 1u);
    EXPECT_EQ(count_rows(account->db(), "SELECT count(*) FROM local_trust_checkpoint"), 1u);
  }
  create_direct_chat();

  struct Case {
    std::string name;
    bool from_alice;
    backend::TextChange change;
    std::string kind;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"text to Bob", true, backend::TextChange::new_message, "text", "Привет, Bob"},
      {"text to Alice", false, backend::TextChange::new_message, "text", "Привет, Alice"},
      {"reply to Alice", false, backend::TextChange::reply, "reply",
       R"({"reply_to":1,"text":"ответ"})"},
      {"edit to Bob", true, backend::TextChange::edit, "edit", R"({"target":1,"text":"Привет!"})"},
      {"deletion to Alice", false, backend::TextChange::deletion, "delete", R"({"target":2})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncedAccount& sender = c.from_alice ? alice() : bob();
    SyncedAccount& receiver = c.from_alice ? bob() : alice();
    const Uuid id = new_id();
    const std::size_t posts_before = receiver.posts().lines().size();
    queue_text(sender, id, c.kind, c.body, c.change);
    const auto waited = arrival(receiver, id);
    ASSERT_TRUE(waited) << "not woken by the push socket";
    ASSERT_TRUE(pass_settled(receiver, posts_before));
    EXPECT_EQ(decrypted(receiver, id), (Rows{{c.kind, c.body}}));
  }

  // Alice queues a file and a text without a delivery task: her own loop sends both once a
  // push wakes it, here for Bob's next text.
  const Uuid file_id = new_id();
  const Uuid queued_text_id = new_id();
  const auto staged = alice().account().folder->path() / "staged-notes";
  std::ofstream(staged) << "attachment body for Bob";
  ASSERT_TRUE(store::enqueue_pending_upload(alice().account().store, file_id, conversation_,
                                            "attachment", staged, "notes.txt", "text/plain",
                                            std::nullopt, bytes_of("{}"), test::now_ms()));
  queue_text(alice(), queued_text_id, "text", "sent by the loop", std::nullopt);
  const Uuid wake_id = new_id();
  const std::size_t alice_before = alice().posts().lines().size();
  const std::size_t bob_before = bob().posts().lines().size();
  queue_text(bob(), wake_id, "text", "Жду файл", backend::TextChange::new_message);
  ASSERT_TRUE(arrival(alice(), wake_id));
  ASSERT_TRUE(arrival(bob(), queued_text_id));
  ASSERT_TRUE(arrival(bob(), file_id));
  ASSERT_TRUE(pass_settled(alice(), alice_before));
  ASSERT_TRUE(pass_settled(bob(), bob_before));
  EXPECT_EQ(decrypted(bob(), queued_text_id), (Rows{{"text", "sent by the loop"}}));
  const Rows file = decrypted(bob(), file_id);
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0][0], "attachment");
  EXPECT_NE(file[0][1].find("notes.txt"), std::string::npos) << file[0][1];
  EXPECT_FALSE(std::filesystem::exists(staged)) << "the staged file outlived its upload";

  for (auto* account : {&alice(), &bob()}) {
    SCOPED_TRACE(account->account().device_id.to_string());
    expect_stream_read_once(*account);
    EXPECT_EQ(count_rows(account->db(), "SELECT count(*) FROM pending_plaintext_messages"), 0u);
    EXPECT_EQ(count_rows(account->db(), "SELECT count(*) FROM pending_upload_messages"), 0u);
    EXPECT_EQ(count_rows(account->db(), "SELECT count(*) FROM outbox WHERE state <> 'sent'"), 0u);
  }
  EXPECT_TRUE(log_.lines_with("left undecrypted").empty());
}

// The number of times the server's log shows `request`.
std::size_t logged_requests(const test::DevserverProcess& server, std::string_view request) {
  const std::string log = server.log();
  std::size_t count = 0;
  for (auto at = log.find(request); at != std::string::npos; at = log.find(request, at + 1)) {
    ++count;
  }
  return count;
}

constexpr std::string_view kCursorRecovery = "POST /v2/sync/cursor/recover";

// The passes `account` reported as failed among its posts after the first `skip`.
std::size_t failed_passes(SyncedAccount& account, std::size_t skip) {
  const std::string failed = "result|" + std::string(sync::kStatusOutboxOffline);
  const auto lines = account.posts().lines();
  return static_cast<std::size_t>(
      std::count(lines.begin() + static_cast<std::ptrdiff_t>(skip), lines.end(), failed));
}

// Each fault is set up while both loops wait after their first passes; then Alice sends one
// text to Bob, whose loop must get it woken by the push socket, and every entry of Bob's stream
// must end in his store once.
TEST_F(SyncOnTheDevserver, TheLoopRidesOutPushDropsStaleCursorsAndDamagedPages) {
  start_both();
  create_direct_chat();
  const std::string bob_device = bob().account().device_id.to_string();
  struct Case {
    std::string name;
    std::string hook;
    milliseconds settle;  // the time the fault needs to play out before the text is sent
    std::size_t recoveries;
    std::size_t failed_passes;
  };
  const std::vector<Case> cases = {
      // Both open sockets and the next one are closed: each reconnects after 2 s, one twice.
      {"push socket dropped", "/test-hooks/push/close?count=1", milliseconds(4500), 0, 0},
      // Both open sockets and the next four: three rounds of reconnection 2 s apart.
      {"push socket closed repeatedly", "/test-hooks/push/close?count=4", milliseconds(7500), 0, 0},
      {"stale cursor", "/test-hooks/devices/" + bob_device + "/stale-cursor", milliseconds(0), 1, 0},
      // A damaged page costs one failed pass and its 5 s wait before the next pull.
      {"oversized page",
       fmt::format("/test-hooks/next-response?fault=oversized_body&size={}&path=/v2/sync",
                   sync::kSyncPageBodyLimit + 1),
       milliseconds(0), 0, 1},
      {"page cut short", "/test-hooks/next-response?fault=truncated_body&path=/v2/sync",
       milliseconds(0), 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t recoveries_before = logged_requests(*server_, kCursorRecovery);
    const std::size_t posts_before = bob().posts().lines().size();
    auto hooked = test::post(*server_, c.hook, "{}");
    ASSERT_TRUE(hooked) << hooked.error().to_string();
    ASSERT_EQ(hooked->status, 200u) << hooked->body;
    std::this_thread::sleep_for(c.settle);
    const Uuid id = new_id();
    queue_text(alice(), id, "text", c.name, backend::TextChange::new_message);
    ASSERT_TRUE(arrival(bob(), id)) << fmt::format("{}", fmt::join(bob().posts().lines(), "\n"));
    // The next fault waits until this pass has acknowledged its page.
    ASSERT_TRUE(pass_settled(bob(), posts_before));
    EXPECT_EQ(decrypted(bob(), id), (Rows{{"text", c.name}}));
    EXPECT_EQ(logged_requests(*server_, kCursorRecovery) - recoveries_before, c.recoveries);
    EXPECT_EQ(failed_passes(bob(), posts_before), c.failed_passes);
  }
  expect_stream_read_once(bob());
  EXPECT_FALSE(bob().finished());
}

// A page whose body stops halfway holds the pass until the client's 45 s request time-out;
// the pass fails, and the next one, 5 s later, brings the text.
TEST_F(SyncOnTheDevserver, APageThatStallsMidBodyCostsOnePassAndNoEvent) {
  start_both();
  create_direct_chat();
  // The stalled request may begin before the text is queued, so the hold is timed from the hook.
  const auto hooked_at = std::chrono::steady_clock::now();
  auto hooked =
      test::post(*server_, "/test-hooks/next-response?fault=stall_mid_body&path=/v2/sync", "{}");
  ASSERT_TRUE(hooked) << hooked.error().to_string();
  ASSERT_EQ(hooked->status, 200u) << hooked->body;
  const std::size_t posts_before = bob().posts().lines().size();
  const Uuid id = new_id();
  queue_text(alice(), id, "text", "сквозь паузу", backend::TextChange::new_message);
  const auto waited = arrival(bob(), id, milliseconds(70000));
  ASSERT_TRUE(waited) << fmt::format("{}", fmt::join(bob().posts().lines(), "\n"));
  EXPECT_GE(std::chrono::steady_clock::now() - hooked_at, milliseconds(45000))
      << "the stalled page did not hold the pass";
  ASSERT_TRUE(pass_settled(bob(), posts_before));
  EXPECT_EQ(decrypted(bob(), id), (Rows{{"text", "сквозь паузу"}}));
  EXPECT_EQ(failed_passes(bob(), posts_before), 1u);

  // The loop goes on as before: the next text arrives woken by the push socket.
  const Uuid next = new_id();
  const std::size_t posts_next = bob().posts().lines().size();
  queue_text(alice(), next, "text", "дальше", backend::TextChange::new_message);
  ASSERT_TRUE(arrival(bob(), next));
  ASSERT_TRUE(pass_settled(bob(), posts_next));
  expect_stream_read_once(bob());
}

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
  ASSERT_TRUE(wait_until([&] { return knows_conversation(bob().db(), conversation_); },
                         kWokenWithin));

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

// Alice's account, as a hostile one could, puts Bob's device into groups whose titles Bob's
// store cannot keep; the devserver's own endpoint would refuse them too, so a test hook plants
// them. Bob's loop keeps them under their default titles and keeps receiving every
// conversation's texts.
TEST_F(SyncOnTheDevserver, GroupsWithTitlesTheStoreRefusesDoNotStopReceiving) {
  start_both();
  create_direct_chat();
  const Uuid direct = conversation_;
  const auto plant = [&](const std::string& title) {
    const std::string body = fmt::format(
        R"({{"created_by":"{0}","title":"{1}","member_device_ids":["{0}","{2}"]}})",
        alice().account().device_id.to_string(), title, bob().account().device_id.to_string());
    auto reply = test::post(*server_, "/test-hooks/conversations", body);
    EXPECT_TRUE(reply && reply->status == 201) << (reply ? reply->body : reply.error().to_string());
    auto created = wire::read<wire::CreateConversationResponse>(reply ? reply->body : "");
    EXPECT_TRUE(created) << created.error().to_string();
    return created ? created->conversation.id : Uuid{};
  };
  const Uuid too_long = plant(std::string(300, 'x'));
  const Uuid white_space = plant("\u3000");
  const Uuid valid = plant("Друзья");
  for (const Uuid& planted : {too_long, white_space, valid}) {
    ASSERT_TRUE(wait_until([&] { return knows_conversation(alice().db(), planted); }, kWokenWithin));
  }

  struct Case {
    std::string name;
    Uuid conversation;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"valid group", valid, "в группу"},
      {"direct chat", direct, "лично"},
      {"group titled with 300 bytes", too_long, "в длинную"},
      {"group titled with U+3000", white_space, "в пустую"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    conversation_ = c.conversation;
    const Uuid id = new_id();
    const std::size_t posts_before = bob().posts().lines().size();
    queue_text(alice(), id, "text", c.text, backend::TextChange::new_message);
    ASSERT_TRUE(arrival(bob(), id)) << fmt::format("{}", fmt::join(bob().posts().lines(), "\n"));
    ASSERT_TRUE(pass_settled(bob(), posts_before));
    EXPECT_EQ(decrypted(bob(), id), (Rows{{"text", c.text}}));
  }
  EXPECT_EQ(query(bob().db(), "SELECT kind, title FROM local_conversations WHERE conversation_id = '" +
                                  valid.to_string() + "'"),
            (Rows{{"group", "Друзья"}}));
  EXPECT_EQ(query(bob().db(), "SELECT kind, title FROM local_conversations WHERE conversation_id = '" +
                                  too_long.to_string() + "'"),
            (Rows{{"group", "Группа " + too_long.to_string().substr(0, 8)}}));
  EXPECT_FALSE(
      log_.lines_with("conversation " + too_long.to_string() + " keeps its default title").empty());
}

}  // namespace
}  // namespace zb::e2e
