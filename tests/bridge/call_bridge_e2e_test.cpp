// A call between two ChatBackends in two processes, each over its own data folder and
// credential file, through the devserver and a coturn on loopback, each with the program's call
// engine on the WAV-file sound doubles. This process is the caller; the callee is the program
// call_answering_device, and the two pass its device id and their progress through a mailbox
// folder. Placing the call rings the callee, its answer connects both, and the caller's hang-up
// ends both; and the program's own environment runs its calls on that engine.

#include <gtest/gtest.h>

#include <QtCore/QString>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>
#include <string>

#include "bridge/backend_environment.hpp"
#include "bridge/bridge_test_support.hpp"
#include "bridge/calling_devices.hpp"
#include "bridge/chat_backend.hpp"
#include "bridge/chat_backend_state.hpp"
#include "bridge/linking_devices.hpp"
#include "devserver/devserver_api.hpp"
#include "e2e/call_e2e_support.hpp"
#include "support/child_process.hpp"
#include "support/coturn_process.hpp"
#include "support/devserver_process.hpp"
#include "support/temp_dir.hpp"
#include "webrtc_call/webrtc_call_engine.hpp"

namespace zb::bridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kPatience = 30s;
// What a backend said while it had no call engine; it never says it now.
constexpr std::string_view kNoEngine = "Звонки пока недоступны: модуль звонков не подключён";

QString q(std::string_view utf8) {
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

fs::path folder(const fs::path& path) {
  fs::create_directories(path);
  return path;
}

struct DeviceFiles {
  DeviceFiles(const fs::path& root, const std::string& name)
      : data(folder(root / name)),
        credentials(root / (name + "-credentials")),
        statuses(root / (name + "-statuses.txt")) {}
  fs::path data;
  fs::path credentials;
  fs::path statuses;
};

// The devserver with a coturn beside it, the callee in its process and this process's caller,
// both activated, with the caller's direct chat to the callee.
class CallBridgeE2e : public ::testing::Test {
 protected:
  void set_up(bool let_ring) {
    auto started = test::CoturnProcess::start();
    ASSERT_TRUE(started) << started.error().to_string();
    coturn_ = std::move(*started);
    auto server = e2e::start_devserver_beside(*coturn_, root_.path());
    ASSERT_TRUE(server) << server.error().to_string();
    server_ = std::move(*server);
    const auto caller_invitation = test::create_invitation(*server_);
    const auto callee_invitation = test::create_invitation(*server_);
    ASSERT_TRUE(caller_invitation && callee_invitation);

    std::vector<std::string> arguments = {
        ZB_CALL_ANSWERING_DEVICE_PATH,     (root_.path() / "mailbox").string(),
        server_->origin(),                 callee_files_.credentials.string(),
        callee_files_.statuses.string(),   *callee_invitation};
    if (let_ring) arguments.push_back("--let-ring");
    const std::map<std::string, std::string> environment = {
        {"LOCALAPPDATA", callee_files_.data.string()}, {"QT_QPA_PLATFORM", "offscreen"}};
    callee_.emplace(arguments, environment, root_.path() / "callee-console.txt");
    ASSERT_TRUE(callee_->started());

    local_app_data_.emplace("LOCALAPPDATA", caller_files_.data.string());
    test::install_calling_device_environment(server_->origin(), caller_files_.credentials, 440);
    caller_.emplace();
    test::write_statuses_to(*caller_, caller_files_.statuses);
    caller_->activate(q(*caller_invitation), q("Алиса"));
    ASSERT_TRUE(test::spin_until(
        [&] { return caller_->status() == q("E2EE-синхронизация активна"); }, kPatience))
        << caller_->status().toStdString();
    const auto callee_device = mailbox_.wait_for("device", kPatience);
    ASSERT_TRUE(callee_device) << callee_side();

    caller_->create_direct(q(*callee_device), QString());
    ASSERT_TRUE(test::spin_until([&] { return !caller_->busy(); }, kPatience));
    // A sync pass that ends just after may put its own line over the status, so the creation
    // is read from the record of status lines and from the selection it made.
    const std::string shown = test::read_text_file(caller_files_.statuses);
    ASSERT_NE(shown.find("Прямой чат создан"), std::string::npos) << shown;
    ASSERT_EQ(caller_->selected_peer_id(), q(*callee_device));
  }

  std::string callee_side() const { return mailbox_.failure() + "\n" + callee_->output(); }

  // Polls the call state as the window does, every 400 ms, until `done` or `limit`.
  bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      caller_->refresh_call_state();
      if (done()) return true;
      test::spin_until([] { return false; }, 400ms);
    }
    return false;
  }

  test::TempDir root_;
  std::unique_ptr<test::CoturnProcess> coturn_;
  std::unique_ptr<test::DevserverProcess> server_;
  const DeviceFiles caller_files_{root_.path(), "caller"};
  const DeviceFiles callee_files_{root_.path(), "callee"};
  const test::Mailbox mailbox_{folder(root_.path() / "mailbox")};
  std::optional<test::ChildProcess> callee_;
  std::optional<test::ScopedEnv> local_app_data_;
  std::optional<ChatBackend> caller_;
};

