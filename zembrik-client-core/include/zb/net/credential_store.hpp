#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zb/base/error.hpp"
#include "zb/base/random.hpp"
#include "zb/base/uuid.hpp"
#include "zb/wire/records/session.hpp"

namespace zb::net {

// The key that protects the device's stored encryption state.
using PickleKey = std::array<std::uint8_t, 32>;

// The two entries under the service name wire::kSessionCredentialService.
inline constexpr std::string_view kSessionAccount = wire::kSessionCredentialAccount;
inline constexpr std::string_view kPickleKeyAccount = "default-e2ee-pickle-key";

// One opened entry of the operating system's credential store.
class CredentialEntry {
 public:
  virtual ~CredentialEntry() = default;
  // The stored value; none when the entry holds no value (an absent entry included); an error
  // when a value may be there but cannot be read.
  virtual Result<std::optional<std::string>> read() = 0;
  // Replaces the stored value.
  virtual Status write(std::string_view value) = 0;
};

// The credential store of the platform: entries by account name under the product's service
// name. Opening fails with the store's own text when the store cannot be reached.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual Result<std::unique_ptr<CredentialEntry>> open(std::string_view account) = 0;
};

inline constexpr std::string_view kSessionNotFound = "Сохранённая сессия не найдена";
inline constexpr std::string_view kSessionNotPrepared =
    "Не удалось подготовить сессию для системного хранилища";
inline constexpr std::string_view kSessionNotSaved =
    "Не удалось сохранить сессию в системном хранилище";
inline constexpr std::string_view kPickleKeyUnreadable =
    "Не удалось прочитать ключ шифрования из системного хранилища";
inline constexpr std::string_view kPickleKeyMalformed =
    "Ключ шифрования в системном хранилище повреждён";
inline constexpr std::string_view kPickleKeyNotSaved =
    "Не удалось сохранить ключ шифрования в системном хранилище";

// The stored session. The store's own text when the entry cannot be opened, kSessionNotFound
// when no value can be read. A value that is not a StoredSession record comes back as a
// version-0 session whose access token is the whole value.
Result<wire::StoredSession> load_stored_session(CredentialStore& store);

// Replaces the stored session with its compact JSON text. The store's own text when the entry
// cannot be opened, kSessionNotSaved when writing fails.
Status save_stored_session(CredentialStore& store, const wire::StoredSession& session);

// The stored key, kept as 64 hexadecimal digits. When the entry holds no value, 32 bytes from
// `random` are stored and returned. A value that cannot be read or is not a key is an error and
// is left in place: replacing it would lose the encryption state it protects.
Result<PickleKey> load_or_create_pickle_key(CredentialStore& store, RandomSource& random);

// Writes the local account row of an activated device; the local store provides it.
using LocalAccountWriter =
    std::function<Status(const std::filesystem::path& db_path, const Uuid& user_id,
                         const Uuid& device_id, std::string_view display_name)>;

inline constexpr std::string_view kActivationSessionNotSaved =
    "Устройство активировано, но сессию сохранить не удалось";
inline constexpr std::string_view kActivationNoDatabase =
    "Устройство активировано, но локальная база недоступна";
inline constexpr std::string_view kActivationProfileNotSaved =
    "Устройство активировано, но профиль сохранить не удалось";

// Stores what an activation must keep: the session (version 1, the reply's access token, no
// refresh token, no expiry times), then, with a database path, the local account row. Returns
// the warning text of the first step that failed, none when everything was stored.
std::optional<std::string> persist_activation(CredentialStore& store,
                                              const std::optional<std::filesystem::path>& db_path,
                                              const wire::ActivateResponse& reply,
                                              std::string_view display_name,
                                              const LocalAccountWriter& write_local_account);

}  // namespace zb::net
