#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "zb/base/error.hpp"

namespace zb::device_trust {

// The one-byte error code that every operation of the device-trust library reports. Callers
// add their own context phrase and keep the code's message as the cause (see to_error).
enum class DeviceTrustError : std::uint8_t {
  NonCanonicalOrigin = 0,
  NotUniqueSuccessor = 1,
  InvalidCanonicalObject = 2,
  HkdfOutputFailed = 3,
  InvalidTransitionSignature = 4,
  FrameContextMismatch = 5,
  FrameTypeMismatch = 6,
};

template <class T>
using TrustResult = std::expected<T, DeviceTrustError>;
using TrustStatus = std::expected<void, DeviceTrustError>;

// The fixed English message of a code.
std::string_view device_trust_error_message(DeviceTrustError code);

// The code as a plain error value whose cause is the code's message.
Error to_error(DeviceTrustError code);

inline std::unexpected<DeviceTrustError> refuse(DeviceTrustError code) {
  return std::unexpected<DeviceTrustError>(code);
}

}  // namespace zb::device_trust
