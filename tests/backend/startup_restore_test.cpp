// The start-up restore over a real database in a temporary data folder and the in-memory
// credential store.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "backend/account/startup_restore.hpp"
#include "support/memory_credential_store.hpp"
#include "support/temp_dir.hpp"
#include "zb/store/client_metadata.hpp"
#include "zb/store/conversations.hpp"
#include "zb/store/local_account.hpp"
#include "zb/store/local_messages.hpp"

namespace zb::backend {
namespace {

// Parsed during static initialisation and dereferenced unchecked, so each text must be a valid
// UUID.
const Uuid kUser = *Uuid::parse("11111111-1111-4111-8111-111111111111");
const Uuid kDevice = *Uuid::parse("22222222-2222-4222-8222-222222222222");
const Uuid kRestoredPeer = *Uuid::parse("33333333-3333-4333-8333-333333333333");
const Uuid kOlder = *Uuid::parse("44444444-4444-4444-8444-444444444444");
const Uuid kNewer = *Uuid::parse("55555555-5555-4555-8555-555555555555");

// Copies the text byte for byte, without a terminating zero.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

class StartupRestoreTest : public ::testing::Test {
 protected:
  // Opens the database anew on each call. Tests therefore prepare their data through other handles
  // than the one restore() uses, and what restore() sees has gone through the database.
  std::optional<store::LocalStore> open() {
    auto store = open_device_store();
    EXPECT_TRUE(store) << "no database in " << folder_.path();
    return store;
  }
  // Can be called repeatedly to imitate further starts: the database file, the credentials and the
  // random source carry over between calls.
  StartupRestore restore() { return restore_at_startup(open_device_store(), credentials_, random_); }

  void add_account() {
    // The temporary store lives until the end of the full statement, so it stays open during the
    // save.
    ASSERT_TRUE(store::save_local_account(*open(), {kUser, kDevice, "Алиса"}));
  }
  void add_session() {
    wire::StoredSession session;
    // The remaining session fields keep their defaults; these tests look only at the access token.
    session.access_token = "token-1";
    ASSERT_TRUE(net::save_stored_session(credentials_, session));
  }
  // A direct conversation whose activity is `offset_ms` after the first one's.
  void add_conversation(const Uuid& id, std::string_view title, std::int64_t offset_ms) {
    // The offset becomes whole seconds of a fixed minute: 5000 gives 10:00:05, and 999 would still
    // give 10:00:00. It must stay below 60'000 to remain a valid second.
    const wire::Conversation conversation{
        id,
        wire::ConversationKind::direct,
        {kDevice, kRestoredPeer},
        {2026, 12, 15, 10, 0, static_cast<int>(offset_ms / 1000), 0, 0}};
    ASSERT_TRUE(store::upsert_conversation(*open(), conversation, title, kRestoredPeer));
  }
  void add_saved_messages(const Uuid& conversation, int count) {
    const auto store = open();
    for (int n = 0; n < count; ++n) {
      // Messages lie one second apart, so their order by time is unambiguous. Number 119 is
      // stamped 1'800'000'119'000.
      clock_.set(1'800'000'000'000 + n * 1000);
      ASSERT_TRUE(store::append_local_message(*store, conversation, kDevice, "text",
                                              bytes("message " + std::to_string(n)), clock_,
                                              random_));
    }
  }

