// Linking a new device to an account through two ChatBackends on the devserver, each over its
// own data folder and credential store: the trusted device shows the code, the new device joins
// with it, both show the same words, the trusted device approves, the new device confirms and
// is activated, the trusted device's poll ends the link and lists the new device; then the
// trusted device deactivates it.

#include <gtest/gtest.h>

#include <QtCore/QString>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "bridge/bridge_test_support.hpp"
#include "bridge/chat_backend.hpp"
#include "bridge/chat_backend_state.hpp"
#include "devserver/devserver_api.hpp"
#include "support/temp_dir.hpp"

namespace zb::bridge {
namespace {

QString q(const std::string& utf8) { return QString::fromStdString(utf8); }

// Consents to every prompt.
class ConsentingGate final : public platform::ConsentGate {
 public:
  platform::ConsentResult require_windows_hello(std::string_view) override { return {}; }
};

class DeviceLinkingE2eTest : public test::DevserverSuite {
 protected:
  // A backend over its own data folder and credential store.
  std::unique_ptr<ChatBackend> device(const test::TempDir& folder,
                                      std::shared_ptr<test::MemoryCredentialStore> credentials) {
    const test::ScopedEnv local_app_data{"LOCALAPPDATA", folder.path().string()};
    auto environment = test::test_environment(std::move(credentials));
    environment.server_origin = server_->origin();
    environment.consent_gate = &gate_;
    install_backend_environment(environment);
    return std::make_unique<ChatBackend>();
  }

  // Every status `backend` shows from now on, in order.
  static std::shared_ptr<std::vector<std::string>> record_statuses(ChatBackend& backend) {
    auto shown = std::make_shared<std::vector<std::string>>();
    QObject::connect(&backend, &ChatBackend::statusChanged, &backend,
                     [&backend, shown] { shown->push_back(backend.status().toStdString()); });
    return shown;
  }

  static bool reaches(const std::function<bool()>& done) {
    return test::spin_until(done, std::chrono::seconds(30));
  }

  ConsentingGate gate_;
  test::TempDir trusted_folder_;
  test::TempDir new_folder_;
};

TEST_F(DeviceLinkingE2eTest, ANewDeviceJoinsWithTheCodeAndIsThenDeactivated) {
  auto trusted = device(trusted_folder_, std::make_shared<test::MemoryCredentialStore>());
  auto fresh = device(new_folder_, std::make_shared<test::MemoryCredentialStore>());
  const auto trusted_statuses = record_statuses(*trusted);
  const auto fresh_statuses = record_statuses(*fresh);
  const auto invitation = test::create_invitation(*server_);
  ASSERT_TRUE(invitation) << invitation.error().to_string();
  trusted->activate(q(*invitation), q("Алиса"));
  ASSERT_TRUE(reaches([&] { return trusted->status() == q("E2EE-синхронизация активна"); }))
      << trusted->status().toStdString();

  trusted->begin_device_link(q("Ноутбук"), q("linux"));
  ASSERT_TRUE(reaches([&] { return !trusted->device_link_code().isEmpty(); }))
      << trusted->device_link_state().toStdString();
  const std::string code = trusted->device_link_code().toStdString();
  fresh->connect_existing_account(q(code), q("Ноутбук"));
  ASSERT_TRUE(reaches([&] {
    return fresh->target_link_state() == q("sas_ready") &&
           trusted->device_link_state() == q("sas_pending");
  })) << fresh->status().toStdString() << " / " << trusted->device_link_state().toStdString();
  EXPECT_FALSE(fresh->target_link_sas().isEmpty());
  EXPECT_EQ(fresh->target_link_sas(), trusted->device_link_sas());

  // The approval waits for the new device's claim, which its confirmation makes.
  trusted->approve_device_link();
  EXPECT_EQ(trusted->device_link_state(), q("approving"));
  fresh->confirm_existing_account_sas();
  ASSERT_TRUE(reaches([&] {
    return trusted->device_link_state() == q("key_setup") &&
           fresh->target_link_state() == q("consumed");
  })) << trusted->status().toStdString() << " / " << fresh->status().toStdString();
  EXPECT_NE(std::ranges::find(*fresh_statuses, "Устройство подключено"), fresh_statuses->end());
  EXPECT_TRUE(fresh->activated());
  const std::string new_device = fresh->device_id().toStdString();
  EXPECT_TRUE(reaches([&] { return fresh->status() == q("E2EE-синхронизация активна"); }))
      << fresh->status().toStdString();

  const auto lists_new_device_as = [&](const char* state) {
    for (int i = 0; i < trusted->account_device_count(); ++i) {
      const std::string row = trusted->account_device_at(i).toStdString();
      if (row.find(new_device) != std::string::npos &&
          row.find(std::string(R"("state":")") + state + "\"") != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(reaches([&] {
    if (trusted->device_link_state() != q("consumed")) trusted->refresh_device_link();
    return trusted->device_trust_state() == q("verified") && lists_new_device_as("active");
  })) << trusted->device_link_state().toStdString() << " "
      << trusted->device_trust_state().toStdString();
  EXPECT_EQ(trusted->device_link_code(), QString());

  trusted->deactivate_account_device(q(new_device));
  EXPECT_EQ(trusted->device_trust_state(), q("deactivating"));
  ASSERT_TRUE(reaches([&] { return trusted->device_trust_state() != q("deactivating"); }));
  EXPECT_EQ(trusted->device_trust_state(), q("verified")) << trusted->status().toStdString();
  EXPECT_TRUE(lists_new_device_as("revoked"));

  // No secret of the link or of either session reaches a log line or a status.
  const std::vector<std::string> secrets = {*invitation, code, code.substr(4),
                                            trusted->backend_state().access_token.value_or("?"),
                                            fresh->backend_state().access_token.value_or("?")};
  std::string shown = test::startup_log(trusted_folder_.path()) +
                      test::startup_log(new_folder_.path());
  for (const auto* statuses : {trusted_statuses.get(), fresh_statuses.get()}) {
    for (const std::string& status : *statuses) shown += status + "\n";
  }
  for (const std::string& secret : secrets) {
    ASSERT_GT(secret.size(), 8U);
    EXPECT_EQ(shown.find(secret), std::string::npos) << "a secret was shown";
  }
}

}  // namespace
}  // namespace zb::bridge
