#include "zb/net/credential_store.hpp"

#include <sodium.h>

#include <string>
#include <utility>

namespace zb::net {
namespace {

// Overwrites a text that held a secret before its memory is released.
struct WipedText {
  std::string text;
  ~WipedText() { sodium_memzero(text.data(), text.size()); }
};

Result<PickleKey> decode_pickle_key(std::string_view hex) {
  PickleKey key{};
  std::size_t length = 0;
  const char* end = nullptr;
  if (hex.size() != 2 * key.size() ||
      sodium_hex2bin(key.data(), key.size(), hex.data(), hex.size(), nullptr, &length, &end) != 0 ||
      length != key.size() || end != hex.data() + hex.size()) {
    sodium_memzero(key.data(), key.size());
    return fail(std::string(kPickleKeyMalformed));
  }
  return key;
}

}  // namespace

Result<wire::StoredSession> load_stored_session(CredentialStore& store) {
  auto entry = store.open(kSessionAccount);
  if (!entry) return std::unexpected(std::move(entry.error()));
  auto value = (*entry)->read();
  if (!value || !*value) return fail(std::string(kSessionNotFound));
  const WipedText stored{std::move(**value)};
  return wire::stored_session_from_text(stored.text);
}

Status save_stored_session(CredentialStore& store, const wire::StoredSession& session) {
  const WipedText text{wire::write_stored_session(session)};
  auto entry = store.open(kSessionAccount);
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (!(*entry)->write(text.text)) return fail(std::string(kSessionNotSaved));
  return {};
}

Result<PickleKey> load_or_create_pickle_key(CredentialStore& store, RandomSource& random) {
  auto entry = store.open(kPickleKeyAccount);
  if (!entry) return std::unexpected(std::move(entry.error()));
  auto value = (*entry)->read();
  if (!value) return fail(std::string(kPickleKeyUnreadable));
  if (*value) {
    const WipedText stored{std::move(**value)};
    return decode_pickle_key(stored.text);
  }

  PickleKey key{};
  random.fill(key);
  WipedText hex{std::string(2 * key.size() + 1, '\0')};
  sodium_bin2hex(hex.text.data(), hex.text.size(), key.data(), key.size());
  hex.text.pop_back();  // the terminating zero
  if (!(*entry)->write(hex.text)) {
    sodium_memzero(key.data(), key.size());
    return fail(std::string(kPickleKeyNotSaved));
  }
  return key;
}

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
