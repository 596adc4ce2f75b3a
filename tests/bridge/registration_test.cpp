// ChatBackend as the QML element of Zembrik.Spike, and the credential store each backend gets
// from the environment at its construction.

#include <gtest/gtest.h>

#include <QtCore/QMetaType>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>
#include <QtQml/QQmlExtensionPlugin>
#include <memory>
#include <optional>

#include "bridge/bridge_test_support.hpp"
#include "bridge/chat_backend.hpp"
#include "bridge/chat_backend_state.hpp"
#include "support/credential_file_setting.hpp"
#include "support/file_credential_store.hpp"
#include "support/temp_dir.hpp"

Q_IMPORT_QML_PLUGIN(Zembrik_Spike_plugin)

namespace zb::bridge {
namespace {

// A store whose drop runs a test's hook, to see what the state's drop finds.
class ObservedStore final : public net::CredentialStore {
 public:
  std::function<void()> on_drop;
  ~ObservedStore() override {
    if (on_drop) on_drop();
  }
  Result<std::unique_ptr<net::CredentialEntry>> open(std::string_view) override {
    return fail("not used");
  }
};

TEST(Registration, TheInlineDocumentCreatesABackendAndTheEngineDropsItInOrder) {
  auto store = std::make_shared<ObservedStore>();
  std::weak_ptr<ObservedStore> watched = store;
  BackendEnvironment environment = test::test_environment(nullptr);
  environment.credential_store = [&store] { return std::exchange(store, nullptr); };
  install_backend_environment(environment);

  std::optional<QueueResult> post_during_drop;
  {
    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent component(&engine);
    component.setData("import Zembrik.Spike 1.0; ChatBackend {}", QUrl());
    ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
    QObject* created = component.create();
    ASSERT_NE(created, nullptr) << component.errorString().toStdString();
    auto* backend = qobject_cast<ChatBackend*>(created);
    ASSERT_NE(backend, nullptr);
    created->setParent(&engine);  // dropped with the engine, as the window's children are
    QtThreadHandle handle = backend->qt_thread();
    watched.lock()->on_drop = [handle, &post_during_drop] {
      post_during_drop = queue_result(handle, [](ChatBackend&) {});
    };
  }
  EXPECT_TRUE(watched.expired());
  EXPECT_EQ(post_during_drop, QueueResult::object_destroyed);
  EXPECT_TRUE(QMetaType::fromName("ChatBackend*").isValid());
}

class CredentialFactoryTest : public ::testing::Test {
 protected:
  void SetUp() override { install_backend_environment(test::test_environment(memory_)); }
  std::shared_ptr<test::MemoryCredentialStore> memory_ =
      std::make_shared<test::MemoryCredentialStore>();
  test::TempDir folder_;
};

TEST_F(CredentialFactoryTest, EachBackendFollowsTheSettingAsItStandsAtItsConstruction) {
  const auto first_file = folder_.path() / "first.json";
  const auto second_file = folder_.path() / "second.json";
  for (const auto& [file, value] : {std::pair{first_file, "one"}, std::pair{second_file, "two"}}) {
    const test::ScopedEnv setting(std::string(test::kCredentialFileSetting), file.string());
    ChatBackend backend;
    auto entry = backend.backend_state().credentials->open("default-session");
    ASSERT_TRUE(entry.has_value());
    ASSERT_TRUE((*entry)->write(value).has_value());
    const auto read = (*entry)->read();
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, value);
  }
  EXPECT_EQ(*test::FileCredentialStore(first_file).value("default-session"), "one");
  EXPECT_EQ(*test::FileCredentialStore(second_file).value("default-session"), "two");
  EXPECT_FALSE(memory_->value("default-session").has_value());
}

TEST_F(CredentialFactoryTest, WithoutTheSettingTheGivenStoreIsUsed) {
  const test::ScopedEnv setting(std::string(test::kCredentialFileSetting), std::nullopt);
  ChatBackend backend;
  EXPECT_EQ(backend.backend_state().credentials, memory_);
}

}  // namespace
}  // namespace zb::bridge
