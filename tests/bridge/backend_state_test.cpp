// A ChatBackend over a real database in a temporary data folder: what a start restores into
// the properties, and what the preference, profile and draft invokables leave for the next
// start.

#include <gtest/gtest.h>

#include <QtCore/QString>
#include <QtTest/QSignalSpy>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bridge/bridge_test_support.hpp"
#include "bridge/chat_backend.hpp"
#include "bridge/chat_backend_state.hpp"
#include "bridge/conversation_fixture.hpp"
#include "support/temp_dir.hpp"
#include "zb/net/credential_store.hpp"
#include "zb/store/client_metadata.hpp"
#include "zb/store/local_account.hpp"

namespace zb::bridge {
namespace {

// Well-formed, but no test here creates a conversation with this id; the draft calls take it all
// the same, while "not-an-id" is refused.
constexpr const char* kConversation = "0f8f7c3e-2b1a-4c5d-9e6f-112233445566";

using test::q;

// Successive starts share one data folder and one credential store, so whatever a later backend
// knows of an earlier one has passed through those two.
class BackendStateTest : public ::testing::Test {
 protected:
  // The environment has to be installed before start(), because the ChatBackend is constructed
  // without arguments and has no other way to receive the credential store.
  void SetUp() override {
    install_backend_environment(test::test_environment(credentials_));
  }
  std::unique_ptr<ChatBackend> start() { return std::make_unique<ChatBackend>(); }
  // The database of the data folder, created with its schema when missing.
  store::LocalStore database() const {
    // The same path the backend derives from LOCALAPPDATA, so rows written here before start() are
    // what the backend restores.
    auto opened = store::open_local_store(folder_.path() / "Zembrik" / "client.sqlite3");
    EXPECT_TRUE(opened);
    // A failed open is recorded by the expectation above and yields an empty store instead of
    // reading a result that holds no value.
    return opened.value_or(store::LocalStore{});
  }
  // An ASSERT inside a helper returns from the helper alone: after a failed save the test is
  // marked failed but runs on.
  void add_account(std::string name = "Алиса") {
    ASSERT_TRUE(store::save_local_account(database(), {kUser, kDevice, std::move(name)}));
  }
  void add_session() {
    wire::StoredSession session;
    session.access_token = "token-1";
    ASSERT_TRUE(net::save_stored_session(*credentials_, session));
  }
  // A failed read and a missing key both come back as nullopt, so comparing with an expected text
  // fails in either case.
  std::optional<std::string> stored(std::string_view key) {
    auto value = store::get_client_metadata(database(), key);
    return value ? *value : std::nullopt;
  }

