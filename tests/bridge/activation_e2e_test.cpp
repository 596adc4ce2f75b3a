// Activating this device through ChatBackend against the devserver: the checks before anything
// starts, one activation at a time, and what a success, a spent invitation and a credential
// store that refuses the session or the key leave in the properties.

#include <gtest/gtest.h>

#include <QtCore/QObject>
#include <QtCore/QString>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bridge/bridge_test_support.hpp"
#include "bridge/chat_backend.hpp"
#include "bridge/chat_backend_state.hpp"
#include "devserver/devserver_api.hpp"
#include "support/temp_dir.hpp"
#include "zb/base/random.hpp"
#include "zb/base/uuid.hpp"
#include "zb/net/activation.hpp"
#include "zb/net/credential_store.hpp"
#include "zb/net/runtime.hpp"

namespace zb::bridge {
namespace {

using test::q;

// Activates a device through ChatBackend against a devserver, with a temporary data folder and an
// in-memory credential store. SetUp installs the environment that points at the server, and each
// test builds its ChatBackend afterwards. The call to activate() returns while the work still
// runs, so the tests spin until a property changes and look up passing statuses in a recorded
// list. A direct call of net::activate_with_invitation plays another device, which either spends
// an invitation first or shows that it was left unspent.
class ActivationE2eTest : public test::DevserverSuite {
 protected:
  void SetUp() override {
    auto environment = test::test_environment(credentials_);
    environment.server_origin = server_->origin();
    install_backend_environment(environment);
  }

  std::string invitation() {
    auto created = test::create_invitation(*server_);
    EXPECT_TRUE(created) << created.error().to_string();
    // A failed creation is reported above and the test goes on with an empty invitation, because
    // ASSERT cannot be used in a function that returns a value.
    return created.value_or("");
  }

  // Every status the backend showed, in order.
  static std::shared_ptr<std::vector<std::string>> record_statuses(ChatBackend& backend) {
    // Shared between the caller and the connected lambda, so the list lives as long as either of
    // them needs it.
    auto shown = std::make_shared<std::vector<std::string>>();
    // The backend is also the context object, which ends the connection together with it.
    QObject::connect(&backend, &ChatBackend::statusChanged, &backend,
                     [&backend, shown] { shown->push_back(backend.status().toStdString()); });
    return shown;
  }

  static bool contains(const std::vector<std::string>& shown, const std::string& text) {
    return std::ranges::find(shown, text) != shown.end();
  }

