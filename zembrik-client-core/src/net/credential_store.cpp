/*
 * Keeps the session and the pickle key as text entries in a credential store, and saves the
 * outcome of an activation. Failures of the store are mostly replaced by fixed texts, so callers
 * learn which step failed but not the store's own detail. Secrets pass through wrappers that wipe
 * them on every return path. Creating the key is a read, a write and a second read under one
 * process-wide lock.
 */
#include "zb/net/credential_store.hpp"

#include <sodium.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>

#include "zb/base/utf8.hpp"

namespace zb::net {
namespace {

// Overwrites a text that held a secret before its memory is released.
struct WipedText {
  std::string text;
  ~WipedText() { sodium_memzero(text.data(), text.size()); }
};

// A key that is wiped when it goes out of scope unless it was handed out.
struct WipedKey {
  PickleKey key{};
  ~WipedKey() { sodium_memzero(key.data(), key.size()); }
};

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// An odd length or a character that is not a hex digit counts as corrupt, while clean hex of
// another size counts as the wrong length. An empty text passes the first check and fails the
// second.
Result<PickleKey> decode_pickle_key(std::string_view hex) {
  if (hex.size() % 2 != 0 || !std::ranges::all_of(hex, is_hex_digit)) {
    return fail(std::string(kPickleKeyCorrupt));
  }
  if (hex.size() != 2 * sizeof(PickleKey)) return fail(std::string(kPickleKeyWrongLength));
  WipedKey decoded;
  if (sodium_hex2bin(decoded.key.data(), decoded.key.size(), hex.data(), hex.size(), nullptr,
                     nullptr, nullptr) != 0) {
    return fail(std::string(kPickleKeyCorrupt));
  }
  // The return copies the key into the result before the local one is wiped.
  return decoded.key;
}

// The key of a read that gave a value; the read's failure otherwise.
Result<PickleKey> read_pickle_key(CredentialEntry& entry) {
  auto value = entry.read();
  if (!value || !*value) return fail(std::string(kPickleKeyUnreadable));
  const WipedText stored{std::move(**value)};
  return decode_pickle_key(stored.text);
}

// Serializes first creations of the key across the whole process.
std::mutex& pickle_key_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

// The kind travels as a plain integer in the error's code; credential_failure_of compares the
// domain before casting it back, so a code from another domain is not mistaken for a credential
// failure.
Error credential_error(CredentialFailure kind, std::string detail) {
  return Error(std::move(detail)).set_code({kCredentialErrorDomain, static_cast<int>(kind), 0});
}

std::optional<CredentialFailure> credential_failure_of(const Error& error) {
  if (!error.code() || error.code()->domain != kCredentialErrorDomain) return std::nullopt;
  return static_cast<CredentialFailure>(error.code()->kind);
}

Status write_entry_text(CredentialEntry& entry, std::string_view text) {
  // The limit counts UTF-16 units, not bytes: "é" is two bytes in UTF-8 but one unit, and an emoji
  // outside the basic plane is four bytes but two units.
  if (utf16_length(text) > kMaxEntryTextUnits) {
    return fail("the text is longer than a credential entry holds");
  }
  return entry.write(text);
}

Result<std::unique_ptr<CredentialEntry>> session_credential_entry(CredentialStore& store) {
  auto entry = store.open(kSessionAccount);
  if (!entry) return fail(std::string(kSessionStoreUnavailable));
  return entry;
}

Result<wire::StoredSession> load_stored_session(CredentialStore& store) {
  auto entry = session_credential_entry(store);
  if (!entry) return std::unexpected(std::move(entry.error()));
  auto value = (*entry)->read();
  // A failed read and an absent entry give the same error here, unlike in
  // load_or_create_pickle_key.
  if (!value || !*value) return fail(std::string(kSessionNotFound));
  const WipedText stored{std::move(**value)};
  return wire::stored_session_from_text(stored.text);
}

Status save_stored_session(CredentialStore& store, const wire::StoredSession& session) {
  const WipedText text{wire::write_stored_session(session)};
  auto entry = session_credential_entry(store);
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (!write_entry_text(**entry, text.text)) return fail(std::string(kSessionNotSaved));
  return {};
}

Result<PickleKey> load_or_create_pickle_key(CredentialStore& store, RandomSource& random) {
  // Held from the first read to the last, so two threads that both find no key cannot each create
  // one.
  const std::lock_guard lock(pickle_key_mutex());
  auto entry = store.open(kPickleKeyAccount);
  if (!entry) return fail(std::string(kPickleKeyStoreUnavailable));
  auto value = (*entry)->read();
  // A failed read must not count as "no key yet", or the code below would overwrite a key that
  // exists. A stored key that does not decode is likewise reported, not replaced.
  if (!value) return fail(std::string(kPickleKeyUnreadable));
  if (*value) {
    const WipedText stored{std::move(**value)};
    return decode_pickle_key(stored.text);
  }

  {
    // This block ends before the store is read again, so the new key and its hex text are wiped by
    // then.
    WipedKey made;
    random.fill(made.key);
    // sodium_bin2hex writes two digits per byte and a terminating zero, so 32 bytes would need 65
    // characters.
    WipedText hex{std::string(2 * made.key.size() + 1, '\0')};
    sodium_bin2hex(hex.text.data(), hex.text.size(), made.key.data(), made.key.size());
    hex.text.pop_back();  // the terminating zero
    if (!write_entry_text(**entry, hex.text)) return fail(std::string(kPickleKeyNotSaved));
  }
  // What the store now holds is the key: a write that another program made in between wins.
  return read_pickle_key(**entry);
}

// Stops at the first step that fails and returns its text; nullopt means that everything was
// saved. The session goes first, so a missing database path or a failed profile write still leaves
// it stored. activate_with_invitation passes the text on as a warning within a successful result.
std::optional<std::string> persist_activation(CredentialStore& store,
                                              const std::optional<std::filesystem::path>& db_path,
                                              const wire::ActivateResponse& reply,
                                              std::string_view display_name,
                                              const LocalAccountWriter& write_local_account) {
  if (!save_stored_session(store, wire::session_after_activation(reply))) {
    return std::string(kActivationSessionNotSaved);
  }
  if (!db_path) return std::string(kActivationNoDatabase);
  if (!write_local_account(*db_path, reply.user_id, reply.device_id, display_name)) {
    return std::string(kActivationProfileNotSaved);
  }
  return std::nullopt;
}

}  // namespace zb::net
