// ChatBackend's linking and device invokables over scripted linking tasks: what each task is
// started with, how its results reach the properties on the interface thread, the device rows
// as the devices popup reads them, the consent prompt, the `busy` count and the actions that a
// result asks for.

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QString>
#include <QtTest/QSignalSpy>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/bridge_test_support.hpp"
#include "bridge/busy_operations.hpp"
#include "bridge/chat_backend.hpp"
#include "bridge/chat_backend_state.hpp"
#include "bridge/conversation_fixture.hpp"
#include "linking/linking_state_fixture.hpp"
#include "support/temp_dir.hpp"
#include "zb/multi_device/manual_link_code.hpp"
#include "zb/net/credential_store.hpp"
#include "zb/store/local_account.hpp"
#include "zb/wire/wire.hpp"

namespace zb::bridge {
namespace {

// The account's other device, the one the tests list and deactivate. The expected row's
// "current":false rests on it differing from kDevice.
const Uuid kOther = *Uuid::parse("33333333-3333-4333-8333-333333333333");
constexpr const char* kOrigin = "https://chat.example.org";

using test::q;

// Answers every prompt with consent unless told to refuse, from the interface thread's event
// loop as the system's gate does; while held, the answers wait for release(). Records the
// prompts.
class TestGate final : public platform::ConsentGate {
 public:
  void require_windows_hello(std::string_view prompt, platform::ConsentAnswer answer) override {
    prompts.emplace_back(prompt);
    // A default result is consent; only a non-empty `refusal` turns it into an error.
    platform::ConsentResult result;
    if (!refusal.empty()) result = std::unexpected(refusal);
    // The result is fixed when the prompt is made: changing `refusal` afterwards does not alter an
    // answer that is still held.
    waiting_.push_back([answer = std::move(answer), result] { answer(result); });
    if (!held) release();
  }
  void release() {
    // The exchange empties the list before anything is posted, so each answer is delivered once
    // however often release() is called. Answers go out in the order of their prompts.
    for (auto& answer : std::exchange(waiting_, {})) {
      // Queued even when called on the interface thread, so the answer never runs inside the
      // invokable that asked. Tests rely on this to look at the state between the question and the
      // answer.
      QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(answer),
                                Qt::QueuedConnection);
    }
  }
  // Set by a test before the request whose answer it wants to delay. It stays set after release(),
  // so each later prompt needs a release() of its own.
  bool held = false;
  // The error text handed to the backend; empty means consent.
  std::string refusal;
  std::vector<std::string> prompts;

