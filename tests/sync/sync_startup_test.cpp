// The sync task's start-up against a loopback server: the stored session and its refresh,
// the identity a freshly activated device creates before the trust set-up, the genesis path
// and its failures, and the thread that runs the task and can be stopped.

#include <gmock/gmock.h>

#include "delivery/delivery_test_support.hpp"
#include "net/scripted_replies.hpp"
#include "sync_test_support.hpp"
#include "support/memory_credential_store.hpp"
#include "zb/sync/sync_startup.hpp"
#include "zb/sync/sync_thread.hpp"

namespace zb::sync::testing {
namespace {

namespace asio = boost::asio;
using delivery::testing::DeliveryTest;
using delivery::testing::ReceivedRequest;
using delivery::testing::Reply;
using delivery::testing::Rows;
using std::chrono::milliseconds;

constexpr std::int64_t kStartupNowMs = 1'700'000'000'000;  // 2023-11-14T22:13:20Z
constexpr std::string_view kRenewed =
    R"({"access_token":"access-2","refresh_token":"refresh-2",)"
    R"("access_expires_at":"2023-11-14T22:28:20Z","refresh_expires_at":"2023-12-14T22:13:20Z"})";

class SyncStartupTest : public DeliveryTest {
 protected:
  void SetUp() override {
    DeliveryTest::SetUp();
    start_case();
  }

  void start_case() {
    open_case_store();
    credentials_ = std::make_unique<test::MemoryCredentialStore>();
    posts_ = std::make_unique<RecordingPosts>();
    http_ = std::make_unique<delivery::testing::LoopbackServer>(
        pki_.loopback(), [this](const ReceivedRequest& request) { return answer(request); });
  }

  Reply answer(const ReceivedRequest& request) {
    if (request.target.starts_with("/v2/sessions/refresh")) return refresh_;
    if (request.method == "PUT" && request.target.starts_with("/v1/devices/")) return keys_;
    if (request.target.starts_with("/v2/account/trust/genesis")) return {500, ""};
    if (request.target.starts_with("/v2/account/trust")) {
      std::this_thread::sleep_for(trust_delay_.load());
      return {404, ""};
    }
    return {404, ""};
  }

  SyncInputs inputs() const {
    return SyncInputs{"token-given", store_, std::make_shared<std::atomic<bool>>(true),
                      delivery::testing::kOwnDevice, pickle_key_};
  }
  SyncServices services() {
    return SyncServices{http_->origin(), *credentials_, clock_,  sleeper_->sleeper(),
                        *posts_,         notifier_,     uploads_, random_};
  }

  void store_session(std::optional<std::string> expires_at) {
    wire::StoredSession session;
    session.access_token = "token-stored";
    session.refresh_token = "refresh-1";
    session.access_expires_at = std::move(expires_at);
    ASSERT_TRUE(net::save_stored_session(*credentials_, session));
  }

  // A checkpoint pinned by an earlier run: the trust set-up has nothing to do.
  void pin_checkpoint() {
    store::testing::execute(
        store_.path, "INSERT INTO local_trust_checkpoint VALUES (1, '" +
                         delivery::testing::kOwnAccount.to_string() +
                         "', 1, zeroblob(32), 0, NULL)");
  }

  // Method and path of every request, without the query.
  std::vector<std::string> requests() const {
    std::vector<std::string> seen;
    for (const auto& request : http_->requests()) {
      seen.push_back(request.method + " " + request.target.substr(0, request.target.find('?')));
    }
    return seen;
  }

  static bool wait_until_finished(const SyncThread& thread) {
    for (int i = 0; i < 1000 && !thread.finished(); ++i) std::this_thread::sleep_for(milliseconds(10));
    return thread.finished();
  }

