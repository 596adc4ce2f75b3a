#pragma once

// Helpers shared by the account and session wrappers.

#include <olm/olm.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "zb/base/error.hpp"
#include "zb/base/random.hpp"
#include "zb/device_trust/secure_bytes.hpp"

namespace zb::crypto::detail {

inline bool olm_failed(std::size_t result) {
  return result == olm_error();
}

// `size` random bytes for one call of the implementation; wiped after the call. Many calls
// need none (a normal message, for one), and an empty buffer is never handed to the source.
inline device_trust::SecureBytes random_bytes(RandomSource& random, std::size_t size) {
  device_trust::SecureBytes bytes(size);
  if (size > 0) random.fill(bytes.span());
  return bytes;
}

// The implementation consumes (overwrites) the buffers it reads pickles and messages from, so
// every call gets a fresh copy of the text.
inline std::string scratch_copy(std::string_view text) {
  return std::string(text);
}

}  // namespace zb::crypto::detail