 private:
  std::vector<std::function<void()>> waiting_;
};

// What the scripted tasks were started with, in the order they started, from any thread.
class TaskLog {
 public:
  void add(std::string entry) {
    const std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  // Returns a copy made under the lock, so a test can compare it while tasks go on adding entries.
  std::vector<std::string> entries() const {
    const std::lock_guard lock(mutex_);
    return entries_;
  }
  // Counts whole entries that are equal, not partial matches: "watch" alone would not count "watch
  // <id>".
  int count(const std::string& entry) const {
    const std::lock_guard lock(mutex_);
    return static_cast<int>(std::ranges::count(entries_, entry));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

// The doubles take everything by value, so a task still running after its test touches nothing freed.
boost::asio::awaitable<linking::TargetLinkWatch> watch_double(
    std::shared_ptr<TaskLog> log, std::shared_ptr<std::optional<linking::TargetLinkEnd>> end,
    linking::TargetLinkWatchInput input) {
  // Logged before anything else, so a test can wait for this entry and know the watch is running
  // before it presses Back.
  log->add("watch " + input.code.link_id.to_string());
  // The outer pointer is shared with the fixture and the inner optional is the script: filled, the
  // watch ends at once with that value; empty, it goes on to wait for the stop request.
  if (*end) co_return **end;
  while (!input.stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Reached only through a stop request, which makes this entry proof that the backend stopped the
  // watch rather than that the watch ended by script.
  log->add("watch stopped");
  co_return linking::TargetLinkEnd::stopped;
}

boost::asio::awaitable<linking::DeviceLinkCancellation> target_cancel_double(
    std::shared_ptr<TaskLog> log, multi_device::ManualLinkCode code) {
  // Logs the id inside the code it was given, which lets a test tell whose link the backend
  // cancelled.
  log->add("target cancel " + code.link_id.to_string());
  co_return linking::DeviceLinkCancellation{};
}

wire::AccountDevice laptop(std::string_view state) {
  // Built through the wire reader, so `state` is the server's spelling and not the one shown in
  // the rows. The fixed 5 comes back as "added_at_ms":5, and the last-seen time is left out to
  // give null.
  return wire::read<wire::AccountDevice>(
             R"({"device_id":")" + kOther.to_string() + R"(","name":"Laptop","platform":"linux",)" +
             R"("state":")" + std::string(state) + R"(","added_at_ms":5})")
      .value();
}

// Runs a real ChatBackend over a temporary data folder, an in-memory credential store and scripted
// tasks. A test first prepares the stored account, the task doubles and the device lists, then
// calls start(), drives the invokables and spins the event loop until a property changes. The
// tasks write what they were given to the log, so a test can check both what was started and what
// was not.
class LinkingWiringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    environment_ = test::test_environment(credentials_);
    environment_.server_origin = kOrigin;
    environment_.consent_gate = &gate_;
    // Ends at once after its entry, so the number of "sync" entries is the number of times the
    // sync loop was started.
    environment_.tasks.run_sync_loop = [this](sync::SyncInputs,
                                              const sync::SyncServices&) -> boost::asio::awaitable<void> {
      log_.add("sync");
      co_return;
    };
    // The entry carries the token and the device id, which shows that the backend took them from
    // the stored session and account. The answer is the next scripted list.
    environment_.tasks.load_device_list =
        [this](linking::AccountDeviceInput input,
               linking::LinkingServices) -> boost::asio::awaitable<linking::DeviceListLoad> {
      log_.add("load " + input.access_token + " " + input.device_id.to_string());
      co_return next_device_list();
    };
    // The new device's watch ends as scripted, or, with nothing scripted, once it is stopped.
    // A watch may run on past its backend and this test, so its frame holds what it writes to.
    environment_.tasks.watch_target_link = [log = shared_log_, end = watch_end_](
                                               linking::TargetLinkWatchInput input,
                                               const linking::LinkingServices&) {
      return watch_double(log, end, std::move(input));
    };
    // Captures the shared log instead of `this`, for the same reason as the watch: the
    // cancellation may finish after the fixture is gone.
    environment_.tasks.cancel_link_as_target = [log = shared_log_](multi_device::ManualLinkCode code) {
      return target_cancel_double(log, code);
    };
  }

  // This device activated in an earlier run: its account, session and encryption-state key.
  void activated_before() {
    // Has to run before start(), so that the backend finds the account when it is built. The path
    // is the one under LOCALAPPDATA that the fixture points at its own folder. A failed ASSERT
    // here leaves only this helper; the calling test goes on.
    auto opened = store::open_local_store(folder_.path() / "Zembrik" / "client.sqlite3");
    ASSERT_TRUE(opened);
    ASSERT_TRUE(store::save_local_account(*opened, {kUser, kDevice, "Алиса"}));
    wire::StoredSession session;
    session.access_token = "token-1";
    ASSERT_TRUE(net::save_stored_session(*credentials_, session));
  }

  std::unique_ptr<ChatBackend> start() {
    // Installed before the constructor runs, since the new backend works from the installed
    // environment. Task doubles belong in `environment_` before this call.
    install_backend_environment(environment_);
    return std::make_unique<ChatBackend>();
  }

  linking::DeviceListLoad next_device_list() {
    const std::lock_guard lock(lists_mutex_);
    // A load beyond the script fails instead of waiting, so an unexpected extra reload shows up as
    // a failed load.
    if (device_lists_.empty()) return std::unexpected(std::string("no list scripted"));
    // First in, first out: with "pending_key_setup" and then "revoked" scripted, the first refresh
    // gets the former and the second the latter.
    auto list = std::move(device_lists_.front());
    device_lists_.erase(device_lists_.begin());
    return list;
  }
  void script_device_list(linking::DeviceListLoad list) {
    const std::lock_guard lock(lists_mutex_);
    device_lists_.push_back(std::move(list));
  }

  // Declared before `local_app_data_`, whose initializer reads its path.
  test::TempDir folder_;
  test::ScopedEnv local_app_data_{"LOCALAPPDATA", folder_.path().string()};
  // Shared with the environment, so the session that activated_before() saves is in the store the
  // backend is given.
  std::shared_ptr<test::MemoryCredentialStore> credentials_ =
      std::make_shared<test::MemoryCredentialStore>();
  BackendEnvironment environment_;
  TestGate gate_;
  // Held by shared pointer because a watch or a cancellation may outlive the fixture; each double
  // keeps its own reference.
  std::shared_ptr<TaskLog> shared_log_ = std::make_shared<TaskLog>();
  // A shorthand for the tests and for doubles that use `this`. It must stay below `shared_log_`,
  // which it dereferences while the fixture is being built.
  TaskLog& log_ = *shared_log_;
  // Set before the backend starts; read by the watch double.
  std::shared_ptr<std::optional<linking::TargetLinkEnd>> watch_end_ =
      std::make_shared<std::optional<linking::TargetLinkEnd>>();
  // Guards `device_lists_`, which the test fills and the load task empties.
  std::mutex lists_mutex_;
  std::vector<linking::DeviceListLoad> device_lists_;
};

TEST_F(LinkingWiringTest, DeviceRowsAreCompactJsonInTheirFixedKeyOrder) {
  activated_before();
  // The row below must show this wire state as "incomplete", while "revoked" in the second list
  // keeps its name.
  script_device_list(std::vector{laptop("pending_key_setup")});
  script_device_list(std::vector{laptop("revoked")});
  auto backend = start();
  EXPECT_EQ(backend->account_device_at(0), QString()) << "no rows before the first load";
  QSignalSpy counts(backend.get(), &ChatBackend::account_device_countChanged);

  backend->refresh_account_devices();
  // The state changes inside the call, before the event loop has run, so it can be checked without
  // waiting.
  EXPECT_EQ(backend->device_trust_state(), q("loading"));
  ASSERT_TRUE(test::spin_until([&] { return backend->device_trust_state() == q("verified"); }));
  // Compares the whole log, so it also shows that nothing else that logs, the sync loop included,
  // had started by then.
  EXPECT_EQ(log_.entries(), std::vector<std::string>{"load token-1 " + kDevice.to_string()});
  const QString row = q(R"({"device_id":")" + kOther.to_string() +
                        R"(","name":"Laptop","platform":"linux","state":"incomplete",)" +
                        R"("added_at_ms":5,"last_seen_at_ms":null,"current":false})");
  EXPECT_EQ(backend->account_device_at(0), row);
  // A negative index reads the first row, while an index past the end gives an empty string.
  EXPECT_EQ(backend->account_device_at(-1), row);
  EXPECT_EQ(backend->account_device_at(1), QString());
  EXPECT_EQ(backend->account_device_count(), 1);
  // One signal for the step from 0 rows to 1. The second load goes from 1 row to 1 and must leave
  // this at 1, although the row's content changes.
  EXPECT_EQ(counts.count(), 1);