  // Declared before the variable below, whose initializer reads its path, and therefore destroyed
  // after it.
  test::TempDir folder_;
  test::ScopedEnv local_app_data_{"LOCALAPPDATA", folder_.path().string()};
  std::shared_ptr<test::MemoryCredentialStore> credentials_ =
      std::make_shared<test::MemoryCredentialStore>();
};

TEST_F(ActivationE2eTest, ABlankNameOrInvitationStartsNothing) {
  ChatBackend backend;
  // A blank name with a valid invitation, a blank invitation with a valid name, and both empty.
  for (const auto& [invite, name] : std::vector<std::pair<std::string, std::string>>{
           {invitation(), "  "}, {" \t", "Алиса"}, {"", ""}}) {
    // Resets the text, so that each round has to show the message anew.
    backend.setStatus(q("before"));
    backend.activate(q(invite), q(name));
    EXPECT_EQ(backend.status(), q("Введите приглашение и имя"));
    EXPECT_FALSE(backend.busy());
  }
}

// A pasted invitation comes with blanks, a tab or a line break around it; the server sees it,
// and the name, without them.
TEST_F(ActivationE2eTest, AValidInvitationActivatesAndStartsTheSync) {
  ChatBackend backend;
  const auto shown = record_statuses(backend);
  const std::string second = invitation();
  backend.activate(q(" \t" + invitation() + "\r\n"), q(" Алиса\n"));
  EXPECT_TRUE(backend.busy());
  EXPECT_EQ(backend.status(), q("Активируем устройство…"));
  // Nothing spins between the two calls, so this one arrives while the first is still busy.
  backend.activate(q(second), q("Боб"));
  EXPECT_EQ(backend.backend_state().busy_operations, 1) << "the second call started nothing";

  ASSERT_TRUE(test::spin_until([&] { return backend.activated(); }, std::chrono::seconds(20)))
      << backend.status().toStdString();
  EXPECT_FALSE(backend.busy());
  // A passing status that the sync soon replaces, hence the lookup in the recorded list.
  EXPECT_TRUE(contains(*shown, "Устройство активировано · запускается E2EE"));
  EXPECT_TRUE(Uuid::parse(backend.device_id().toStdString()));
  EXPECT_EQ(backend.display_name(), q("Алиса"));
  EXPECT_TRUE(backend.e2ee_ready());
  EXPECT_TRUE(backend.backend_state().sync_running);
  EXPECT_TRUE(test::spin_until([&] { return contains(*shown, "E2EE активировано"); },
                               std::chrono::seconds(20)));

  // The untouched second invitation still activates: the call made while busy sent nothing.
  net::WorkerRuntime runtime;
  // A store of its own, no database path and a writer that does nothing keep this activation away
  // from the backend's account.
  test::MemoryCredentialStore other;
  EXPECT_TRUE(runtime.run(net::activate_with_invitation(
      {"Боб", second, std::nullopt},
      {server_->origin(), other, SystemRandom::instance(),
       [](auto&&...) -> Status { return {}; }})));
}

TEST_F(ActivationE2eTest, FailuresOfTheServerAndOfTheCredentialStore) {
  // The expected text of the last case comes from making the same key write fail here, so the test
  // need not repeat the wording.
  test::MemoryCredentialStore refusing_key;
  refusing_key.fail_write(net::kPickleKeyAccount);
  SeededRandom random(3);
  const std::string key_text =
      net::load_or_create_pickle_key(refusing_key, random).error().to_string();
  struct Case {
    const char* label;
    std::function<void(test::MemoryCredentialStore&)> prepare;
    bool spent_invitation;
    std::string status;
    bool activated;
    bool e2ee_ready;
  };
  // A refused session still leaves encryption ready, while a refused key leaves the device
  // activated without it.
  const std::vector<Case> cases = {
      {"spent invitation", [](auto&) {}, true, "Приглашение недействительно или уже использовано",
       false, false},
      {"session refused", [](auto& store) { store.fail_write(net::kSessionAccount); }, false,
       "Устройство активировано, но сессию сохранить не удалось", true, true},
      {"key refused", [](auto& store) { store.fail_write(net::kPickleKeyAccount); }, false,
       key_text, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets its own folder and credential store, so an account activated in one case is
    // not found in the next.
    test::TempDir folder;
    test::ScopedEnv local_app_data{"LOCALAPPDATA", folder.path().string()};
    auto credentials = std::make_shared<test::MemoryCredentialStore>();
    c.prepare(*credentials);
    auto environment = test::test_environment(credentials);
    environment.server_origin = server_->origin();
    install_backend_environment(environment);
    std::string invite = invitation();
    if (c.spent_invitation) {
      net::WorkerRuntime runtime;
      test::MemoryCredentialStore other;
      ASSERT_TRUE(runtime.run(net::activate_with_invitation(
          {"Боб", invite, std::nullopt},
          {server_->origin(), other, SystemRandom::instance(),
           [](auto&&...) -> Status { return {}; }})));
    }
    ChatBackend backend;
    const auto shown = record_statuses(backend);
    backend.activate(q(invite), q("Алиса"));
    // Waits for the end of the operation and not for activated(), which stays false for the spent
    // invitation.
    ASSERT_TRUE(test::spin_until([&] { return !backend.busy(); }, std::chrono::seconds(20)));
    EXPECT_TRUE(contains(*shown, c.status));
    EXPECT_EQ(backend.activated(), c.activated);
    EXPECT_EQ(backend.e2ee_ready(), c.e2ee_ready);
    // Only a failed activation ends on its own status; after a success a later step may already
    // have replaced it.
    if (!c.activated) {
      EXPECT_EQ(backend.status(), q(c.status));
    }
  }
}

}  // namespace
}  // namespace zb::bridge
