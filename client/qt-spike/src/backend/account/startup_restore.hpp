#pragma once

// What the previous run left behind, read once on the interface thread when the backend is
// created: the database, the account, the session and the encryption-state key, the most
// recent conversation with its newest page, the device list and the preferences. Every read
// that fails leaves its part empty; nothing is logged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/account/preferences.hpp"
#include "backend/conversations/saved_position.hpp"
#include "zb/base/random.hpp"
#include "zb/base/uuid.hpp"
#include "zb/net/credential_store.hpp"
#include "zb/store/conversations.hpp"
#include "zb/store/local_account.hpp"
#include "zb/store/local_store.hpp"
#include "zb/wire/records/devices.hpp"
#include "zb/wire/records/local_message.hpp"

namespace zb::backend {

inline constexpr std::uint64_t kMessagePageSize = 50;

inline constexpr std::string_view kStatusCheckingServer = "Проверяем сервер…";
inline constexpr std::string_view kStatusSessionRestored = "Сессия восстановлена · E2EE запускается";
inline constexpr std::string_view kStatusSessionWithoutKey =
    "Сессия восстановлена · хранилище E2EE недоступно";

struct StartupRestore {
  std::optional<store::LocalStore> store;
  std::optional<store::LocalAccount> account;
  std::optional<std::string> access_token;  // only with an account
  std::optional<net::PickleKey> pickle_key;  // only with a session
  std::vector<store::ConversationSummary> conversations;  // newest first
  std::optional<Uuid> selected_conversation;               // the newest conversation
  SavedPosition position;  // where its list was left, which sets the page's limit
  std::vector<wire::LocalMessage> message_rows;  // its newest page, oldest first
  bool older_messages = false;                   // the store holds older ones than the page
  std::vector<wire::AccountDevice> devices;
  Preferences preferences;

  std::string status() const;
};

// The database in the data folder, opened (and created) there; nothing when the folder cannot
// be made or the file cannot be opened.
std::optional<store::LocalStore> open_device_store();

// The restore over `store`: `credentials` gives the session and the key.
StartupRestore restore_at_startup(std::optional<store::LocalStore> store,
                                  net::CredentialStore& credentials, RandomSource& random);

}  // namespace zb::backend
