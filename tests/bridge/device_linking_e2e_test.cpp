// Linking a new device to an account through the devserver with two processes, each driving its
// own ChatBackend over its own data folder and credential file, both asking a fake polkit
// authority on a private bus for consent. This process is the trusted device; the new device
// is the program linking_new_device, and the two pass the code, the words and their progress
// through a mailbox folder. Afterwards no secret of the link or of either device is found in
// either process's log, console or statuses.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QString>
#include <QtCore/QThread>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "backend/platform/consent_gate.hpp"
#include "backend/session_keyring.hpp"
#include "bridge/bridge_test_support.hpp"
#include "bridge/chat_backend.hpp"
#include "bridge/linking_devices.hpp"
#include "devserver/devserver_api.hpp"
#include "platform/fake_bus_services.hpp"
#include "support/child_process.hpp"
#include "support/file_credential_store.hpp"
#include "support/temp_dir.hpp"
#include "zb/base/base64.hpp"
#include "zb/base/handover.hpp"
#include "zb/multi_device/manual_link_code.hpp"
#include "zb/net/credential_store.hpp"

namespace zb::bridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::testing::FakePolkitAuthority;

constexpr auto kPatience = 30s;

QString q(const std::string& utf8) {
  return QString::fromStdString(utf8);
}

// A fake polkit authority answering on a thread of its own, as the system's authority does.
class AuthorityThread {
 public:
  explicit AuthorityThread(const std::string& bus_address) {
    thread_.start();
    context_.moveToThread(&thread_);
    QStringList actions;
    for (const platform::ConsentAction& action : platform::kConsentActions) {
      actions.push_back(q(std::string(action.action_id)));
    }
    on_thread([&] { authority_ = std::make_unique<FakePolkitAuthority>(bus_address, actions); });
  }
  ~AuthorityThread() {
    on_thread([&] { authority_.reset(); });
    thread_.quit();
    thread_.wait();
  }

  FakePolkitAuthority& authority() { return *authority_; }

 private:
  // Runs `work` on the authority's thread and waits for it. The wait is our own, not a blocking
  // queued call: Qt's blocking call reads the caller's stack after the work has run, behind a
  // futex-based semaphore that ThreadSanitizer does not see.
  void on_thread(const std::function<void()>& work) {
    Completion completion;
    QMetaObject::invokeMethod(&context_, HandedCall(work, completion), Qt::QueuedConnection);
    std::unique_lock lock(completion.mutex);
    completion.ended.wait(lock, [&] { return completion.done; });
  }

  struct Completion {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
  };

  // The call as Qt's queue holds it. Qt copies it into the queue on the calling thread and runs
  // it on the authority's, ordering the threads with futexes that ThreadSanitizer does not see:
  // each copy declares its hand-over and the run takes it over; the run's end is reported under
  // the completion's mutex, which orders the work's results before the caller's return.
  struct HandedCall {
    HandedCall(const std::function<void()>& to_run, Completion& to_end)
        : work(&to_run), completion(&to_end) {}
    HandedCall(const HandedCall& other) : work(other.work), completion(other.completion) {
      handed_over(this);
    }
    HandedCall& operator=(const HandedCall&) = delete;
    ~HandedCall() { taken_over(this); }
    void operator()() const {
      taken_over(this);
      (*work)();
      const std::lock_guard lock(completion->mutex);
      completion->done = true;
      completion->ended.notify_one();
    }
    const std::function<void()>* work;
    Completion* completion;
  };

  QThread thread_;
  QObject context_;
  std::unique_ptr<FakePolkitAuthority> authority_;
};

// The state of the row of `device_id` in `backend`'s account devices; none when it is not
// listed.
std::optional<std::string> listed_state(ChatBackend& backend, const std::string& device_id) {
  for (int i = 0; i < backend.account_device_count(); ++i) {
    const QJsonObject row = QJsonDocument::fromJson(backend.account_device_at(i).toUtf8()).object();
    if (row.value("device_id").toString().toStdString() == device_id) {
      return row.value("state").toString().toStdString();
    }
  }
  return std::nullopt;
}

fs::path folder(const fs::path& path) {
  fs::create_directories(path);
  return path;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string text;
  for (const std::uint8_t byte : bytes) text += fmt::format("{:02x}", byte);
  return text;
}

// One device's files: its data folder, its credential file and the statuses it showed.
struct DeviceFiles {
  explicit DeviceFiles(const fs::path& root, const std::string& name)
      : data(folder(root / name)),
        credentials(root / (name + "-credentials")),
        statuses(root / (name + "-statuses.txt")) {}
  fs::path data;
  fs::path credentials;
  fs::path statuses;

