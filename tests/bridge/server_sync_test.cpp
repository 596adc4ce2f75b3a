// ChatBackend against the devserver: the server check, the one sync thread and its reports,
// the preconditions of starting it, and its end when the loop fails or cannot start or the
// backend goes.

#include <gtest/gtest.h>

#include <QtCore/QString>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/account/local_account_writer.hpp"
#include "backend/delivery/text_delivery.hpp"
#include "backend/logs/backend_log.hpp"
#include "backend/runtime/data_folder.hpp"
#include "backend/runtime/worker_task.hpp"
#include "bridge/bridge_test_support.hpp"
#include "bridge/chat_backend.hpp"
#include "bridge/chat_backend_state.hpp"
#include "devserver/devserver_api.hpp"
#include "e2e/e2e_accounts.hpp"
#include "support/devserver_process.hpp"
#include "support/temp_dir.hpp"
#include "zb/base/clock.hpp"
#include "zb/net/activation.hpp"
#include "zb/net/credential_store.hpp"
#include "zb/net/runtime.hpp"
#include "zb/store/local_account.hpp"
#include "zb/store/message_pages.hpp"
#include "zb/store/plaintext_queue.hpp"

namespace zb::bridge {
namespace {

using test::q;

// Each test gets its own data folder, reached through LOCALAPPDATA, its own credential store in
// memory and an environment that points at the devserver. A test that needs another clock, task or
// notifier changes `environment_` and installs it again before it constructs its ChatBackend. Call
// activate() before that construction too, because the backend takes up the restored session when
// it is built.
class ServerSyncTest : public test::DevserverSuite {
 protected:
  void SetUp() override {
    environment_ = test::test_environment(credentials_);
    environment_.server_origin = server_->origin();
    install_backend_environment(environment_);
  }

  // Activates the profile in the data folder with a fresh invitation, as the program would.
  void activate(std::string name = "Алиса") {
    const auto invitation = test::create_invitation(*server_);
    // A failed ASSERT here returns from activate() alone; the calling test goes on and fails at
    // its own first wait or check.
    ASSERT_TRUE(invitation) << invitation.error().to_string();
    const auto db_path = backend::device_database_path();
    ASSERT_TRUE(db_path);
    net::WorkerRuntime runtime;
    // The activation is a coroutine run to its end here, so the session, the key and the local
    // account are in place before the caller builds a backend.
    const auto activated = runtime.run(net::activate_with_invitation(
        {std::move(name), *invitation, *db_path},
        {server_->origin(), *credentials_, SystemRandom::instance(), backend::write_local_account}));
    ASSERT_TRUE(activated) << activated.error().to_string();
    // Kept for requests that a test itself makes to the devserver as this device.
    access_token_ = activated->access_token;
  }

  // Gives false when the status has not become this text before the wait runs out. It compares the
  // current status at each poll, so a text that is quickly replaced can be missed.
  static bool shows(const ChatBackend& backend, const char* status) {
    return test::spin_until([&] { return backend.status() == q(status); });
  }

