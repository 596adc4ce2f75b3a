// ChatBackend against the devserver: the server check, the one sync thread and its reports,
// the preconditions of starting it, and its end when the loop fails or cannot start.

#include <gtest/gtest.h>

#include <QtCore/QString>
#include <atomic>
#include <mutex>
#include <vector>
#include <memory>
#include <string>

#include "backend/backend_log.hpp"
#include "backend/data_folder.hpp"
#include "backend/local_account_writer.hpp"
#include "backend/worker_task.hpp"
#include "bridge/bridge_test_support.hpp"
#include "bridge/chat_backend.hpp"
#include "bridge/chat_backend_state.hpp"
#include "backend/text_delivery.hpp"
#include "devserver/devserver_api.hpp"
#include "e2e/e2e_accounts.hpp"
#include "zb/store/message_pages.hpp"
#include "zb/store/plaintext_queue.hpp"
#include "support/devserver_process.hpp"
#include "support/temp_dir.hpp"
#include "zb/net/activation.hpp"
#include "zb/net/credential_store.hpp"
#include "zb/net/runtime.hpp"
#include "zb/store/local_account.hpp"

namespace zb::bridge {
namespace {

QString q(const char* utf8) { return QString::fromUtf8(utf8); }

class ServerSyncTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::DevserverOptions options;
    options.test_hooks = true;
    auto started = test::DevserverProcess::start(options);
    ASSERT_TRUE(started) << started.error().to_string();
    server_ = std::move(*started).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    environment_ = test::test_environment(credentials_);
    environment_.server_origin = server_->origin();
    install_backend_environment(environment_);
  }

  // Activates the profile in the data folder with a fresh invitation, as the program would.
  void activate(std::string name = "Алиса") {
    const auto invitation = test::create_invitation(*server_);
    ASSERT_TRUE(invitation) << invitation.error().to_string();
    const auto db_path = backend::device_database_path();
    ASSERT_TRUE(db_path);
    net::WorkerRuntime runtime;
    const auto activated = runtime.run(net::activate_with_invitation(
        {std::move(name), *invitation, *db_path},
        {server_->origin(), *credentials_, SystemRandom::instance(), backend::write_local_account}));
    ASSERT_TRUE(activated) << activated.error().to_string();
    access_token_ = activated->access_token;
  }

  static bool shows(const ChatBackend& backend, const char* status) {
    return test::spin_until([&] { return backend.status() == q(status); });
  }

  static test::DevserverProcess* server_;
  test::TempDir folder_;
  test::ScopedEnv local_app_data_{"LOCALAPPDATA", folder_.path().string()};
  std::shared_ptr<test::MemoryCredentialStore> credentials_ =
      std::make_shared<test::MemoryCredentialStore>();
  BackendEnvironment environment_;
  std::string access_token_;
};
test::DevserverProcess* ServerSyncTest::server_ = nullptr;

TEST_F(ServerSyncTest, AFreshlyActivatedDeviceActivatesEncryptionThenSyncs) {
  activate();
  ChatBackend backend;
  EXPECT_EQ(backend.status(), q("Сессия восстановлена · E2EE запускается"));
  backend.start_sync();
  backend.start_sync();  // one thread: the second call finds it running
  EXPECT_TRUE(backend.backend_state().sync_running);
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
  backend.check_server();
  EXPECT_TRUE(shows(backend, "Сервер подключён"));
  EXPECT_TRUE(backend.online());
  environment_.server_origin = "https://127.0.0.1:1";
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
  const bool unreachable = shows(backend, "Сервер недоступен");
  const Status restarted = server_->restart();
  ASSERT_TRUE(restarted) << restarted.error().to_string();
  EXPECT_TRUE(unreachable) << backend.status().toStdString();
  EXPECT_TRUE(backend.backend_state().sync_running);
}

TEST_F(ServerSyncTest, ALoopThatEndsWithoutItsEndingReportCanStartAgain) {
  activate();
  std::atomic<int> runs{0};
  environment_.tasks.run_sync_loop = [&runs](sync::SyncInputs, const sync::SyncServices& services)
      -> boost::asio::awaitable<void> {
    ++runs;
    services.posts.e2ee_init_failed();
    co_return;
  };
  install_backend_environment(environment_);
  ChatBackend backend;
  backend.start_sync();
  ASSERT_TRUE(shows(backend, "Не удалось инициализировать E2EE"));
  ASSERT_TRUE(test::spin_until([&] { return !backend.backend_state().sync_running; }));
  backend.start_sync();
  EXPECT_TRUE(test::spin_until([&] { return runs.load() == 2; }));
}