TEST_F(CallBridgeE2e, TheCallerRingsTheCalleeBothConnectAndTheHangUpEndsBoth) {
  set_up(false);
  ChatBackend& caller = *caller_;
  caller.toggle_call();
  EXPECT_EQ(caller.call_phase(), q("dialing"));
  ASSERT_TRUE(mailbox_.wait_for("connected", kPatience)) << callee_side();
  ASSERT_TRUE(test::spin_until(
      [&] {
        caller.refresh_call_state();
        const auto& flags = caller.backend_state().call_flags;
        return flags && flags->call_connected.load() && caller.call_phase() == q("connected");
      },
      kPatience))
      << caller.call_phase().toStdString() << " / " << caller.status().toStdString();

  caller.toggle_call();
  ASSERT_TRUE(test::spin_until(
      [&] {
        caller.refresh_call_state();
        return !caller.call_active();
      },
      kPatience));
  EXPECT_EQ(caller.call_phase(), q("ended")) << caller.status().toStdString();
  const auto callee_ended = mailbox_.wait_for("ended", kPatience);
  ASSERT_TRUE(callee_ended) << callee_side();
  mailbox_.post("finish", "");
  EXPECT_EQ(callee_->wait_for(kPatience), 0) << callee_side();

  for (const fs::path& statuses : {caller_files_.statuses, callee_files_.statuses}) {
    const std::string shown = test::read_text_file(statuses);
    EXPECT_NE(shown.find("Защищённый звонок"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Звонок завершён"), std::string::npos) << shown;
    EXPECT_EQ(shown.find(kNoEngine), std::string::npos) << shown;
  }
}

TEST_F(CallBridgeE2e, AnUnansweredCallRingsItsWholeMinuteAndEndsAsMissedOnBoth) {
  set_up(true);
  ChatBackend& caller = *caller_;
  const auto dialed = std::chrono::steady_clock::now();
  caller.toggle_call();
  ASSERT_TRUE(mailbox_.wait_for("ringing", kPatience)) << callee_side();
  // The caller dials until the offer's minute is over; its own chat never reads as a call to
  // answer.
  const auto incoming = q("\u260E Входящий защищённый звонок \u00B7 нажмите, чтобы ответить");
  ASSERT_TRUE(poll_until(
      [&] {
        EXPECT_NE(caller.conversation_preview_at(0), incoming);
        return !caller.call_active();
      },
      90s))
      << caller.call_phase().toStdString() << " / " << caller.status().toStdString();
  const auto dialing = std::chrono::steady_clock::now() - dialed;
  EXPECT_GE(dialing, 55s) << caller.status().toStdString();
  EXPECT_LE(dialing, 66s);
  EXPECT_EQ(caller.call_phase(), q("missed"));
  // A sync pass that ends just after may put its own line over the status, so what the caller
  // was shown is read from the record of status lines.
  const std::string shown = test::read_text_file(caller_files_.statuses);
  EXPECT_NE(shown.find("Не удалось дозвониться"), std::string::npos) << shown;
  EXPECT_EQ(caller.conversation_preview_at(0), q("\u260E Исходящий аудиозвонок"));

  const auto rang = mailbox_.wait_for("rang", 30s);
  ASSERT_TRUE(rang) << callee_side();
  std::istringstream said(*rang);
  long long rang_ms = 0;
  std::string phase;
  said >> rang_ms >> phase;
  EXPECT_GE(rang_ms, 55'000) << *rang;
  EXPECT_EQ(phase, "missed") << *rang;
  mailbox_.post("finish", "");
  EXPECT_EQ(callee_->wait_for(kPatience), 0) << callee_side();
}

TEST(CallBridgeEnvironment, TheProgramsEnvironmentRunsCallsOnTheMediaLayersEngine) {
  const BackendEnvironment environment = program_services();
  ASSERT_TRUE(environment.call_engine);
  const std::unique_ptr<backend::CallEngine> engine = environment.call_engine();
  EXPECT_NE(dynamic_cast<call::WebrtcCallEngine*>(engine.get()), nullptr);
}

}  // namespace
}  // namespace zb::bridge