  test::TempDir folder_;
  // Its initializer reads `folder_`, so it must be declared after it; destruction runs the other
  // way round and lets the variable go before the folder.
  test::ScopedEnv local_app_data_{"LOCALAPPDATA", folder_.path().string()};
  // The activation and the backend environment share this one store, so what the activation saves
  // is what a later ChatBackend reads.
  std::shared_ptr<test::MemoryCredentialStore> credentials_ =
      std::make_shared<test::MemoryCredentialStore>();
  BackendEnvironment environment_;
  std::string access_token_;
};

TEST_F(ServerSyncTest, AFreshlyActivatedDeviceActivatesEncryptionThenSyncs) {
  activate();
  ChatBackend backend;
  EXPECT_EQ(backend.status(), q("Сессия восстановлена · E2EE запускается"));
  backend.start_sync();
  backend.start_sync();  // one thread: the second call finds it running
  EXPECT_TRUE(backend.backend_state().sync_running);
  // Readiness of the encryption and the online flag are two separate properties, so the wait asks
  // for both before the final status is checked.
  ASSERT_TRUE(test::spin_until([&] { return backend.e2ee_ready() && backend.online(); }))
      << backend.status().toStdString();
  EXPECT_TRUE(shows(backend, "E2EE-синхронизация активна")) << backend.status().toStdString();
  // The genesis names this device's platform.
  const auto devices = test::get(*server_, "/v2/account/devices", access_token_);
  ASSERT_TRUE(devices);
  EXPECT_NE(devices->body.find(R"("platform":"linux")"), std::string::npos) << devices->body;
}

TEST_F(ServerSyncTest, ServerCheckFollowsTheServer) {
  ChatBackend backend;
  // No activation comes first: the server check works without a session.
  backend.check_server();
  EXPECT_TRUE(shows(backend, "Сервер подключён"));
  EXPECT_TRUE(backend.online());
  environment_.server_origin = "https://127.0.0.1:1";
  // The backend is not built anew, so the second check can fail only if check_server() takes the
  // origin from the environment installed at the time of the call.
  install_backend_environment(environment_);
  backend.check_server();
  EXPECT_TRUE(shows(backend, "Сервер недоступен"));
  EXPECT_FALSE(backend.online());
}

TEST_F(ServerSyncTest, AServerGoneAwayIsShownOfflineWhileTheSyncThreadRuns) {
  activate();
  ChatBackend backend;
  backend.start_sync();
  ASSERT_TRUE(shows(backend, "E2EE-синхронизация активна")) << backend.status().toStdString();
  ASSERT_TRUE(server_->stop());
  backend.check_server();
  // The outcome is kept and checked later, so that the server is started again before any
  // assertion can leave the test.
  const bool unreachable = shows(backend, "Сервер недоступен");
  const Status restarted = server_->restart();
  ASSERT_TRUE(restarted) << restarted.error().to_string();
  EXPECT_TRUE(unreachable) << backend.status().toStdString();
  // The check changes what is shown, not the thread: an unreachable server leaves the sync thread
  // running.
  EXPECT_TRUE(backend.backend_state().sync_running);
}

TEST_F(ServerSyncTest, ABackendThatGoesEndsItsSyncThreadWhileTheLoopWaits) {
  activate();
  // The loop and the push listener sleep on a clock that never moves here.
  VirtualClock clock;
  // The environment keeps a plain pointer, so the clock is declared ahead of the backend whose
  // thread sleeps on it.
  environment_.monotonic_clock = &clock;
  install_backend_environment(environment_);
  {
    // The inner scope destroys the backend while the clock still exists, so its timers can be
    // counted afterwards.
    ChatBackend backend;
    backend.start_sync();
    ASSERT_TRUE(shows(backend, "E2EE-синхронизация активна")) << backend.status().toStdString();
    // Without this wait the backend could go before anything slept on the clock, and the count of
    // zero below would prove nothing.
    ASSERT_TRUE(test::spin_until([&] { return clock.pending_timers() > 0; }));
  }
  // The drop ended the wait and the thread dropped its run time, with every sleeping task.
  EXPECT_EQ(clock.pending_timers(), 0u);
}

TEST_F(ServerSyncTest, ALoopThatEndsWithoutItsEndingReportCanStartAgain) {
  activate();
  // Counted on the sync thread and read on the test's thread, hence atomic. It is declared before
  // the backend because the loop holds a reference to it.
  std::atomic<int> runs{0};
  environment_.tasks.run_sync_loop = [&runs](sync::SyncInputs, const sync::SyncServices& services)
      -> boost::asio::awaitable<void> {
    ++runs;
    // The loop reports the failed set-up and returns without posting sync_offline, so the end of
    // the thread itself has to clear `sync_running`.
    services.posts.e2ee_init_failed();
    co_return;
  };
  install_backend_environment(environment_);
  ChatBackend backend;
  backend.start_sync();
  ASSERT_TRUE(shows(backend, "Не удалось инициализировать E2EE"));
  // The status can show before the thread has ended, and start_sync() does nothing while
  // `sync_running` is set; a second start without this wait could be swallowed.
  ASSERT_TRUE(test::spin_until([&] { return !backend.backend_state().sync_running; }));
  backend.start_sync();
  EXPECT_TRUE(test::spin_until([&] { return runs.load() == 2; }));
}

TEST_F(ServerSyncTest, PreconditionsOfStartingSync) {
  {
    // Nothing is activated yet, so there is no session, and start_sync() returns without touching
    // the status.
    ChatBackend no_session;
    no_session.setStatus(q("unchanged"));
    no_session.start_sync();
    EXPECT_EQ(no_session.status(), q("unchanged"));
    EXPECT_FALSE(no_session.backend_state().sync_running);
  }
  activate();
  // The session can still be read, but opening the pickle key fails, which singles out the check
  // for the key.
  credentials_->fail_open(net::kPickleKeyAccount);
  ChatBackend no_key;
  // The status is reset before each call, so the second round shows that a refused start is
  // reported again and is not mistaken for a running sync.
  for (int call = 0; call < 2; ++call) {
    no_key.setStatus(q("unchanged"));
    no_key.start_sync();
    EXPECT_EQ(no_key.status(), q("Хранилище E2EE недоступно"));
  }
  EXPECT_FALSE(no_key.backend_state().sync_running);
}

TEST_F(ServerSyncTest, DeviceIdThatIsNotAnIdentifierStartsNothing) {
  activate();
  ChatBackend backend;
  // The activation was complete, so the device id is the one thing that can stop the start.
  backend.setDevice_id(q("not-a-device"));
  backend.start_sync();
  EXPECT_FALSE(backend.backend_state().sync_running);
}

TEST_F(ServerSyncTest, ARunTimeThatCannotBeBuiltEndsSyncOfflineAndALaterStartRuns) {
  activate();
  ChatBackend backend;
  backend::testing::refuse_operation_runtimes(true);
  backend.start_sync();
  // The result is stored first and the switch turned back before the ASSERT; otherwise a failure
  // would leave run times refused for the tests that follow.
  const bool offline = shows(backend, "Не удалось запустить клиентский runtime");
  backend::testing::refuse_operation_runtimes(false);
  ASSERT_TRUE(offline) << backend.status().toStdString();
  EXPECT_FALSE(backend.online());
  // Read without another wait: by the time the failure is shown, the flag must already be clear,
  // or the start below would be ignored.
  EXPECT_FALSE(backend.backend_state().sync_running);
  backend.start_sync();
  EXPECT_TRUE(shows(backend, "E2EE-синхронизация активна")) << backend.status().toStdString();
}

TEST_F(ServerSyncTest, AFaultInTheLoopIsLoggedAndSyncCanStartAgain) {
  activate();
  std::atomic<int> runs{0};
  // Copied before the task is replaced, so that the wrapper can hand later runs to the real loop.
  const auto real_loop = environment_.tasks.run_sync_loop;
  // This lambda is a coroutine, and its captures live in the lambda object and not in the
  // coroutine frame. The installed callable therefore has to outlive each run, and so does
  // `services`, which is taken by reference.
  environment_.tasks.run_sync_loop = [&runs, real_loop](sync::SyncInputs inputs,
                                                         const sync::SyncServices& services)
      -> boost::asio::awaitable<void> {
    // fetch_add gives the count before the increment: the first run sees 0 and throws, the second
    // sees 1 and goes on to the real loop, which leaves the counter at 2.
    if (runs.fetch_add(1) == 0) throw std::runtime_error("store invariant broken");
    co_await real_loop(std::move(inputs), services);
  };
  install_backend_environment(environment_);
  ChatBackend backend;
  // Set by hand so that the false below shows that the fault took the backend offline.
  backend.setOnline(true);
  backend.start_sync();
  ASSERT_TRUE(shows(backend, "Не удалось запустить синхронизацию"));
  EXPECT_FALSE(backend.online());
  EXPECT_FALSE(backend.backend_state().sync_running);
  // The exception does not leave the sync thread; its text goes to the startup log in this test's
  // own folder, so the lines found cannot come from another test.
  EXPECT_NE(test::startup_log(folder_.path()).find("panic: "), std::string::npos);
  EXPECT_NE(test::startup_log(folder_.path()).find("store invariant broken"), std::string::npos);
  backend.start_sync();
  EXPECT_TRUE(shows(backend, "E2EE-синхронизация активна")) << backend.status().toStdString();
  EXPECT_EQ(runs.load(), 2);
}

TEST_F(ServerSyncTest, ATrustFailureOfTheLoopShowsTheTrustUnavailable) {
  activate();
  environment_.tasks.run_sync_loop = [](sync::SyncInputs, const sync::SyncServices& services)
      -> boost::asio::awaitable<void> {
    services.posts.trust_unavailable();
    // Posted after the trust report and used as the signal to wait for: once this text is the
    // status, the trust state posted before it is expected to be in place.
    services.posts.sync_offline("trust set-up failed");
    co_return;
  };
  install_backend_environment(environment_);
  ChatBackend backend;
  backend.setOnline(true);
  backend.start_sync();
  ASSERT_TRUE(shows(backend, "trust set-up failed"));
  EXPECT_EQ(backend.device_trust_state(), q("unavailable"));
  EXPECT_FALSE(backend.online());
}

// The desktop's toasts and sounds as the sync thread raises them.
class SharedNotifier final : public sync::Notifier {
 public:
  void show_toast(sync::Toast toast) override {
    std::lock_guard lock(mutex_);
    toasts_.push_back(std::move(toast));
  }
  void play_sound(std::string_view kind) override {
    std::lock_guard lock(mutex_);
    sounds_.emplace_back(kind);
  }
  std::size_t toasts() const {
    std::lock_guard lock(mutex_);
    return toasts_.size();
  }
  std::vector<std::string> sounds() const {
    std::lock_guard lock(mutex_);
    return sounds_;
  }