  backend->refresh_account_devices();
  ASSERT_TRUE(test::spin_until([&] {
    return backend->account_device_at(0).contains(QStringLiteral(R"("state":"revoked")"));
  }));
  EXPECT_EQ(counts.count(), 1) << "the same number of rows signals no count";
}

TEST_F(LinkingWiringTest, AFailedLoadKeepsTheRowsAndShowsTheTrustState) {
  activated_before();
  script_device_list(std::vector{laptop("active")});
  // The trust state is taken from the error's text: this one, with the word in capitals, has to
  // come out as "rollback".
  script_device_list(std::unexpected(std::string("trust chain ROLLBACK detected")));
  auto backend = start();
  backend->refresh_account_devices();
  ASSERT_TRUE(test::spin_until([&] { return backend->device_trust_state() == q("verified"); }));
  // A marker: if the failed load wrote a status of its own, the marker would be gone at the check
  // below.
  backend->setStatus(q("unchanged"));
  backend->refresh_account_devices();
  ASSERT_TRUE(test::spin_until([&] { return backend->device_trust_state() == q("rollback"); }));
  EXPECT_EQ(backend->status(), q("unchanged"));
  // The row of the first load is still there, as the failure brought no list to replace it.
  EXPECT_EQ(backend->account_device_count(), 1);
  EXPECT_FALSE(backend->account_device_at(0).isEmpty());
}

TEST_F(LinkingWiringTest, ACreationPostsItsProgressAndItsResultAndThePollEndsTheLink) {
  activated_before();
  // Carries link id uuid(101), the id that the poll has to be started with further down.
  const std::string code =
      multi_device::format_manual_link_code(kOrigin, kUser, linking_test::uuid(101), {}).value();
  environment_.tasks.create_device_link =
      [this, code](linking::DeviceLinkInput input, const linking::LinkingServices& services,
                   linking::DeviceLinkProgress progress)
      -> boost::asio::awaitable<linking::DeviceLinkCreation> {
    log_.add("create " + input.name + " " + input.platform + " " + input.access_token + " " +
             input.device_id.to_string() + " " + services.origin);
    // The scripted link gets the real formatted code in place of its own, so the code property can
    // be compared with a known text.
    linking::IssuedDeviceLink link = linking_test::issued(1);
    link.code = linking::SecretText(code);
    // The link goes out as progress before the creation has ended, and the same link is returned
    // in the result. That is why it is moved only in the return below.
    const bool posted = progress(link);
    log_.add(posted ? "progress posted" : "progress refused");
    co_return linking::CreatedDeviceLink{std::move(link),
                                         linking_test::handshake("a-b-c-d / e-f-g-h")};
  };
  environment_.tasks.poll_device_link_status =
      [this](linking::AccountDeviceInput, Uuid link_id,
             linking::LinkingServices) -> boost::asio::awaitable<linking::DeviceLinkStatus> {
    log_.add("poll " + link_id.to_string());
    // "consumed" is what ends the link: the backend then drops the code and reloads the device
    // list.
    co_return linking_test::summary(link_id, wire::LinkState::consumed);
  };
  // One list for the one reload expected after the poll; a second load would find nothing
  // scripted.
  script_device_list(std::vector{laptop("active")});
  auto backend = start();

  backend->begin_device_link(q("Ноутбук"), q("linux"));
  // Checked before the event loop runs: the prompt is made inside the call, while the answer and
  // the creation come later.
  EXPECT_EQ(gate_.prompts, std::vector<std::string>{"Подтвердите добавление доверенного устройства"});
  ASSERT_TRUE(test::spin_until([&] { return backend->device_link_state() == q("sas_pending"); }));
  EXPECT_EQ(backend->device_link_code(), q(code));
  EXPECT_EQ(backend->device_link_sas(), q("a-b-c-d / e-f-g-h"));
  EXPECT_EQ(log_.count("create Ноутбук linux token-1 " + kDevice.to_string() + " " + kOrigin), 1);
  EXPECT_EQ(log_.count("progress posted"), 1);

  backend->refresh_device_link();
  // Waits for the reloaded list, because it is the last effect of the poll; the state and the code
  // have been settled by the time the row arrives.
  ASSERT_TRUE(test::spin_until([&] { return backend->account_device_count() == 1; }));
  EXPECT_EQ(backend->device_link_state(), q("consumed"));
  EXPECT_EQ(backend->device_link_code(), QString());
  EXPECT_EQ(log_.count("poll " + linking_test::uuid(101).to_string()), 1);
  EXPECT_EQ(log_.count("load token-1 " + kDevice.to_string()), 1) << "one reload of the list";
}

TEST_F(LinkingWiringTest, AFailedApprovalHandsItsRecordsBackAndTheCancellationClearsThem) {
  activated_before();
  environment_.tasks.create_device_link =
      [](linking::DeviceLinkInput, const linking::LinkingServices&,
         linking::DeviceLinkProgress progress) -> boost::asio::awaitable<linking::DeviceLinkCreation> {
    // Posts the link first, as a real creation would, then ends with the same link and its words.
    progress(linking_test::issued(1));
    co_return linking_test::created(1, "a-b-c-d / e-f-g-h");
  };
  // Atomic because the task increments it and the test reads it. Declared before `backend`, it is
  // destroyed after it, which the capture by reference needs.
  std::atomic<int> approvals{0};
  environment_.tasks.run_link_approval =
      [&approvals](linking::LinkApprovalInput input, linking::IssuerHandshake handshake,
                   std::optional<linking::LinkApprovalRetry> retry,
                   const linking::LinkingServices&) -> boost::asio::awaitable<linking::LinkApprovalOutcome> {
    // The second approval gets the handshake and the progress that the first handed back.
    const int attempt = ++approvals;
    // The first attempt must arrive without a retry record. It fails and hands back the words and
    // a record made from 9, whose idempotency key is uuid(209).
    if (attempt == 1) {
      EXPECT_FALSE(retry);
      co_return linking_test::approval_failed("approval rejected", handshake.sas_text, 9);
    }
    EXPECT_EQ(handshake.sas_text, "a-b-c-d / e-f-g-h");
    // The same key must come back with the second attempt, so that both count as one approval and
    // not as two.
    EXPECT_TRUE(retry && retry->idempotency_key == linking_test::uuid(209));
    EXPECT_EQ(input.link.link_id, linking_test::uuid(101));
    co_return linking_test::approved();
  };
  environment_.tasks.delete_device_link =
      [this](linking::AccountDeviceInput, Uuid link_id,
             linking::LinkingServices) -> boost::asio::awaitable<linking::DeviceLinkCancellation> {
    log_.add("cancel " + link_id.to_string());
    co_return linking_test::cancel_accepted();
  };
  auto backend = start();
  backend->begin_device_link(q("Ноутбук"), q("linux"));
  ASSERT_TRUE(test::spin_until([&] { return backend->device_link_state() == q("sas_pending"); }));

  backend->approve_device_link();
  ASSERT_TRUE(test::spin_until([&] { return backend->device_link_state() == q("error"); }));
  // The task's own error text becomes the status, while the state turns to "error" and the link
  // stays available for another try.
  EXPECT_EQ(backend->status(), q("approval rejected"));
  backend->approve_device_link();
  ASSERT_TRUE(test::spin_until([&] { return backend->device_link_state() == q("key_setup"); }));
  EXPECT_EQ(approvals.load(), 2);
  // The words are gone once the approval has succeeded, since there is nothing left to compare.
  EXPECT_EQ(backend->device_link_sas(), QString());
  EXPECT_EQ(gate_.prompts.back(), "Подтвердите подключение доверенного устройства");

  // The link can still be cancelled after its approval, while the new device is setting up its
  // keys.
  backend->cancel_device_link();
  ASSERT_TRUE(test::spin_until([&] { return backend->device_link_state() == q("cancelled"); }));
  EXPECT_EQ(log_.count("cancel " + linking_test::uuid(101).to_string()), 1);
  EXPECT_EQ(backend->device_link_code(), QString());
}

// The system's check may wait minutes for the user: the invokable returns at once, a second
// request meanwhile asks nothing, and the answer is applied when it comes.
TEST_F(LinkingWiringTest, TheConsentIsAskedWithoutHoldingTheInterfaceThread) {
  activated_before();
  environment_.tasks.revoke_account_device =
      [](linking::DeviceRevocationInput,
         linking::LinkingServices) -> boost::asio::awaitable<linking::DeviceListLoad> {
    co_return std::vector{laptop("revoked")};
  };
  // Both are set before the request, because the gate reads them when the prompt is made.
  gate_.held = true;
  gate_.refusal = "Системная проверка пользователя не подтверждена";
  auto backend = start();
  const QString status_before = backend->status();
  backend->deactivate_account_device(q(kOther.to_string()));
  // Asked again while the first answer is held: it adds no prompt, so the count stays at 1.
  backend->deactivate_account_device(q(kOther.to_string()));
  EXPECT_EQ(gate_.prompts.size(), 1u);
  // Gives anything posted by mistake a chance to run, so the two checks below would notice a task
  // or a status that came before the answer.
  QCoreApplication::processEvents();
  EXPECT_EQ(backend->device_trust_state(), q("not_verified"));
  EXPECT_EQ(backend->status(), status_before);
  gate_.release();
  // The refusal's text is shown as the status, which also tells the test that the held answer has
  // arrived.
  ASSERT_TRUE(test::spin_until([&] {
    return backend->status() == q("Системная проверка пользователя не подтверждена");
  }));
  EXPECT_EQ(backend->device_trust_state(), q("not_verified")) << "nothing started";

  // Once answered, the next request asks again.
  gate_.refusal.clear();
  // The gate is still held, so this prompt too waits for the release() below. Its consent lets the
  // revocation run, and the state ends at "verified".
  backend->deactivate_account_device(q(kOther.to_string()));
  EXPECT_EQ(gate_.prompts.size(), 2u);
  gate_.release();
  ASSERT_TRUE(test::spin_until([&] { return backend->device_trust_state() == q("verified"); }));
}

TEST_F(LinkingWiringTest, ADeactivationRevokesTheNamedDeviceAndShowsTheNewList) {
  activated_before();
  environment_.tasks.revoke_account_device =
      [this](linking::DeviceRevocationInput input,
             linking::LinkingServices) -> boost::asio::awaitable<linking::DeviceListLoad> {
    log_.add("revoke " + input.target_device_id.to_string() + " by " + input.device_id.to_string());
    co_return std::vector{laptop("revoked")};
  };
  auto backend = start();
  // The text is no device id, yet the user is still asked: this is the first of the two prompts
  // counted at the end. The request then ends as "unavailable" without starting a revocation.
  backend->deactivate_account_device(q("not a device"));
  ASSERT_TRUE(test::spin_until([&] { return backend->device_trust_state() == q("unavailable"); }));
  // "deactivating" can come and go within one turn of the event loop, so every state is kept.
  std::vector<QString> states;
  // Context object of the connection. Declared after `states`, it is destroyed first and so
  // disconnects the slot before the vector it writes to is gone.
  QObject watcher;
  QObject::connect(backend.get(), &ChatBackend::device_trust_stateChanged, &watcher,
                   [&] { states.push_back(backend->device_trust_state()); });
  backend->deactivate_account_device(q(kOther.to_string()));
  ASSERT_TRUE(test::spin_until([&] { return backend->device_trust_state() == q("verified"); }));
  EXPECT_EQ(states, (std::vector<QString>{q("deactivating"), q("verified")}));
  // A single entry: the malformed id started no task, and the new list is the revocation's own
  // result, with no separate load.
  EXPECT_EQ(log_.entries(),
            std::vector<std::string>{"revoke " + kOther.to_string() + " by " + kDevice.to_string()});
  EXPECT_TRUE(backend->account_device_at(0).contains(QStringLiteral(R"("state":"revoked")")));
  EXPECT_EQ(gate_.prompts, (std::vector<std::string>(2, "Подтвердите деактивацию доверенного устройства")));
}

// A new device: a database and nothing else.
class NewDeviceWiringTest : public LinkingWiringTest {
 protected:
  void SetUp() override {
    LinkingWiringTest::SetUp();
    // Opening the store creates the database; nothing is saved in it, in contrast to
    // activated_before().
    ASSERT_TRUE(store::open_local_store(folder_.path() / "Zembrik" / "client.sqlite3"));
    code_ = multi_device::format_manual_link_code(kOrigin, kUser, linking_test::uuid(101), {})
                .value();
  }
  // A backend whose join of this code reached its words.
  std::unique_ptr<ChatBackend> at_the_words() {
    // Only the join is scripted here, and it succeeds at once. The helper returns as soon as the
    // join has been asked for, so the caller waits for the state it expects: "sas_ready", or
    // "cancelled" when the watch is scripted to end that way.
    environment_.tasks.join_link_as_target =
        [](linking::TargetLinkInput,
           const linking::LinkingServices&) -> boost::asio::awaitable<linking::TargetLinkJoin> {
      co_return linking_test::pending("a-b-c-d / e-f-g-h");
    };
    auto backend = start();
    backend->connect_existing_account(q(code_), q("Ноутбук"));
    return backend;
  }
  std::string code_;
};

TEST_F(NewDeviceWiringTest, AJoinAndItsCompletionActivateThisDeviceAndStartSyncOnce) {
  // Holds the join open until the test has seen the state "handshake" and `busy`. Without it the
  // join could end before the second operation begins.
  std::promise<void> release_join;
  std::shared_future<void> join_released = release_join.get_future().share();
  environment_.tasks.join_link_as_target =
      [this, join_released](linking::TargetLinkInput input,
                            const linking::LinkingServices&) -> boost::asio::awaitable<linking::TargetLinkJoin> {
    log_.add("join " + input.device_name + " " + input.code.origin);
    // Blocks the thread that runs the task, not the interface thread, which is why the checks
    // after the call can go on.
    join_released.wait();
    co_return linking_test::pending("a-b-c-d / e-f-g-h");
  };
  environment_.tasks.complete_link_as_target =
      [this](store::LocalStore, linking::PendingTargetLink link,
             const linking::LinkingServices&) -> boost::asio::awaitable<linking::TargetLinkCompletion> {
    log_.add("complete " + link.handshake.sas_text);
    // Stands for the finished activation: the account, the device id and the session that the
    // backend must take over from the result.
    linking::LinkedDeviceOutcome outcome;
    outcome.account = {kUser, kDevice, "Ноутбук"};
    outcome.session.access_token = "token-2";
    co_return outcome;
  };
  auto backend = start();
  ASSERT_FALSE(backend->activated());

  // The spaces around both texts are to be removed: the join's entry below has the bare name, and
  // the padded code is still accepted.
  backend->connect_existing_account(q("  " + code_ + " "), q(" Ноутбук "));
  EXPECT_EQ(backend->target_link_state(), q("handshake"));
  EXPECT_TRUE(backend->busy());
  // Another long operation starts while the join runs: `busy` stays until both have ended.
  begin_busy_operation(*backend);
  release_join.set_value();
  ASSERT_TRUE(test::spin_until([&] { return backend->target_link_state() == q("sas_ready"); }));
  // The join is over, but the second operation still holds its count.
  EXPECT_TRUE(backend->busy());
  end_busy_operation(*backend);
  EXPECT_FALSE(backend->busy());
  EXPECT_EQ(backend->target_link_sas(), q("a-b-c-d / e-f-g-h"));
  EXPECT_EQ(backend->status(), q("Сверьте слова на обоих устройствах"));
  EXPECT_EQ(log_.count(std::string("join Ноутбук ") + kOrigin), 1);

  backend->confirm_existing_account_sas();
  EXPECT_EQ(gate_.prompts, std::vector<std::string>{"Подтвердите подключение этого устройства"});
  ASSERT_TRUE(test::spin_until([&] { return backend->target_link_state() == q("consumed"); }));
  EXPECT_EQ(backend->status(), q("Устройство подключено"));
  EXPECT_TRUE(backend->activated());
  EXPECT_EQ(backend->device_id(), q(kDevice.to_string()));
  // "token-2" can only come from the completion's result, so the new session is in use without a
  // restart.
  EXPECT_EQ(backend->backend_state().access_token, "token-2");
  ASSERT_TRUE(test::spin_until([&] { return log_.count("sync") == 1; }));
  EXPECT_EQ(log_.count("complete a-b-c-d / e-f-g-h"), 1);
  // Checks the guard on an activated device: the call is dropped before a join is started, and the
  // log still holds the first one alone.
  backend->connect_existing_account(q(code_), q("Ноутбук"));
  EXPECT_EQ(log_.count(std::string("join Ноутбук ") + kOrigin), 1) << "activated: no second join";
}

// Back while the system's check is shown: its late answer starts nothing, and the words of a
// new join are confirmed with a check of their own.
TEST_F(NewDeviceWiringTest, AConsentAnsweredAfterTheJoinWasCancelledStartsNothing) {
  environment_.tasks.join_link_as_target =
      [](linking::TargetLinkInput,
         const linking::LinkingServices&) -> boost::asio::awaitable<linking::TargetLinkJoin> {
    co_return linking_test::pending("a-b-c-d / e-f-g-h");
  };
  environment_.tasks.complete_link_as_target =
      [this](store::LocalStore, linking::PendingTargetLink,
             const linking::LinkingServices&) -> boost::asio::awaitable<linking::TargetLinkCompletion> {
    log_.add("complete");
    // The completion fails on purpose, so "error" marks the moment when one has run, and the
    // device stays not activated.
    co_return std::unexpected(std::string("device link consumption rejected"));
  };
  auto backend = start();
  // Used for both joins, so the second reaches its words in the same way as the first.
  const auto words_shown = [&] {
    backend->connect_existing_account(q(code_), q("Ноутбук"));
    return test::spin_until([&] { return backend->target_link_state() == q("sas_ready"); });
  };
  ASSERT_TRUE(words_shown());
  gate_.held = true;
  backend->confirm_existing_account_sas();
  // While the answer is held the words stay on show, and the completion has not begun.
  EXPECT_EQ(backend->target_link_state(), q("sas_ready"));
  backend->cancel_existing_account_link();
  ASSERT_TRUE(words_shown());
  backend->confirm_existing_account_sas();
  EXPECT_EQ(gate_.prompts.size(), 2u) << "the new words get a check of their own";
  // Delivers both answers, the cancelled join's first. Only the second belongs to the words now
  // shown.
  gate_.release();
  ASSERT_TRUE(test::spin_until([&] { return backend->target_link_state() == q("error"); }));
  // One more turn of the event loop, so that a completion started by the late answer would not be
  // missed by the count.
  QCoreApplication::processEvents();
  EXPECT_EQ(log_.count("complete"), 1) << "the answer of the cancelled join started nothing";
}

// The words start their watch; Back stops it and cancels their link on the server once.
TEST_F(NewDeviceWiringTest, BackAtTheWordsStopsTheirWatchAndCancelsTheLink) {
  auto backend = at_the_words();
  ASSERT_TRUE(test::spin_until([&] { return backend->target_link_state() == q("sas_ready"); }));
  // The id of the pending link that the scripted join returns, not the uuid(101) of the typed
  // code: watch and cancellation both go by the join's result.
  const std::string link = linking_test::uuid(2).to_string();
  // Back must come after the watch has started, otherwise "watch stopped" might never be logged.
  ASSERT_TRUE(test::spin_until([&] { return log_.count("watch " + link) == 1; }));
  backend->cancel_existing_account_link();
  // The page returns to "idle" within the call and does not wait for the server's cancellation.
  EXPECT_EQ(backend->target_link_state(), q("idle"));
  // The stop and the cancellation run independently and may be logged in either order, so one wait
  // covers both.
  ASSERT_TRUE(test::spin_until([&] {
    return log_.count("target cancel " + link) == 1 && log_.count("watch stopped") == 1;
  }));
  backend->cancel_existing_account_link();
  QCoreApplication::processEvents();
  EXPECT_EQ(log_.count("target cancel " + link), 1) << "nothing is left to cancel";
}

// A watch that finds the link cancelled on the trusted device ends the words here.
TEST_F(NewDeviceWiringTest, AWatchThatFindsTheLinkCancelledEndsTheWords) {
  *watch_end_ = linking::TargetLinkEnd::cancelled;
  auto backend = at_the_words();
  // Waits for the end state straight away: the watch ends as soon as it starts, so "sas_ready" may
  // pass too quickly to be seen.
  ASSERT_TRUE(test::spin_until([&] { return backend->target_link_state() == q("cancelled"); }));
  EXPECT_EQ(backend->target_link_sas(), QString());
  EXPECT_EQ(backend->status(), q("Подключение отменено на доверенном устройстве"));
  EXPECT_FALSE(backend->busy());
  // With the words gone this must return before the gate is asked.
  backend->confirm_existing_account_sas();
  EXPECT_TRUE(gate_.prompts.empty()) << "nothing is left to confirm";
}

TEST_F(NewDeviceWiringTest, CodesAndNamesThatFailTheirChecksStartNothing) {
  // A well-formed code in which only the server differs, so it passes the format check and fails
  // on its origin.
  const std::string of_other_server =
      multi_device::format_manual_link_code("https://other.example.org", kUser,
                                            linking_test::uuid(101), {})
          .value();
  struct Case {
    std::string code;
    std::string name;
    const char* status;
  };
  // The name fails when nothing is left after trimming, or when it is too long, as 81 characters
  // are. The last two rows keep a good name, so that the code alone decides the status.
  const std::vector<Case> cases = {
      {code_, "  ", "Введите имя этого устройства"},
      {code_, std::string(81, 'x'), "Введите имя этого устройства"},
      {"MD1-BROKEN", "Ноутбук", "Код подключения повреждён или неполный"},
      {of_other_server, "Ноутбук", "Код выпущен другим сервером и не может быть использован"},
  };
  auto backend = start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    backend->connect_existing_account(q(c.code), q(c.name));
    // Read right after the call, with no turn of the event loop: these checks are made inside the
    // invokable, before a task or the `busy` count is started.
    EXPECT_EQ(backend->status(), q(c.status));
    EXPECT_EQ(backend->target_link_state(), q("idle"));
    EXPECT_FALSE(backend->busy());
  }
}

}  // namespace
}  // namespace zb::bridge
