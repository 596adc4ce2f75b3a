/*
 * Keeps one 32-byte key in a file and computes credentials from it with HMAC-SHA-256. The derived
 * bytes are not stored here: the same key and the same two ids give the same 32 bytes again, so a
 * replaced key file changes what later calls return.
 */
#include "link_credentials.hpp"

#include <openssl/hmac.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "data_files.hpp"
#include "zb/device_trust/secure_bytes.hpp"

namespace zb::devserver {

Result<LinkCredentialKey> link_credential_key(const std::filesystem::path& data_dir,
                                              RandomSource& random) {
  const auto path = data_dir / "link-credential-key";
  LinkCredentialKey key{};
  if (!std::filesystem::exists(path)) {
    random.fill(key);
    const std::string_view bytes(reinterpret_cast<const char*>(key.data()), key.size());
    if (auto saved = write_file(path, bytes, 0600); !saved) {
      return std::unexpected(std::move(saved.error()));
    }
    return key;
  }
  auto stored = read_file(path);
  if (!stored) return std::unexpected(std::move(stored.error()));
  const bool whole = stored->size() == key.size();
  // A file of another length, say 31 bytes, leaves the key untouched and ends in the failure
  // below; no new key is made over it. The bytes read are wiped on both paths, after the copy that
  // needs them.
  if (whole) std::ranges::copy(*stored, key.begin());
  device_trust::secure_wipe(*stored);
  if (!whole) return fail("the link credential key does not read");
  return key;
}

std::array<std::uint8_t, 32> derive_bootstrap_credential(const LinkCredentialKey& key,
                                                         const Uuid& link_id,
                                                         const Uuid& idempotency_key) {
  std::array<std::uint8_t, 32> message{};
  std::ranges::copy(link_id.bytes, message.begin());
  // The link id fills bytes 0 to 15 and the idempotency key bytes 16 to 31. Fixed widths need no
  // separator, but the order is part of the result.
  std::ranges::copy(idempotency_key.bytes, message.begin() + 16);
  std::array<std::uint8_t, 32> credential{};
  unsigned int size = 0;
  // HMAC of memory never fails short of the library being unusable.
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(),
           credential.data(), &size) == nullptr ||
      size != credential.size()) {
    std::abort();
  }
  return credential;
}

}  // namespace zb::devserver
