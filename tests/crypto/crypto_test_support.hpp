#pragma once

// Shared helpers of the encryption tests: deterministic identities and text-to-byte views.

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "zb/base/random.hpp"
#include "zb/base/uuid.hpp"
#include "zb/crypto/crypto_state.hpp"
#include "zb/crypto/key_bundle.hpp"

namespace zb::crypto::testing {

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

inline Uuid id(std::string_view text) {
  return Uuid::parse(text).value();
}

inline const Uuid kAlice = id("0a11ce00-0000-4000-8000-000000000001");
inline const Uuid kBob = id("0b0b0000-0000-4000-8000-000000000002");
inline const Uuid kCarol = id("0ca201e0-0000-4000-8000-000000000003");

// A new identity; the test fails at once when generation does.
inline CryptoState new_identity(const Uuid& device_id, RandomSource& random) {
  auto state = generate_device_key_bundle(device_id, random);
  if (!state) ADD_FAILURE() << state.error().to_string();
  return std::move(state).value();
}

inline PickleKey key_from(RandomSource& random) {
  return PickleKey::generate(random);
}

// The error text of a failed result, or a marker that the call succeeded.
template <class T>
std::string error_text(const Result<T>& result) {
  return result ? std::string("<succeeded>") : result.error().to_string();
}

}  // namespace zb::crypto::testing