  Reply refresh_{200, std::string(kRenewed)};
  Reply keys_{204, ""};
  std::atomic<milliseconds> trust_delay_{milliseconds(0)};
  std::unique_ptr<test::MemoryCredentialStore> credentials_;
  std::unique_ptr<RecordingPosts> posts_;
  std::unique_ptr<delivery::testing::LoopbackServer> http_;
  ManualClock clock_{kStartupNowMs};
  std::shared_ptr<RecordingSleeper> sleeper_ = std::make_shared<RecordingSleeper>();
  RecordingNotifier notifier_;
  NoPendingUploads uploads_;
};

TEST_F(SyncStartupTest, StartUpRunsInOrderAndEndsWhereItsStepFails) {
  const std::vector<std::string> trust_then_genesis = {
      "GET /v2/account/trust", "POST /v2/account/trust/genesis", "GET /v2/account/trust"};
  struct Case {
    std::string name;
    std::optional<std::string> session_expires;  // none: no stored session
    bool account;
    Reply refresh;
    std::vector<std::string> requests;
    std::string post_prefix;
    std::string bearer;
  };
  std::vector<std::string> refreshed_first = {"POST /v2/sessions/refresh"};
  refreshed_first.insert(refreshed_first.end(), trust_then_genesis.begin(), trust_then_genesis.end());
  const std::vector<Case> cases = {
      {"fresh device, no chain, genesis refused", std::nullopt, true, {}, trust_then_genesis,
       "trust_unavailable", "Bearer token-given"},
      {"no local account: no genesis", std::nullopt, false, {}, {"GET /v2/account/trust"},
       "trust_unavailable", "Bearer token-given"},
      {"stored session due in 20 s", "2023-11-14T22:13:40Z", true,
       {200, std::string(kRenewed)}, refreshed_first, "trust_unavailable", "Bearer access-2"},
      {"stored session due in 40 s", "2023-11-14T22:14:00Z", true, {}, trust_then_genesis,
       "trust_unavailable", "Bearer token-stored"},
      {"refresh refused", "2023-11-14T22:13:40Z", true, {401, ""},
       {"POST /v2/sessions/refresh"}, "offline|Session", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_case();
    if (c.session_expires) store_session(c.session_expires);
    if (c.account) save_own_account();
    refresh_ = c.refresh;
    const Status ran = delivery::testing::run([&]() -> asio::awaitable<Status> {
      const SyncServices all = services();
      co_await run_sync_loop(inputs(), all);
      co_return Status{};
    }());
    ASSERT_TRUE(ran);
    EXPECT_EQ(requests(), c.requests);
    const auto posts = posts_->posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_THAT(posts.front(), ::testing::StartsWith(c.post_prefix));
    if (!c.bearer.empty()) {
      EXPECT_EQ(http_->requests().back().headers.at("authorization"), c.bearer);
      // The identity exists before the trust set-up, also where no genesis needed it.
      EXPECT_EQ(rows("SELECT count(*) FROM crypto_state"), (Rows{{"1"}}));
    }
    for (const auto& request : http_->requests()) {
      if (request.target.starts_with("/v2/account/trust/genesis")) {
        EXPECT_THAT(request.body, ::testing::HasSubstr(R"("platform":"linux")"));
      }
    }
  }
}

// Past the trust set-up: the push listener runs while the keys are published and ends with
// the task; the passes follow "E2EE активировано"; a client that cannot be built is reported.
TEST_F(SyncStartupTest, PastTheTrustSetUpKeysArePublishedThenThePassesRun) {
  struct Case {
    std::string name;
    std::string token;
    Reply keys;
    std::vector<std::string> posts;  // prefixes, in order
    bool key_request;
  };
  const std::vector<Case> cases = {
      {"keys published", "token-given", {204, ""},
       {"e2ee_activated", "result|", "result|"}, true},
      {"publishing refused", "token-given", {500, ""}, {"e2ee_init_failed"}, true},
      {"blank token: no client", " \t", {204, ""}, {"e2ee_init_failed"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_case();
    save_own_account();
    pin_checkpoint();
    keys_ = c.keys;
    SyncInputs given = inputs();
    given.access_token = c.token;
    {
      SyncThread thread(std::move(given), services());
      ASSERT_TRUE(wait_until_finished(thread)) << ::testing::PrintToString(posts_->posts());
      // The run time is gone with the task: the push listener makes no further attempt.
      const std::size_t seen = http_->requests().size();
      std::this_thread::sleep_for(milliseconds(100));
      EXPECT_EQ(http_->requests().size(), seen);
    }
    const auto posts = posts_->posts();
    ASSERT_EQ(posts.size(), c.posts.size()) << ::testing::PrintToString(posts);
    for (std::size_t i = 0; i < posts.size(); ++i) {
      EXPECT_THAT(posts[i], ::testing::StartsWith(c.posts[i]));
    }
    const auto seen = requests();
    EXPECT_EQ(std::ranges::count(seen, "GET /v2/account/trust"), 0) << "the checkpoint is pinned";
    const auto keys = std::ranges::find_if(
        seen, [](const std::string& line) { return line.starts_with("PUT /v1/devices/"); });
    EXPECT_EQ(keys != seen.end(), c.key_request);
    if (c.posts.front() == "e2ee_activated") {
      // The listener runs beside the passes, trying to connect again and again.
      EXPECT_GE(std::ranges::count(seen, "GET /v2/ws"), 1);
    }
    if (c.key_request) {
      EXPECT_EQ(http_->requests()[keys - seen.begin()].headers.at("authorization"),
                "Bearer " + c.token);
    } else {
      EXPECT_TRUE(seen.empty()) << ::testing::PrintToString(seen);
    }
  }
}

TEST_F(SyncStartupTest, TheThreadEndsAfterItsLastPostOrWhenStopped) {
  save_own_account();
  {
    SyncThread thread(inputs(), services());
    ASSERT_TRUE(posts_->wait_for_posts(1, milliseconds(10000)));
    for (int i = 0; i < 100 && !thread.finished(); ++i) std::this_thread::sleep_for(milliseconds(10));
    EXPECT_TRUE(thread.finished());
    EXPECT_EQ(posts_->posts(), std::vector<std::string>{"trust_unavailable"});
  }

  start_case();
  save_own_account();
  trust_delay_ = milliseconds(1500);
  SyncThread thread(inputs(), services());
  std::this_thread::sleep_for(milliseconds(300));
  const auto stopping = std::chrono::steady_clock::now();
  thread.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, milliseconds(1000))
      << "a stop does not wait for the request in flight";
  EXPECT_FALSE(thread.finished());
  EXPECT_TRUE(posts_->posts().empty());
}

// A session that a refresh has just returned is not due again, even when its expiry says so:
// a server that issues tokens 10 s from expiry, or a client clock 60 s ahead of the server's,
// gives one refresh, not one per sync thread. Once the freshness has passed it is due again.
TEST_F(SyncStartupTest, ASessionFreshFromARefreshIsNotRefreshedAgain) {
  struct Case {
    std::string name;
    std::int64_t clock_ms;
    std::string issued_expiry;  // in server time: kStartupNowMs + 10 s, and kStartupNowMs + 45 s
  };
  const std::vector<Case> cases = {
      {"token issued 10 s from expiry", kStartupNowMs, "2023-11-14T22:13:30Z"},
      {"client clock 60 s ahead", kStartupNowMs + 60'000, "2023-11-14T22:14:05Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_case();
    save_own_account();
    pin_checkpoint();
    store_session("2023-11-14T22:13:40Z");
    clock_.set(c.clock_ms);
    refresh_ = {200, R"({"access_token":"access-short","refresh_token":"refresh-short",)"
                     R"("access_expires_at":")" + c.issued_expiry +
                         R"(","refresh_expires_at":"2023-12-14T22:13:20Z"})"};
    const auto refreshes = [&] {
      return std::ranges::count(requests(), std::string("POST /v2/sessions/refresh"));
    };
    // Sync threads one after another, as the interface starts them; each ends at its second
    // end-of-pass post.
    const auto run_thread = [&] {
      posts_ = std::make_unique<RecordingPosts>();
      ASSERT_TRUE(delivery::testing::run([&]() -> asio::awaitable<Status> {
        const SyncServices all = services();
        co_await run_sync_loop(inputs(), all);
        co_return Status{};
      }()));
      const auto posts = posts_->posts();
      ASSERT_EQ(posts.size(), 3u) << ::testing::PrintToString(posts);
      EXPECT_EQ(posts.front(), "e2ee_activated");
      EXPECT_EQ(http_->requests().back().headers.at("authorization"), "Bearer access-short");
    };
    run_thread();
    run_thread();
    EXPECT_EQ(refreshes(), 1);

    clock_.advance(kRefreshMarginMs);
    run_thread();
    EXPECT_EQ(refreshes(), 2) << "past its freshness the session is due again";
  }
}

// A server that accepts and never answers: the trust set-up's requests time out, the thread
// reports the set-up as unavailable and ends; with the real time-outs it can still be stopped
// while it waits.
TEST_F(SyncStartupTest, ASilentServerEndsTheTrustSetUpOrIsStopped) {
  save_own_account();
  test::ScriptedServer silent({pki_.loopback(), "", true});
  SyncServices quick = services();
  quick.origin = test::origin_of(silent);
  quick.multi_device_http = {milliseconds(200), milliseconds(400)};
  {
    const auto started = std::chrono::steady_clock::now();
    SyncThread thread(inputs(), quick);
    ASSERT_TRUE(wait_until_finished(thread));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(posts_->posts(), std::vector<std::string>{"trust_unavailable"});
    EXPECT_EQ(silent.requests().size(), 3u) << "trust, genesis, trust again";
  }

  start_case();
  save_own_account();
  test::ScriptedServer patient_server({pki_.loopback(), "", true});
  SyncServices patient = services();
  patient.origin = test::origin_of(patient_server);
  SyncThread thread(inputs(), patient);
  for (int i = 0; i < 500 && patient_server.requests().empty(); ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_EQ(patient_server.requests().size(), 1u);
  const auto stopping = std::chrono::steady_clock::now();
  thread.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, milliseconds(1000));
  EXPECT_FALSE(thread.finished());
  EXPECT_TRUE(posts_->posts().empty());
}

}  // namespace
}  // namespace zb::sync::testing