TEST_F(ServerSyncTest, PreconditionsOfStartingSync) {
  {
    ChatBackend no_session;
    no_session.setStatus(q("unchanged"));
    no_session.start_sync();
    EXPECT_EQ(no_session.status(), q("unchanged"));
    EXPECT_FALSE(no_session.backend_state().sync_running);
  }
  activate();
  credentials_->fail_open(net::kPickleKeyAccount);
  ChatBackend no_key;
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
  backend.setDevice_id(q("not-a-device"));
  backend.start_sync();
  EXPECT_FALSE(backend.backend_state().sync_running);
}

TEST_F(ServerSyncTest, ARunTimeThatCannotBeBuiltEndsSyncOfflineAndALaterStartRuns) {
  activate();
  ChatBackend backend;
  backend::testing::refuse_operation_runtimes(true);
  backend.start_sync();
  const bool offline = shows(backend, "Не удалось запустить клиентский runtime");
  backend::testing::refuse_operation_runtimes(false);
  ASSERT_TRUE(offline) << backend.status().toStdString();
  EXPECT_FALSE(backend.online());
  EXPECT_FALSE(backend.backend_state().sync_running);
  backend.start_sync();
  EXPECT_TRUE(shows(backend, "E2EE-синхронизация активна")) << backend.status().toStdString();
}

TEST_F(ServerSyncTest, AFaultInTheLoopIsLoggedAndSyncCanStartAgain) {
  activate();
  std::atomic<int> runs{0};
  const auto real_loop = environment_.tasks.run_sync_loop;
  environment_.tasks.run_sync_loop = [&runs, real_loop](sync::SyncInputs inputs,
                                                         const sync::SyncServices& services)
      -> boost::asio::awaitable<void> {
    if (runs.fetch_add(1) == 0) throw std::runtime_error("store invariant broken");
    co_await real_loop(std::move(inputs), services);
  };
  install_backend_environment(environment_);
  ChatBackend backend;
  backend.setOnline(true);
  backend.start_sync();
  ASSERT_TRUE(shows(backend, "Не удалось запустить синхронизацию"));
  EXPECT_FALSE(backend.online());
  EXPECT_FALSE(backend.backend_state().sync_running);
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
  mutable std::mutex mutex_;
  std::vector<sync::Toast> toasts_;
  std::vector<std::string> sounds_;
};

class NoPosts final : public backend::TextDeliveryResults {
 public:
  void post(backend::TextChange, const Uuid&, backend::TextDeliveryResult) override {}
};

TEST_F(ServerSyncTest, NewMessagesRaiseAToastOnlyWhileTheWindowIsHidden) {
  activate();
  SharedNotifier notifier;
  environment_.notifier = &notifier;
  install_backend_environment(environment_);
  ChatBackend backend;
  backend.start_sync();
  ASSERT_TRUE(shows(backend, "E2EE-синхронизация активна")) << backend.status().toStdString();
  const Uuid own_device = *Uuid::parse(backend.device_id().toStdString());
  const store::LocalStore own_store = *backend.backend_state().store;

  SeededRandom random(5);
  auto peer = e2e::set_up_account(*server_, "Боб", random);
  ASSERT_TRUE(peer) << peer.error().to_string();
  const auto chat = e2e::create_chat(*server_, *peer, {own_device}, false);
  ASSERT_TRUE(chat) << chat.error().to_string();
  int sent = 0;
  // The peer sends a text; true once this device has stored it.
  const auto send_and_receive = [&] {
    const Uuid id = Uuid::random(random);
    const std::string text = "привет " + std::to_string(++sent);
    const std::vector<std::uint8_t> body(text.begin(), text.end());
    const std::int64_t now = now_unix_ms(SystemClock::instance());
    EXPECT_TRUE(store::enqueue_pending_plaintext(peer->store, id, *chat, "text", body, now));
    NoPosts results;
    backend::run_text_delivery_worker(
        backend::TextChange::new_message,
        {{peer->store, peer->origin, peer->access_token, peer->device_id, peer->state_key}, now, id},
        results);
    return test::spin_until([&] {
      const auto count = store::conversation_message_count(own_store, *chat);
      return count && *count == static_cast<std::uint64_t>(sent);
    });
  };

  ASSERT_TRUE(send_and_receive());
  test::spin_until([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(notifier.toasts(), 0u);

  backend.set_app_visible(false);
  ASSERT_TRUE(send_and_receive());
  EXPECT_TRUE(test::spin_until([&] { return notifier.toasts() == 1; }));
  EXPECT_EQ(notifier.sounds(), std::vector<std::string>{"message_in"});

  backend.set_app_visible(true);
  ASSERT_TRUE(send_and_receive());
  test::spin_until([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(notifier.toasts(), 1u);
}

TEST_F(ServerSyncTest, VisibilityReachesTheSyncThread) {
  ChatBackend backend;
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