 private:
  // The sync thread writes while the test reads. Readers get a count or a copy, so no reference
  // into the vectors leaves the lock.
  mutable std::mutex mutex_;
  std::vector<sync::Toast> toasts_;
  std::vector<std::string> sounds_;
};

// A peer account in a chat with this device, sending texts through the real delivery.
class PeerSender {
 public:
  PeerSender(test::DevserverProcess& server, const store::LocalStore& own_store,
             const Uuid& own_device)
      : own_store_(own_store) {
    auto peer = e2e::set_up_account(server, "Боб", random_);
    // A constructor cannot use ASSERT, which returns from the function. A failure therefore leaves
    // the optionals empty, and ready() must be checked before anything is sent.
    EXPECT_TRUE(peer) << peer.error().to_string();
    if (!peer) return;
    peer_.emplace(std::move(*peer));
    auto chat = e2e::create_chat(server, *peer_, {own_device}, false);
    EXPECT_TRUE(chat) << chat.error().to_string();
    if (chat) chat_ = *chat;
  }
  bool ready() const { return peer_ && chat_; }

  // Sends one text; true once this device has stored it.
  bool send_and_wait_for_arrival() {
    const Uuid id = Uuid::random(random_);
    const std::string text = "привет " + std::to_string(++sent_);
    const std::vector<std::uint8_t> body(text.begin(), text.end());
    const std::int64_t now = now_unix_ms(SystemClock::instance());
    // The delivery pass takes the text from the peer's store, so it has to be queued first; the
    // pass is then given the same id.
    EXPECT_TRUE(store::enqueue_pending_plaintext(peer_->store, id, *chat_, "text", body, now));
    test::NoPosts results;
    backend::run_text_delivery_worker(
        backend::TextChange::new_message,
        {{peer_->store, peer_->origin, peer_->access_token, peer_->device_id, peer_->state_key},
         now, id},
        results);
    return test::spin_until([&] {
      // Arrival is judged by the number of messages in this device's store, so the chat must hold
      // nothing but this sender's texts. The second call sends "привет 2" and waits for a count of
      // 2; a failed read counts as not yet arrived.
      const auto count = store::conversation_message_count(own_store_, *chat_);
      return count && *count == static_cast<std::uint64_t>(sent_);
    });
  }

