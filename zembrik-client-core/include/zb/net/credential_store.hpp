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

// What a read or write of an entry ran into when it did not succeed. The errors of an entry
// carry one of these as their code in kCredentialErrorDomain; the operations below turn each
// into their own user text, so neither the kind nor the error's text ever reaches the user.
inline constexpr std::string_view kCredentialErrorDomain = "credential store";
enum class CredentialFailure {
  no_storage_access = 1,  // no store to talk to, or it refuses this user (a locked keyring)
  platform_failure,       // the store answered with any other error
  bad_encoding,           // the stored value is not a text
};

// An error of an entry with its kind; `detail` names the platform's error, never a value.
Error credential_error(CredentialFailure kind, std::string detail);
// The kind of an entry's error, none for an error without one.
std::optional<CredentialFailure> credential_failure_of(const Error& error);

// One opened entry of the operating system's credential store.
class CredentialEntry {
 public:
  virtual ~CredentialEntry() = default;
  // The stored value; none when the entry holds no value (an absent entry included); an error
  // with its CredentialFailure when a value may be there but cannot be read.
  virtual Result<std::optional<std::string>> read() = 0;
  // Replaces the stored value; a failed write leaves the earlier value in place. Callers go
  // through write_entry_text, which applies the length limit first.
  virtual Status write(std::string_view value) = 0;
};

// The credential store of the platform: entries by account name under the product's service
// name. Opening checks the name only and never touches the store.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual Result<std::unique_ptr<CredentialEntry>> open(std::string_view account) = 0;
};

// An entry holds at most this many UTF-16 code units of text.
inline constexpr std::size_t kMaxEntryTextUnits = 1280;

// The one write path of every operation: a text over kMaxEntryTextUnits is refused before the
// store is called, so the earlier value stays.
Status write_entry_text(CredentialEntry& entry, std::string_view text);

inline constexpr std::string_view kSessionStoreUnavailable =
    "Windows Credential Manager недоступен";
inline constexpr std::string_view kPickleKeyStoreUnavailable =
    "Windows Credential Manager недоступен для E2EE";
inline constexpr std::string_view kSessionNotFound = "Сохранённая сессия не найдена";
inline constexpr std::string_view kSessionNotPrepared =
    "Не удалось подготовить сессию для системного хранилища";
inline constexpr std::string_view kSessionNotSaved =
    "Не удалось сохранить сессию в системном хранилище";
inline constexpr std::string_view kPickleKeyUnreadable =
    "Не удалось прочитать ключ E2EE из Windows";
inline constexpr std::string_view kPickleKeyCorrupt = "Сохранённый ключ E2EE повреждён";
inline constexpr std::string_view kPickleKeyWrongLength =
    "Сохранённый ключ E2EE имеет неверную длину";
inline constexpr std::string_view kPickleKeyNotSaved = "Не удалось сохранить ключ E2EE в Windows";

// The entry of the session, or kSessionStoreUnavailable when it cannot be opened.
Result<std::unique_ptr<CredentialEntry>> session_credential_entry(CredentialStore& store);

// The stored session. kSessionStoreUnavailable when the entry cannot be opened,
// kSessionNotFound when no value can be read. A value that is not a StoredSession record comes
// back as a version-0 session whose access token is the whole value.
Result<wire::StoredSession> load_stored_session(CredentialStore& store);

// Replaces the stored session with its compact JSON text. kSessionStoreUnavailable when the
// entry cannot be opened, kSessionNotSaved when writing fails (the length limit included).
Status save_stored_session(CredentialStore& store, const wire::StoredSession& session);

// The stored key, kept as 64 hexadecimal digits. When the entry holds no value, 32 bytes from
// `random` are stored and the value then read back is returned, so a key is never handed out
// without being stored. The whole call runs under one lock of the process: two first calls on
// a device without a key both get the one key that the store keeps. A value that cannot be read
// or is not a key is an error and is left in place: replacing it would lose the encryption
// state it protects.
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
