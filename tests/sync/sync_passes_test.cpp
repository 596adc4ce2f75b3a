// The pass loop against a loopback server: the status row and the wait that each kind of
// pass ends with, the refreshes that end the thread, and the wake-up that cuts a wait short.

#include <gmock/gmock.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "delivery/delivery_test_support.hpp"
#include "sync_test_support.hpp"
#include "support/memory_credential_store.hpp"
#include "zb/sync/sync_passes.hpp"

namespace zb::sync::testing {
namespace {

namespace asio = boost::asio;
using delivery::testing::DeliveryTest;
using delivery::testing::ReceivedRequest;
using delivery::testing::Reply;
using std::chrono::milliseconds;

// 2023-11-14T22:13:20Z
constexpr std::int64_t kNowMs = 1'700'000'000'000;

// Makes the preparing step of a pass fail, which the loop must report as offline with the messages
// kept in the queue.
class FailingUploads final : public UploadPass {
 public:
  asio::awaitable<Result<std::uint64_t>> process(const net::ApiClient&, std::int64_t,
                                                 std::uint32_t) override {
    co_return fail("upload queue unavailable");
  }
};

// The two pages differ only in has_more, so a changed outcome between them comes from that flag
// alone.
constexpr std::string_view kEmptyPage = R"({"events":[],"next_cursor":"c1","has_more":false})";
constexpr std::string_view kMorePage = R"({"events":[],"next_cursor":"c1","has_more":true})";
// The roster here repeats the one in kOutboxPayload: same account, sequence 3, same head hash and
// epoch 1. Change both together.
constexpr std::string_view kSendAcknowledgement =
    R"({"server_sequence":7,"event_order":3,"duplicate":false,"rosters":[{"account_id":)"
    R"("a0000000-0000-4000-8000-000000000002","sequence":3,"head_hash":"HEAD","revocation_epoch":1}]})";
constexpr std::string_view kOutboxPayload =
    R"({"rosters":[{"account_id":"a0000000-0000-4000-8000-000000000002","sequence":3,)"
    R"("head_hash":"HEAD","revocation_epoch":1}],"envelopes":[{"recipient_device_id":)"
    R"("d0000000-0000-4000-8000-000000000002","ciphertext":"Q0lQSEVS"}]})";
// Relative to kNowMs the new access token lasts 15 minutes, from 22:13:20 to 22:28:20, and the
// refresh token 30 days.
constexpr std::string_view kRefreshed =
    R"({"access_token":"access-2","refresh_token":"refresh-2",)"
    R"("access_expires_at":"2023-11-14T22:28:20Z","refresh_expires_at":"2023-12-14T22:13:20Z"})";

// The replies a case can vary. The defaults all succeed, so a case overrides just the route it is
// about.
struct Server {
  Reply events{200, std::string(kSendAcknowledgement)};
  Reply sync{200, std::string(kEmptyPage)};
  Reply refresh{200, std::string(kRefreshed)};
};

class SyncPassesTest : public DeliveryTest {
 protected:
  void SetUp() override {
    DeliveryTest::SetUp();
    start_case();
  }

  // A store of its own with this device's identity and account, and a server that has seen
  // no request yet.
  void start_case() {
    open_case_store();
    create_own_identity();
    save_own_account();
    // A new server for each case also means an empty request log, which the counts and the "first
    // request" checks rely on.
    http_ = std::make_unique<delivery::testing::LoopbackServer>(
        pki_.loopback(), [this](const ReceivedRequest& request) { return answer(request); });
  }

  // Queues one message as pending. Its next attempt time of 0 lies before kNowMs, so the first
  // pass can send it without waiting for a retry time.
  void queue_outbox_row() {
    delivery::testing::execute(
        store_.path,
        fmt::format("INSERT INTO outbox(client_event_id, conversation_id, event_kind,"
                    " ciphertext, state, next_attempt_at_ms, created_at_ms)"
                    " VALUES ('{}', '{}', 'm.olm.v2.outbox', CAST('{}' AS BLOB), 'pending', 0, 0)",
                    delivery::testing::event_id(1).to_string(),
                    delivery::testing::conversation_id(1).to_string(), kOutboxPayload));
    // The sender's own copy, kept when the message was queued.
    delivery::testing::execute(
        store_.path,
        fmt::format("INSERT INTO decrypted_messages(client_event_id, content_kind, plaintext)"
                    " VALUES ('{}', 'text', CAST('hi' AS BLOB))",
                    delivery::testing::event_id(1).to_string()));
  }

