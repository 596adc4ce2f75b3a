/*
 * Makes the fixed-size keys that protect pickles, from given bytes or from a random source.
 */
#include "zb/crypto/pickle_key.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace zb::crypto {

Result<PickleKey> PickleKey::from_bytes(std::span<const std::uint8_t> bytes) {
  // The exact size lets the copy below fill the whole key without overrunning it.
  if (bytes.size() != kSize) {
    return fail(fmt::format("pickle key must be {} bytes, found {}", kSize, bytes.size()));
  }
  PickleKey key;
  std::ranges::copy(bytes, key.key_.bytes.begin());
  return key;
}

PickleKey PickleKey::generate(RandomSource& random) {
  PickleKey key;
  random.fill(key.key_.bytes);
  return key;
}

}  // namespace zb::crypto