  // The session's tokens and the key of the encryption state, as the credential file keeps them.
  std::vector<std::pair<std::string, std::string>> secrets() const {
    test::FileCredentialStore store(credentials);
    std::vector<std::pair<std::string, std::string>> found;
    const auto session = net::load_stored_session(store);
    EXPECT_TRUE(session) << session.error().to_string();
    if (session) {
      found.emplace_back("access token", session->access_token);
      // An activated device's session has none.
      if (!session->refresh_token.empty()) {
        found.emplace_back("refresh token", session->refresh_token);
      }
    }
    const auto key = store.value(net::kPickleKeyAccount);
    EXPECT_TRUE(key && *key) << "no pickle key was stored";
    if (key && *key) found.emplace_back("pickle key", **key);
    return found;
  }
};

class DeviceLinkingE2eTest : public test::DevserverSuite {
 protected:
  void SetUp() override {
    auto bus = test::SessionKeyring::start(test::SessionKeyring::Services::bus_only);
    ASSERT_TRUE(bus) << bus.error().to_string();
    bus_ = std::move(*bus);
    system_bus_.emplace("DBUS_SYSTEM_BUS_ADDRESS", bus_->bus_address());
    authority_.emplace(bus_->bus_address());
    // Adding the link, approving it, connecting the new device and deactivating it; anything
    // more is refused rather than left waiting.
    for (int i = 0; i < 4; ++i)
      authority_->authority().script(FakePolkitAuthority::Answer::authorized);
    authority_->authority().script(FakePolkitAuthority::Answer::error);
  }

  void TearDown() override {
    authority_.reset();
    system_bus_.reset();
    bus_.reset();
  }

  test::TempDir root_;
  DeviceFiles trusted_files_{root_.path(), "trusted"};
  DeviceFiles new_files_{root_.path(), "new"};
  fs::path mailbox_folder_ = folder(root_.path() / "mailbox");
  test::Mailbox mailbox_{mailbox_folder_};
  std::unique_ptr<test::SessionKeyring> bus_;
  std::optional<test::ScopedEnv> system_bus_;
  std::optional<AuthorityThread> authority_;
};

