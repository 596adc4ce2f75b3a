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

TEST(CallBridgeE2e, TheCallerRingsTheCalleeBothConnectAndTheHangUpEndsBoth) {
  auto coturn = test::CoturnProcess::start();
  ASSERT_TRUE(coturn) << coturn.error().to_string();
  test::TempDir root;
  auto server = e2e::start_devserver_beside(**coturn, root.path());
  ASSERT_TRUE(server) << server.error().to_string();
  const auto caller_invitation = test::create_invitation(**server);
  const auto callee_invitation = test::create_invitation(**server);
  ASSERT_TRUE(caller_invitation && callee_invitation);

  const DeviceFiles caller_files(root.path(), "caller");
  const DeviceFiles callee_files(root.path(), "callee");
  const test::Mailbox mailbox(folder(root.path() / "mailbox"));
  test::ChildProcess callee(
      {ZB_CALL_ANSWERING_DEVICE_PATH, (root.path() / "mailbox").string(), (*server)->origin(),
       callee_files.credentials.string(), callee_files.statuses.string(), *callee_invitation},
      {{"LOCALAPPDATA", callee_files.data.string()}, {"QT_QPA_PLATFORM", "offscreen"}},
      root.path() / "callee-console.txt");
  ASSERT_TRUE(callee.started());
  const auto callee_side = [&] { return mailbox.failure() + "\n" + callee.output(); };

  const test::ScopedEnv local_app_data{"LOCALAPPDATA", caller_files.data.string()};
  test::install_calling_device_environment((*server)->origin(), caller_files.credentials, 440);
  ChatBackend caller;
  test::write_statuses_to(caller, caller_files.statuses);
  caller.activate(q(*caller_invitation), q("Алиса"));
  ASSERT_TRUE(test::spin_until([&] { return caller.status() == q("E2EE-синхронизация активна"); },
                               kPatience))
      << caller.status().toStdString();
  const auto callee_device = mailbox.wait_for("device", kPatience);
  ASSERT_TRUE(callee_device) << callee_side();

  caller.create_direct(q(*callee_device), QString());
  ASSERT_TRUE(test::spin_until([&] { return !caller.busy(); }, kPatience));
  ASSERT_EQ(caller.status(), q("Прямой чат создан"));

  caller.toggle_call();
  EXPECT_EQ(caller.call_phase(), q("dialing"));
  ASSERT_TRUE(mailbox.wait_for("connected", kPatience)) << callee_side();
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
  const auto callee_ended = mailbox.wait_for("ended", kPatience);
  ASSERT_TRUE(callee_ended) << callee_side();
  mailbox.post("finish", "");
  EXPECT_EQ(callee.wait_for(kPatience), 0) << callee_side();

  for (const fs::path& statuses : {caller_files.statuses, callee_files.statuses}) {
    const std::string shown = test::read_text_file(statuses);
    EXPECT_NE(shown.find("Защищённый звонок"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Звонок завершён"), std::string::npos) << shown;
    EXPECT_EQ(shown.find(kNoEngine), std::string::npos) << shown;
  }
}

TEST(CallBridgeE2e, TheProgramsEnvironmentRunsCallsOnTheMediaLayersEngine) {
  const BackendEnvironment environment = program_services();
  ASSERT_TRUE(environment.call_engine);
  const std::unique_ptr<backend::CallEngine> engine = environment.call_engine();
  EXPECT_NE(dynamic_cast<call::WebrtcCallEngine*>(engine.get()), nullptr);
}

}  // namespace
}  // namespace zb::bridge
