#include "secrets.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdlib>

namespace zb::devserver {

std::string new_secret_token(RandomSource& random) {
  std::array<std::uint8_t, 32> bytes{};
  random.fill(bytes);
  return base64_encode(bytes, Base64::url_unpadded);
}

Bytes secret_hash(std::string_view secret) {
  Bytes digest(32);
  unsigned int size = 0;
  // SHA-256 of memory never fails short of the library being unusable.
  if (EVP_Digest(secret.data(), secret.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != digest.size()) {
    std::abort();
  }
  return digest;
}

}  // namespace zb::devserver