 private:
  SeededRandom random_{5};
  store::LocalStore own_store_;
  std::optional<e2e::E2eAccount> peer_;
  std::optional<Uuid> chat_;
  int sent_ = 0;
};

TEST_F(ServerSyncTest, NewMessagesRaiseAToastOnlyWhileTheWindowIsHidden) {
  activate();
  SharedNotifier notifier;
  // A plain pointer that the sync thread uses until the backend goes, so the notifier is declared
  // first and outlives it.
  environment_.notifier = &notifier;
  install_backend_environment(environment_);
  ChatBackend backend;
  backend.start_sync();
  ASSERT_TRUE(shows(backend, "E2EE-синхронизация активна")) << backend.status().toStdString();
  PeerSender peer(*server_, *backend.backend_state().store,
                  *Uuid::parse(backend.device_id().toStdString()));
  ASSERT_TRUE(peer.ready());

  ASSERT_TRUE(peer.send_and_wait_for_arrival());
  // The condition is never true, so this spins for the full 300 ms and gives an unwanted toast
  // time to appear.
  test::spin_until([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(notifier.toasts(), 0u);

  backend.set_app_visible(false);
  ASSERT_TRUE(peer.send_and_wait_for_arrival());
  // Exactly one: the message that came while the window was visible is not announced later.
  EXPECT_TRUE(test::spin_until([&] { return notifier.toasts() == 1; }));
  EXPECT_EQ(notifier.sounds(), std::vector<std::string>{"message_in"});

  backend.set_app_visible(true);
  ASSERT_TRUE(peer.send_and_wait_for_arrival());
  test::spin_until([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(notifier.toasts(), 1u);
}

// Refreshable sessions minted by the devserver for the activated device, with the loop on a
// wall clock the test moves and its runs recorded with the token each was given.
class SessionRefreshTest : public ServerSyncTest {
 protected:
  void SetUp() override {
    ServerSyncTest::SetUp();
    environment_.wall_clock = &clock_;
    const auto real_loop = environment_.tasks.run_sync_loop;
    environment_.tasks.run_sync_loop = [this, real_loop](sync::SyncInputs inputs,
                                                         const sync::SyncServices& services) {
      {
        const std::lock_guard lock(mutex_);
        // Recorded before the real loop starts, so the number of entries is the number of loop
        // starts, each with the token it was given.
        loop_tokens_.push_back(inputs.access_token);
      }
      // The wrapper is no coroutine itself: it returns the real loop's awaitable, and the lock
      // above is released before that loop runs.
      return real_loop(std::move(inputs), services);
    };
    install_backend_environment(environment_);
  }

  // Replaces the activation's session with a minted one of these lifetimes.
  test::MintedSession mint(std::int64_t access_ms, std::int64_t refresh_ms) {
    // The device id comes from the local database, so activate() must have run. A negative
    // lifetime mints a token that has already expired.
    const auto minted = test::mint_session(
        *server_, "?device_id=" + device_id().to_string() +
                      "&access_expires_in_ms=" + std::to_string(access_ms) +
                      "&refresh_expires_in_ms=" + std::to_string(refresh_ms));
    EXPECT_TRUE(minted) << minted.error().to_string();
    wire::StoredSession session;
    session.version = 1;
    session.access_token = minted->access_token;
    session.refresh_token = minted->refresh_token;
    session.access_expires_at = minted->access_expires_at;
    session.refresh_expires_at = minted->refresh_expires_at;
    // Overwrites the session in the credential store. The tests do this before they build the
    // backend, which then starts with the minted tokens.
    EXPECT_TRUE(net::save_stored_session(*credentials_, session));
    return *minted;
  }
  Uuid device_id() const {
    const auto account = store::load_local_account(store::LocalStore{*backend::device_database_path()});
    // Gives a default Uuid when the account cannot be read or is not there.
    return account && *account ? (*account)->device_id : Uuid{};
  }
  std::vector<std::string> loop_tokens() const {
    const std::lock_guard lock(mutex_);
    return loop_tokens_;
  }

  // Starts at the real time because the devserver states its expiry times on that scale; from then
  // on it moves only when a test advances it.
  ManualClock clock_{now_unix_ms(SystemClock::instance())};
  mutable std::mutex mutex_;
  std::vector<std::string> loop_tokens_;
};

TEST_F(SessionRefreshTest, ATokenDueInTheLoopIsRefreshedAndOneNewThreadTakesOver) {
  activate();
  // The access token lives 60 s, so the 45 s advance below leaves it about 15 s, while the refresh
  // token stays valid for an hour.
  const auto minted = mint(60'000, 3'600'000);
  ChatBackend backend;
  backend.start_sync();
  ASSERT_TRUE(shows(backend, "E2EE-синхронизация активна")) << backend.status().toStdString();
  PeerSender peer(*server_, *backend.backend_state().store, device_id());
  ASSERT_TRUE(peer.ready());
  ASSERT_TRUE(peer.send_and_wait_for_arrival());
  ASSERT_EQ(loop_tokens(), std::vector<std::string>{minted.access_token});

  // Within the refresh margin of its expiry; the next message wakes the loop.
  clock_.advance(45'000);
  ASSERT_TRUE(peer.send_and_wait_for_arrival());
  // A second entry means that the loop was started anew with another token; the checks below tie
  // that token to the stored session and to the backend's state.
  ASSERT_TRUE(test::spin_until([&] { return loop_tokens().size() == 2; }));
  const auto stored = net::load_stored_session(*credentials_);
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->access_token, minted.access_token);
  EXPECT_NE(stored->refresh_token, minted.refresh_token);
  EXPECT_EQ(loop_tokens()[1], stored->access_token);
  EXPECT_EQ(backend.backend_state().access_token, stored->access_token);
  EXPECT_TRUE(backend.backend_state().sync_running);
  EXPECT_TRUE(peer.send_and_wait_for_arrival());
  // The new token is not due, so one more message must not start a third loop.
  EXPECT_EQ(loop_tokens().size(), 2u);
}

TEST_F(SessionRefreshTest, ARefreshTheServerRefusesEndsSyncOffline) {
  activate();
  const auto minted = mint(-1'000, 3'600'000);
  // By its own dates the refresh token would last another hour. Expiring it on the server makes
  // the refusal come from there and not from a local look at the time.
  ASSERT_TRUE(test::post(*server_, "/test-hooks/sessions/expire",
                         R"({"token":")" + minted.refresh_token + R"("})"));
  ChatBackend backend;
  backend.setOnline(true);
  backend.start_sync();
  ASSERT_TRUE(test::spin_until([&] { return !backend.backend_state().sync_running; }));
  EXPECT_EQ(backend.status(), q("Session refresh failed: device session refresh rejected"));
  EXPECT_FALSE(backend.online());
  // The one start was made with the expired token; the refused refresh starts no other.
  EXPECT_EQ(loop_tokens().size(), 1u);
}

TEST_F(ServerSyncTest, VisibilityReachesTheSyncThread) {
  ChatBackend backend;
  // The pointer is taken once and read after each change, so set_app_visible() has to write to
  // this same flag; a replaced flag would leave its holder with the old value.
  const auto shared = backend.backend_state().visible_shared;
  EXPECT_TRUE(shared->load());
  backend.set_app_visible(false);
  EXPECT_FALSE(shared->load());
  EXPECT_FALSE(backend.backend_state().app_visible);
  backend.set_app_visible(true);
  EXPECT_TRUE(shared->load());
}

}  // namespace
}  // namespace zb::bridge