  Reply answer(const ReceivedRequest& request) {
    const std::lock_guard lock(server_mutex_);
    if (request.target.starts_with("/v2/events")) return server_.events;
    if (request.target.starts_with("/v2/conversations")) return {200, R"({"conversations":[]})"};
    // Must be tested before "/v2/sync", which is a prefix of this path too; otherwise an
    // acknowledgement would be answered with a page of events.
    if (request.target.starts_with("/v2/sync/ack")) return {200, "{}"};
    if (request.target.starts_with("/v2/sync")) return server_.sync;
    if (request.target.starts_with("/v2/sessions/refresh")) return server_.refresh;
    return {404, ""};
  }

  // Runs passes until the end-of-pass post fails after `passes` accepted ones, or a refresh
  // ends the loop.
  void run_passes(wire::StoredSession session, int passes, UploadPass& uploads) {
    // The session is stored as well as handed over in the state below. A failed ASSERT leaves only
    // this helper, not the test that called it.
    ASSERT_TRUE(net::save_stored_session(credentials_, session));
    const std::string origin = http_->origin();
    const Status ran = delivery::testing::run([&]() -> asio::awaitable<Status> {
      // Built before the state: g++ 12 mishandles a co_await inside an aggregate's braces.
      const auto executor = co_await asio::this_coro::executor;
      auto wakeup = std::make_shared<SyncWakeup>(executor);
      PassState state{session, quick_client(origin), api_client(origin), std::move(wakeup),
                      visible_};
      // Kept in the fixture so that the test can read the posts after the loop has returned. Each
      // run replaces the earlier recorder.
      posts_ = std::make_unique<RecordingPosts>(passes);
      const SyncServices services{origin,   credentials_, clock_,  sleeper_->sleeper(),
                                  *posts_,  notifier_,    uploads, random_};
      // Returns normally both when a post is refused and when a refresh ends the loop, so the
      // posts, not the status, tell the two apart.
      co_await run_sync_passes(std::move(state), services);
      co_return Status{};
    }());
    ASSERT_TRUE(ran) << ran.error().to_string();
  }

  // Matches by prefix, so the caller's punctuation matters: "/v2/sync?" counts page requests and
  // leaves out "/v2/sync/ack".
  int requests_to(std::string_view prefix) const {
    int count = 0;
    for (const auto& request : http_->requests()) count += request.target.starts_with(prefix);
    return count;
  }

  // Takes the same lock as answer(), so a request sees either the old set of replies or the new
  // one, never a mixture.
  void serve(Server server) {
    const std::lock_guard lock(server_mutex_);
    server_ = std::move(server);
  }

