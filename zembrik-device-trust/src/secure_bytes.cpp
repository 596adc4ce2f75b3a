/*
 * Wraps libsodium's wiping and comparison, and makes SecureBytes clear its old contents on
 * assignment.
 */
#include "zb/device_trust/secure_bytes.hpp"

#include <sodium.h>

namespace zb::device_trust {

void secure_wipe(std::span<std::uint8_t> bytes) { sodium_memzero(bytes.data(), bytes.size()); }

void secure_wipe(std::string& text) { sodium_memzero(text.data(), text.size()); }

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // sodium_memcmp takes a single length, so sizes are compared first; only the contents are
  // compared in constant time.
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

SecureBytes& SecureBytes::operator=(const SecureBytes& other) {
  if (this != &other) {
    // Must come before the assignment, which may free the old buffer. The self-check above keeps
    // this from erasing the source.
    secure_wipe(bytes_);
    bytes_ = other.bytes_;
  }
  return *this;
}

SecureBytes& SecureBytes::operator=(SecureBytes&& other) noexcept {
  if (this != &other) {
    secure_wipe(bytes_);
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

}  // namespace zb::device_trust