  // Declared before local_app_data_, whose initializer reads the folder's path; swapping the two
  // would use an unconstructed member.
  test::TempDir folder_;
  test::ScopedEnv local_app_data_{"LOCALAPPDATA", folder_.path().string()};
  // Shared with the environment, so a test can still change the store's behaviour after SetUp has
  // handed it over.
  std::shared_ptr<test::MemoryCredentialStore> credentials_ =
      std::make_shared<test::MemoryCredentialStore>();
};

TEST_F(BackendStateTest, FreshStartShowsTheInitialValues) {
  const auto backend = start();
  EXPECT_EQ(backend->status(), q("Проверяем сервер…"));
  EXPECT_FALSE(backend->activated());
  EXPECT_FALSE(backend->e2ee_ready());
  EXPECT_EQ(backend->language(), q("ru"));
  EXPECT_EQ(backend->theme(), q("system"));
  EXPECT_EQ(backend->voice_volume(), 100);
  EXPECT_EQ(backend->voice_player_index(), -1);
  EXPECT_EQ(backend->call_phase(), q("idle"));
  EXPECT_EQ(backend->call_state(), q("Нет активного звонка"));
  EXPECT_EQ(backend->device_trust_state(), q("not_verified"));
  EXPECT_EQ(backend->peer_presence(), q("Статус неизвестен"));
  EXPECT_EQ(backend->profile_status_emoji(), q("💬"));
  EXPECT_EQ(backend->profile_accent(), q("#4DA3FF"));
  EXPECT_TRUE(backend->notifications_enabled() && backend->notification_previews() &&
              backend->screenshots_allowed() && backend->auto_download_media());
  EXPECT_EQ(backend->device_id(), QString());
  EXPECT_EQ(backend->message_count(), 0);
  // The writer runs: a draft is taken.
  EXPECT_TRUE(backend->save_conversation_draft(q(kConversation), q("{}")));
}

// Activation depends on the stored session and E2EE on the pickle key, so the second start loses
// the key and must stay activated. The test stores no pickle key itself, yet the first start has
// to report E2EE ready.
TEST_F(BackendStateTest, RestoredSessionAndKeyActivateTheBackend) {
  add_account();
  add_session();
  {
    const auto backend = start();
    EXPECT_EQ(backend->status(), q("Сессия восстановлена · E2EE запускается"));
    EXPECT_TRUE(backend->activated());
    EXPECT_TRUE(backend->e2ee_ready());
    EXPECT_EQ(backend->device_id(), q("22222222-2222-4222-8222-222222222222"));
    EXPECT_EQ(backend->display_name(), q("Алиса"));
  }
  // Names the key's account alone, so the session saved in the same store can still be read.
  credentials_->fail_open(net::kPickleKeyAccount);
  const auto backend = start();
  EXPECT_TRUE(backend->activated());
  EXPECT_FALSE(backend->e2ee_ready());
  EXPECT_EQ(backend->status(), q("Сессия восстановлена · хранилище E2EE недоступно"));
}

TEST_F(BackendStateTest, StoredPreferencesReachTheProperties) {
  // Written straight to the database, past the update methods, so the limit of 200 has to be
  // applied when the value is read.
  ASSERT_TRUE(store::set_client_metadata(database(), "ui_voice_volume", "300"));
  // "yes" does not count as true; update_preference stores true as "1".
  ASSERT_TRUE(store::set_client_metadata(database(), "notifications_enabled", "yes"));
  ASSERT_TRUE(store::set_client_metadata(database(), "ui_language", "en"));
  ASSERT_TRUE(store::set_client_metadata(database(), "ui_motion_mode", "reduced"));
  const auto backend = start();
  EXPECT_EQ(backend->voice_volume(), 200);
  EXPECT_FALSE(backend->notifications_enabled());
  EXPECT_EQ(backend->language(), q("en"));
  EXPECT_EQ(backend->motion_mode(), q("reduced"));
  EXPECT_TRUE(backend->reduced_motion());
}

// The cases run in order over one folder, so later ones see what earlier ones stored. "language
// de" expects the initial "ru" and therefore has to come before "language en", just as "theme
// Dark" comes before "theme light".
TEST_F(BackendStateTest, UpdatesAreReadBackAtTheNextStart) {
  add_account("Old");
  struct Case {
    const char* name;
    std::function<void(ChatBackend&)> update;
    std::function<void(ChatBackend&)> check;  // on the next start
  };
  const std::vector<Case> cases = {
      {"volume 0", [](ChatBackend& b) { b.update_voice_volume(0); },
       [](ChatBackend& b) { EXPECT_EQ(b.voice_volume(), 50); }},
      {"volume 1000", [](ChatBackend& b) { b.update_voice_volume(1000); },
       [&](ChatBackend& b) {
         EXPECT_EQ(b.voice_volume(), 200);
         // The limit is applied before writing too: 1000 is stored as "200", not merely shown as
         // 200 after the restart.
         EXPECT_EQ(stored("ui_voice_volume"), "200");
       }},
      {"language de", [](ChatBackend& b) { b.update_language(q("de")); },
       [](ChatBackend& b) { EXPECT_EQ(b.language(), q("ru")); }},
      {"language en", [](ChatBackend& b) { b.update_language(q("en")); },
       [](ChatBackend& b) { EXPECT_EQ(b.language(), q("en")); }},
      {"theme Dark", [](ChatBackend& b) { b.update_theme(q("Dark")); },
       [](ChatBackend& b) { EXPECT_EQ(b.theme(), q("system")); }},
      {"theme light", [](ChatBackend& b) { b.update_theme(q("light")); },
       [](ChatBackend& b) { EXPECT_EQ(b.theme(), q("light")); }},
      {"motion Reduced", [](ChatBackend& b) { b.update_motion_mode(q("Reduced")); },
       [](ChatBackend& b) {
         // Mode names are case-sensitive: "Reduced" is not "reduced", so the mode reads as
         // "system" and motion is not reduced.
         EXPECT_EQ(b.motion_mode(), q("system"));
         EXPECT_FALSE(b.reduced_motion());
       }},
      {"unknown preference", [](ChatBackend& b) { b.update_preference(q("ui_sparkles"), true); },
       [&](ChatBackend&) { EXPECT_EQ(stored("ui_sparkles"), "1"); }},
      {"previews off", [](ChatBackend& b) { b.update_preference(q("notification_previews"), false); },
       [](ChatBackend& b) { EXPECT_FALSE(b.notification_previews()); }},
      {"profile", [](ChatBackend& b) {
         // The name loses its outer spaces and the username both leading @ signs, while this
         // accent is not kept: the next start shows the initial one. The status is checked here
         // because it belongs to the backend that ran the update.
         b.update_profile(q(" Алиса "), q("@@alice_01"), q("bio"), q("🙂"), q("#e28a3b"));
         EXPECT_EQ(b.status(), q("Профиль сохранён"));
       },
       [](ChatBackend& b) {
         EXPECT_EQ(b.display_name(), q("Алиса"));
         EXPECT_EQ(b.profile_username(), q("alice_01"));
         EXPECT_EQ(b.profile_accent(), q("#4DA3FF"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The block destroys the first backend before the second starts, so the check sees stored
      // values and not those still in memory.
      const auto backend = start();
      c.update(*backend);
    }
    const auto restarted = start();
    c.check(*restarted);
  }
}

TEST_F(BackendStateTest, ProfileTheAccountCannotHoldIsNotShownAsSaved) {
  add_account("Old");
  std::string name;
  // 60 letters of two UTF-8 bytes each make 120 bytes: within the profile's limit of 80 characters
  // but over the account's 96 bytes, so the refusal comes from the account and not from the
  // earlier name check.
  for (int i = 0; i < 60; ++i) name += "ж";
  {
    const auto backend = start();
    // Counting signals also catches a name that is shown briefly and then put back, which
    // comparing the final value would miss.
    QSignalSpy name_changes(backend.get(), &ChatBackend::display_nameChanged);
    backend->update_profile(QString::fromStdString(name), q("alice"), q(""), q(""), q(""));
    EXPECT_EQ(backend->status(),
              q("Не удалось сохранить профиль: display name must contain 1..=96 bytes"));
    EXPECT_EQ(backend->display_name(), q("Old"));
    EXPECT_EQ(name_changes.count(), 0);
    // The username "alice" is valid by itself, but it must not be applied when the name beside it
    // is refused.
    EXPECT_EQ(backend->profile_username(), QString());
  }
  const auto restarted = start();
  EXPECT_EQ(restarted->display_name(), q("Old"));
  EXPECT_EQ(restarted->profile_username(), QString());
}

TEST_F(BackendStateTest, LanguageBumpsTheTranscriptRevisionEveryTime) {
  const auto backend = start();
  // Setting the language already in use still counts, so two calls take the revision from 0 to 2.
  backend->update_language(q("ru"));
  backend->update_language(q("ru"));
  EXPECT_EQ(backend->transcript_revision(), 2);
  // The largest 32-bit signed value, where one more step would overflow. The revision stays there
  // and emits no change; the spy is created after this call so that the setter's own signal is not
  // counted.
  backend->setTranscript_revision(2147483647);
  QSignalSpy revisions(backend.get(), &ChatBackend::transcript_revisionChanged);
  backend->update_language(q("en"));
  EXPECT_EQ(backend->transcript_revision(), 2147483647);
  EXPECT_EQ(revisions.count(), 0);
}

TEST_F(BackendStateTest, InvalidProfileChangesNothing) {
  add_account("Old");
  const auto backend = start();
  // Three spaces are trimmed to an empty name, which is below the minimum of one character.
  backend->update_profile(q("   "), q(""), q(""), q(""), q(""));
  EXPECT_EQ(backend->status(), q("Имя должно содержать от 1 до 80 символов"));
  // The dot is outside the permitted letters, digits and underscore. The valid name "Alice" is
  // dropped along with it, so "Old" remains.
  backend->update_profile(q("Alice"), q("alice.01"), q(""), q(""), q(""));
  EXPECT_EQ(backend->status(), q("Username: только латиница, цифры и _"));
  EXPECT_EQ(backend->display_name(), q("Old"));
}

TEST_F(BackendStateTest, DraftSavedJustBeforeDestructionIsLoadedAfterTheRestart) {
  {
    const auto backend = start();
    EXPECT_TRUE(backend->save_conversation_draft(q(kConversation), q("{\"text\":\"привет\"}")));
    // Read back at once from the same backend, so a saved draft is visible without waiting for a
    // restart.
    EXPECT_EQ(backend->load_conversation_draft(q(kConversation)), q("{\"text\":\"привет\"}"));
    EXPECT_FALSE(backend->save_conversation_draft(q("not-an-id"), q("{}")));
    EXPECT_EQ(backend->load_conversation_draft(q("not-an-id")), q("{}"));
  }
  // The first backend was destroyed without any wait after the save, so destruction must not lose
  // a draft that was accepted but not yet written.
  const auto restarted = start();
  EXPECT_EQ(restarted->load_conversation_draft(q(kConversation)), q("{\"text\":\"привет\"}"));
  EXPECT_FALSE(restarted->draft_save_failed());
}

TEST(BackendStateWithoutDatabase, DraftsAreRefusedWithTheStatusAndPreferencesStillChange) {
  test::TempDir folder;
  const auto file = folder.path() / "file";
  // A regular file stands where the data folder should be, so no directory or database can be
  // created beneath it.
  std::ofstream(file) << "x";
  test::ScopedEnv local_app_data("LOCALAPPDATA", file.string());
  install_backend_environment(test::test_environment(std::make_shared<test::MemoryCredentialStore>()));
  ChatBackend backend;
  EXPECT_FALSE(backend.save_conversation_draft(q(kConversation), q("{}")));
  EXPECT_EQ(backend.status(), q("Не удалось поставить черновик на сохранение"));
  // Without a database the answer is "null", unlike the "{}" given for a malformed id.
  EXPECT_EQ(backend.load_conversation_draft(q(kConversation)), q("null"));
  // A draft refused at the call is reported by the return value and the status, and does not raise
  // the failure flag.
  EXPECT_FALSE(backend.draft_save_failed());
  backend.update_theme(q("dark"));
  EXPECT_EQ(backend.theme(), q("dark"));
  // A marker text: if it survives, update_profile returned without reporting either success or an
  // error.
  backend.setStatus(q("before"));
  backend.update_profile(q("Alice"), q(""), q(""), q(""), q(""));
  EXPECT_EQ(backend.status(), q("before"));
  EXPECT_EQ(backend.display_name(), QString());
}

}  // namespace
}  // namespace zb::bridge