TEST_F(DeviceLinkingE2eTest, ANewDeviceJoinsWithTheCodeAndIsThenDeactivated) {
  test::ChildProcess new_device(
      {ZB_LINKING_NEW_DEVICE_PATH, mailbox_folder_.string(), server_->origin(),
       new_files_.credentials.string(), new_files_.statuses.string()},
      {{"LOCALAPPDATA", new_files_.data.string()}, {"QT_QPA_PLATFORM", "offscreen"}},
      root_.path() / "new-console.txt");
  ASSERT_TRUE(new_device.started());
  // What the new device reports when a step did not come.
  const auto new_side = [&] { return mailbox_.failure() + "\n" + new_device.output(); };

  const test::ScopedEnv local_app_data{"LOCALAPPDATA", trusted_files_.data.string()};
  test::install_linking_device_environment(server_->origin(), trusted_files_.credentials);
  ChatBackend trusted;
  test::write_statuses_to(trusted, trusted_files_.statuses);
  const auto invitation = test::create_invitation(*server_);
  ASSERT_TRUE(invitation) << invitation.error().to_string();
  trusted.activate(q(*invitation), q("Алиса"));
  ASSERT_TRUE(test::spin_until([&] { return trusted.status() == q("E2EE-синхронизация активна"); },
                               kPatience))
      << trusted.status().toStdString();

  trusted.begin_device_link(q("Ноутбук"), q("linux"));
  ASSERT_TRUE(test::spin_until([&] { return !trusted.device_link_code().isEmpty(); }, kPatience))
      << trusted.device_link_state().toStdString() << " / " << trusted.status().toStdString();
  const std::string code = trusted.device_link_code().toStdString();
  mailbox_.post("code", code);

  const auto words = mailbox_.wait_for("words", kPatience);
  ASSERT_TRUE(words) << new_side();
  ASSERT_TRUE(
      test::spin_until([&] { return trusted.device_link_state() == q("sas_pending"); }, kPatience))
      << trusted.device_link_state().toStdString();
  EXPECT_FALSE(words->empty());
  EXPECT_EQ(*words, trusted.device_link_sas().toStdString());

  // The approval starts once the authority has answered, without holding the interface thread.
  trusted.approve_device_link();
  EXPECT_EQ(trusted.device_link_state(), q("sas_pending"));
  ASSERT_TRUE(
      test::spin_until([&] { return trusted.device_link_state() != q("sas_pending"); }, kPatience));
  EXPECT_TRUE(trusted.device_link_state() == q("approving") ||
              trusted.device_link_state() == q("key_setup"))
      << trusted.device_link_state().toStdString() << " / " << trusted.status().toStdString();
  mailbox_.post("approved", "");
  const auto new_device_id = mailbox_.wait_for("joined", kPatience);
  ASSERT_TRUE(new_device_id) << new_side() << " / trusted: " << trusted.status().toStdString();

  // The trusted device follows the link until the server reports it used.
  ASSERT_TRUE(test::spin_until(
      [&] {
        if (trusted.device_link_state() != q("consumed")) trusted.refresh_device_link();
        return trusted.device_link_state() == q("consumed") &&
               trusted.device_trust_state() == q("verified") &&
               listed_state(trusted, *new_device_id) == "active";
      },
      kPatience))
      << trusted.device_link_state().toStdString() << " / "
      << trusted.device_trust_state().toStdString() << " / " << trusted.status().toStdString();
  EXPECT_EQ(trusted.device_link_code(), QString());

  trusted.deactivate_account_device(q(*new_device_id));
  ASSERT_TRUE(test::spin_until([&] { return trusted.device_trust_state() == q("deactivating"); },
                               kPatience));
  ASSERT_TRUE(test::spin_until([&] { return trusted.device_trust_state() != q("deactivating"); },
                               kPatience));
  EXPECT_EQ(trusted.device_trust_state(), q("verified")) << trusted.status().toStdString();
  EXPECT_EQ(listed_state(trusted, *new_device_id), "revoked");

  mailbox_.post("finish", "");
  EXPECT_EQ(new_device.wait_for(kPatience), 0) << new_side();
  const std::string new_statuses = test::read_text_file(new_files_.statuses);
  EXPECT_NE(new_statuses.find("Устройство подключено\n"), std::string::npos) << new_statuses;

  // Each process asked the authority about itself, for each gated step in turn: the new device
  // when it confirms the words, after the trusted device's approval.
  const auto checks = authority_->authority().checks();
  const std::vector<std::pair<std::string_view, pid_t>> expected = {
      {platform::kConsentActions[0].action_id, ::getpid()},
      {platform::kConsentActions[1].action_id, ::getpid()},
      {platform::kConsentActions[3].action_id, new_device.pid()},
      {platform::kConsentActions[2].action_id, ::getpid()},
  };
  ASSERT_EQ(checks.size(), expected.size());
  for (std::size_t i = 0; i < checks.size(); ++i) {
    EXPECT_EQ(checks[i].action_id.toStdString(), expected[i].first) << i;
    EXPECT_EQ(checks[i].subject.value("pid").toUInt(), static_cast<uint>(expected[i].second)) << i;
  }

  // No secret reaches a log line, the console or a status of either process.
  const auto link = multi_device::parse_manual_link_code(code);
  ASSERT_TRUE(link) << link.error().to_string();
  std::vector<std::pair<std::string, std::string>> secrets = {
      {"invitation", *invitation},
      {"link code", code},
      {"link code without its prefix", code.substr(4)},
      {"capability", base64_encode(link->capability.view(), Base64::url_unpadded)},
      {"capability in standard base64",
       base64_encode(link->capability.view(), Base64::std_unpadded)},
      {"capability in hex", hex(link->capability.view())},
  };
  for (const DeviceFiles* files : {&trusted_files_, &new_files_}) {
    for (auto& [what, value] : files->secrets()) {
      secrets.emplace_back(files->data.filename().string() + " " + what, value);
    }
  }
  // Each text, with a line that shows it was read whole.
  const std::vector<std::pair<std::string, std::string_view>> texts = {
      {test::read_logs(trusted_files_.data), "/approve -> 200"},
      {test::read_logs(new_files_.data), "/claim -> 200"},
      {new_device.output(), ""},
      {test::read_text_file(trusted_files_.statuses), "Устройство активировано"},
      {new_statuses, "Устройство подключено"},
  };
  std::string shown;
  for (const auto& [text, read] : texts) {
    EXPECT_NE(text.find(read), std::string::npos) << "not read: " << read;
    shown += text;
  }
  for (const auto& [what, value] : secrets) {
    EXPECT_GT(value.size(), 16U) << what;
    EXPECT_EQ(shown.find(value), std::string::npos) << what << " was shown";
  }
}

}  // namespace
}  // namespace zb::bridge
