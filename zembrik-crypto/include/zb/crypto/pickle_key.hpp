#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "zb/base/error.hpp"
#include "zb/base/random.hpp"
#include "zb/device_trust/secure_bytes.hpp"

namespace zb::crypto {

// The 32-byte key under which the account and session pickles are encrypted. The application
// keeps it in the credential store; it is never written into a snapshot, and its bytes are
// wiped when the key goes.
class PickleKey {
 public:
  static constexpr std::size_t kSize = 32;

  static Result<PickleKey> from_bytes(std::span<const std::uint8_t> bytes);
  static PickleKey generate(RandomSource& random);

  std::span<const std::uint8_t, kSize> bytes() const { return key_.view(); }

 private:
  PickleKey() = default;
  device_trust::Secret32 key_;
};

}  // namespace zb::crypto