  std::mutex server_mutex_;
  Server server_;
  // Declared after the mutex and the replies its callback uses, so it is destroyed before them.
  std::unique_ptr<delivery::testing::LoopbackServer> http_;
  test::MemoryCredentialStore credentials_;
  ManualClock clock_{kNowMs};
  std::shared_ptr<RecordingSleeper> sleeper_ = std::make_shared<RecordingSleeper>();
  // Null until run_passes() creates it.
  std::unique_ptr<RecordingPosts> posts_;
  RecordingNotifier notifier_;
  std::shared_ptr<std::atomic<bool>> visible_ = std::make_shared<std::atomic<bool>>(true);
};

// Without an expiry the access token is never due at a pass start, so a refresh can then come only
// from a 401. An empty refresh token stands for a session that has none.
wire::StoredSession session_expiring(std::optional<std::string> at, std::string refresh = "") {
  wire::StoredSession session;
  session.access_token = "token-1";
  session.refresh_token = std::move(refresh);
  session.access_expires_at = std::move(at);
  return session;
}

TEST_F(SyncPassesTest, EachPassEndsWithItsStatusRowAndWait) {
  struct Case {
    std::string name;
    Server server;
    bool queued_send;
    bool uploads_fail;
    std::string refresh_token;
    std::vector<std::string> posts;
    // Empty for a case in which a refresh ends the loop: there is then one post and no wait.
    std::vector<milliseconds> waits;
  };
  const Server normal;
  Server more = normal;
  more.sync = {200, std::string(kMorePage)};
  Server sync_down = normal;
  sync_down.sync = {503, ""};
  Server revoked = normal;
  revoked.events = {401, ""};
  // The expected waits: 30 s after an online pass with nothing left, 25 ms when more pages wait, 5
  // s after a failed step, and 2 s when a 401 leaves a send pending.
  const std::vector<Case> cases = {
      {"nothing to do", normal, false, false, "",
       {"result|E2EE-синхронизация активна|online"}, {milliseconds(30000)}},
      {"more pages wait", more, false, false, "",
       {"result|Подгружаем оставшиеся сообщения…|online"}, {milliseconds(25)}},
      {"receive fails", sync_down, false, false, "",
       {"result|Офлайн · ciphertext остаётся в outbox|offline"}, {milliseconds(5000)}},
      {"preparing fails", normal, false, true, "",
       {"result|Офлайн · сообщения безопасно сохранены в очереди|offline"},
       {milliseconds(5000)}},
      {"a send goes out", normal, true, false, "",
       {"result|E2EE sync: подготовлено 0, отправлено 1, получено 0, расшифровано 0|online"},
       {milliseconds(30000)}},
      {"401 without a refresh token, send still pending", revoked, true, false, "",
       {"result|Сессия отозвана|offline"}, {milliseconds(2000)}},
      {"401 with a refresh token", revoked, true, false, "refresh-1", {"followup|access-2"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each case its own store, so an outbox row queued for one case cannot be sent in the
    // next.
    start_case();
    serve(c.server);
    if (c.queued_send) queue_outbox_row();
    FailingUploads failing;
    NoPendingUploads none;
    sleeper_ = std::make_shared<RecordingSleeper>();
    // With one accepted post the loop runs a second pass, whose post is recorded but refused. The
    // cast gives both branches a common type, since the two upload classes are not related to each
    // other except through their base.
    run_passes(session_expiring(std::nullopt, c.refresh_token), 1,
               c.uploads_fail ? static_cast<UploadPass&>(failing) : none);
    // The one accepted post is followed by its wait, then the next pass's post fails.
    std::vector<std::string> posts = posts_->posts();
    if (c.waits.empty()) {
      EXPECT_EQ(posts, c.posts);
    } else {
      // Only the first post is compared, because the second pass may start from a changed state,
      // for example with the queued send already gone.
      ASSERT_EQ(posts.size(), 2u);
      EXPECT_EQ(posts.front(), c.posts.front());
    }
    EXPECT_EQ(sleeper_->sleeps(), c.waits);
  }
}

TEST_F(SyncPassesTest, FourPagesThatAllSayMoreEndThePassAndTheNextFollows) {
  Server more;
  // Every page claims that more follow, so only the loop's own limit on pages can end a pass.
  more.sync = {200, std::string(kMorePage)};
  serve(more);
  NoPendingUploads none;
  run_passes(session_expiring(std::nullopt), 1, none);
  EXPECT_EQ(requests_to("/v2/sync?"), 8) << "two passes of four pages each";
  // One acknowledgement for each pass, not for each page: 2 for the 8 pages.
  EXPECT_EQ(requests_to("/v2/sync/ack"), 2);
}

TEST_F(SyncPassesTest, AnAccessTokenDueAtAPassStartIsRefreshedBeforeAnyRequest) {
  struct Case {
    std::string name;
    std::string expires_at;
    Reply refresh;
    std::string first_post_prefix;
  };
  // The clock stands at 22:13:20 and the margin is 30 s, so 22:13:40 falls inside it and 22:14:00
  // outside.
  const std::vector<Case> cases = {
      {"due in 20 seconds", "2023-11-14T22:13:40Z", {200, std::string(kRefreshed)},
       "followup|access-2"},
      {"due and the server refuses", "2023-11-14T22:13:40Z", {401, ""}, "offline|Session"},
      {"due in 40 seconds", "2023-11-14T22:14:00Z", {200, std::string(kRefreshed)},
       "result|E2EE-синхронизация активна|online"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_case();
    Server refreshing;
    refreshing.refresh = c.refresh;
    serve(refreshing);
    NoPendingUploads none;
    // Zero accepted posts stops the loop at its very first post, so each case shows exactly one,
    // whatever its kind.
    run_passes(session_expiring(c.expires_at, "refresh-1"), 0, none);
    const auto posts = posts_->posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_THAT(posts.front(), ::testing::StartsWith(c.first_post_prefix));
    const auto requests = http_->requests();
    ASSERT_FALSE(requests.empty());
    const bool refreshed_first = requests.front().target == "/v2/sessions/refresh";
    // rfind with position 0 tests for a prefix: "result|…" gives 0, so no refresh is expected,
    // while "followup|…" and "offline|…" give npos, so one is.
    EXPECT_EQ(refreshed_first, c.first_post_prefix.rfind("result", 0) != 0);
    if (refreshed_first) {
      EXPECT_EQ(requests.size(), 1u) << "nothing else after a refresh";
    }
  }
}

TEST(AccessTokenDue, OnlyAParsedInstantWithinThirtySecondsIsDue) {
  struct Case {
    std::optional<std::string> expires_at;
    std::int64_t now_ms;
    bool due;
  };
  // An expiry that cannot be parsed counts as not due. In the last row the clock is the largest
  // 64-bit value, where adding the 30 s margin would overflow; the token must still come out as
  // due.
  const std::vector<Case> cases = {
      {std::nullopt, kNowMs, false},
      {"2023-11-14T22:13:50Z", kNowMs, true},   // exactly 30 s
      {"2023-11-14T22:13:51Z", kNowMs, false},  // 31 s
      {"2023-11-14T22:00:00Z", kNowMs, true},   // already past
      {"not a time", kNowMs, false},
      {"1970-01-01T00:00:30Z", 0, true},  // a clock before 1970 counts as 0
      {"1970-01-01T00:00:31Z", 0, false},
      {"9999-12-31T23:59:59Z", std::numeric_limits<std::int64_t>::max(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expires_at.value_or("none"));
    // These sessions carry no refresh token, so the answer depends on the expiry and the clock
    // alone.
    EXPECT_EQ(access_token_due(session_expiring(c.expires_at), c.now_ms), c.due);
  }
}

TEST(SyncWakeupTest, SignalsDuringAPassEndOnlyTheNextWait) {
  struct Case {
    std::string name;
    int signals_before;
    std::vector<WaitEnd> ends;
  };
  // Signals do not add up: three sent before the first wait end that wait only, and the second
  // runs to its timer. The length of `ends` is also the number of waits made.
  const std::vector<Case> cases = {
      {"none", 0, {WaitEnd::timer}},
      {"one", 1, {WaitEnd::wakeup, WaitEnd::timer}},
      {"three", 3, {WaitEnd::wakeup, WaitEnd::timer}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSleeper recorder;
    const Sleeper sleeper = recorder.sleeper();
    const auto ends = delivery::testing::run([&]() -> asio::awaitable<Result<std::vector<WaitEnd>>> {
      const auto executor = co_await asio::this_coro::executor;
      SyncWakeup wakeup(executor);
      // Sent while nobody is waiting, so the wake-up has to remember them until the next
      // wait_for().
      for (int i = 0; i < c.signals_before; ++i) wakeup.signal();
      std::vector<WaitEnd> seen;
      for (std::size_t i = 0; i < c.ends.size(); ++i) {
        seen.push_back(co_await wakeup.wait_for(sleeper, milliseconds(30000)));
      }
      co_return seen;
    }());
    ASSERT_TRUE(ends);
    EXPECT_EQ(*ends, c.ends);
  }
}

TEST(SyncWakeupTest, ASignalFromAnotherThreadEndsAWaitInProgress) {
  // A real sleeper: the wait would last 30 s without the wake-up.
  const Sleeper sleeper = steady_sleep;
  const auto started = std::chrono::steady_clock::now();
  const auto end = delivery::testing::run([&]() -> asio::awaitable<Result<WaitEnd>> {
    const auto executor = co_await asio::this_coro::executor;
    SyncWakeup wakeup(executor);
    std::thread signaller([&] {
      // Gives the wait below time to begin, so that the signal meets a wait in progress rather
      // than being remembered for a later one.
      std::this_thread::sleep_for(milliseconds(50));
      wakeup.signal();
    });
    const WaitEnd ended = co_await wakeup.wait_for(sleeper, milliseconds(30000));
    // The wait can end before signal() has returned on the other thread. Joining here keeps
    // `wakeup` alive until it has, and a std::thread destroyed while joinable would terminate the
    // process.
    signaller.join();
    co_return ended;
  }());
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, WaitEnd::wakeup);
  // Far below the 30 s timer, yet wide enough for a slow machine to deliver a signal sent after 50
  // ms.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

}  // namespace
}  // namespace zb::sync::testing