  // Must precede local_app_data_, whose initialiser uses the folder's path.
  test::TempDir folder_;
  test::ScopedEnv local_app_data_{"LOCALAPPDATA", folder_.path().string()};
  test::MemoryCredentialStore credentials_;
  // The fixed seed makes generated ids and keys the same in each run.
  SeededRandom random_{11};
  ManualClock clock_{1'800'000'000'000};
};

// The store's folder does not exist beforehand, so opening must create it along with the database.
// The other fields stay empty, and the status is the one shown when there is no session.
TEST_F(StartupRestoreTest, FirstRunCreatesTheDatabaseAndRestoresNothing) {
  const StartupRestore restored = restore();
  ASSERT_TRUE(restored.store);
  EXPECT_EQ(restored.store->path, folder_.path() / "Zembrik" / "client.sqlite3");
  EXPECT_TRUE(std::filesystem::exists(restored.store->path));
  EXPECT_FALSE(restored.account);
  EXPECT_FALSE(restored.access_token);
  EXPECT_FALSE(restored.pickle_key);
  EXPECT_TRUE(restored.conversations.empty());
  EXPECT_FALSE(restored.selected_conversation);
  EXPECT_TRUE(restored.message_rows.empty());
  EXPECT_EQ(restored.preferences, Preferences{});
  EXPECT_EQ(restored.status(), "Проверяем сервер…");
  // No session: the key is neither read nor created.
  EXPECT_EQ(credentials_.reads(net::kPickleKeyAccount), 0);
}

// Both an account and a session are needed for the token to be restored. No key has been stored
// yet, so the first restore creates one.
TEST_F(StartupRestoreTest, SessionAndKeyOfAnAccount) {
  add_account();
  add_session();
  const StartupRestore restored = restore();
  ASSERT_TRUE(restored.account);
  EXPECT_EQ(restored.account->device_id, kDevice);
  EXPECT_EQ(restored.account->display_name, "Алиса");
  EXPECT_EQ(restored.access_token, "token-1");
  ASSERT_TRUE(restored.pickle_key);
  EXPECT_EQ(restored.status(), "Сессия восстановлена · E2EE запускается");
  // The key created at the first start is the one read at the next.
  EXPECT_EQ(restore().pickle_key, restored.pickle_key);
}

TEST_F(StartupRestoreTest, RefusedKeyLeavesTheSessionWithoutEncryptionState) {
  add_account();
  add_session();
  // Fails the key's entry alone. The session entry still opens, so the token is restored and only
  // the status tells that encryption storage is unavailable.
  credentials_.fail_open(net::kPickleKeyAccount);
  const StartupRestore restored = restore();
  EXPECT_EQ(restored.access_token, "token-1");
  EXPECT_FALSE(restored.pickle_key);
  EXPECT_EQ(restored.status(), "Сессия восстановлена · хранилище E2EE недоступно");
}

// The token is in the credential store, yet without a local account it is withheld and the status
// equals that of a first run.
TEST_F(StartupRestoreTest, SessionWithoutAccountIsNotRestored) {
  add_session();
  const StartupRestore restored = restore();
  EXPECT_FALSE(restored.access_token);
  EXPECT_EQ(restored.status(), "Проверяем сервер…");
}

TEST_F(StartupRestoreTest, ConversationsWithoutAccountSelectTheNewestWithoutMessages) {
  add_conversation(kOlder, "Старый", 0);
  add_conversation(kNewer, "Новый", 5000);
  // These messages are really in the database, so the empty rows checked below come from the
  // missing account and not from missing data.
  add_saved_messages(kNewer, 3);
  const StartupRestore restored = restore();
  ASSERT_EQ(restored.conversations.size(), 2u);
  EXPECT_EQ(restored.selected_conversation, kNewer);
  // The newer conversation was added last and comes first, so the list follows activity and not
  // insertion.
  EXPECT_EQ(restored.conversations.front().title, "Новый");
  EXPECT_TRUE(restored.message_rows.empty());
}

TEST_F(StartupRestoreTest, AccountShowsTheNewestFiftyMessagesOldestFirst) {
  add_account();
  add_conversation(kNewer, "Боб", 0);
  // Bodies run from "message 0" to "message 119". The newest fifty are 70 to 119, and the checks
  // on both ends also fix the order.
  add_saved_messages(kNewer, 120);
  const StartupRestore restored = restore();
  EXPECT_EQ(restored.selected_conversation, kNewer);
  ASSERT_EQ(restored.message_rows.size(), 50u);
  EXPECT_EQ(restored.message_rows.front().body, "message 70");
  EXPECT_EQ(restored.message_rows.back().body, "message 119");
}

TEST_F(StartupRestoreTest, StoredPreferencesAreRead) {
  ASSERT_TRUE(store::set_client_metadata(*open(), "ui_language", "en"));
  // The leading plus sign is accepted: the text "+150" is read as the number 150.
  ASSERT_TRUE(store::set_client_metadata(*open(), "ui_voice_volume", "+150"));
  const StartupRestore restored = restore();
  EXPECT_EQ(restored.preferences.language, "en");
  EXPECT_EQ(restored.preferences.voice_volume, 150);
}

// Uses no fixture, because the variable must point to a file. No folder can be created beneath a
// file, so opening the store fails, and the restore must still return default preferences and a
// usable status.
TEST(StartupRestoreFolder, DataFolderThatIsAFileGivesNoDatabase) {
  test::TempDir folder;
  const auto file = folder.path() / "not-a-folder";
  // The temporary stream closes at the end of the statement, so the file exists before the store
  // is opened.
  std::ofstream(file) << "x";
  test::ScopedEnv local_app_data("LOCALAPPDATA", file.string());
  test::MemoryCredentialStore credentials;
  SeededRandom random(1);
  const StartupRestore restored = restore_at_startup(open_device_store(), credentials, random);
  EXPECT_FALSE(restored.store);
  EXPECT_EQ(restored.preferences, Preferences{});
  EXPECT_EQ(restored.status(), "Проверяем сервер…");
}

TEST(StartupRestoreFolder, WithoutLocalAppDataTheDatabaseLivesInTheXdgDataFolder) {
  test::TempDir folder;
  // An empty optional unsets the variable for this scope, which makes the store fall back to
  // XDG_DATA_HOME. Both variables are restored before the folder goes, as it was declared first.
  test::ScopedEnv local_app_data("LOCALAPPDATA", std::nullopt);
  test::ScopedEnv xdg("XDG_DATA_HOME", folder.path().string());
  const auto store = open_device_store();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->path, folder.path() / "Zembrik" / "client.sqlite3");
  EXPECT_TRUE(std::filesystem::exists(store->path));
}

}  // namespace
}  // namespace zb::backend
