/*
 * Turns device-trust codes into text: the switch returns views of string literals, which stay
 * valid for the whole run, and to_error copies the chosen one into an Error.
 */
#include "zb/device_trust/error.hpp"

#include <string>

namespace zb::device_trust {

std::string_view device_trust_error_message(DeviceTrustError code) {
  switch (code) {
    case DeviceTrustError::NonCanonicalOrigin:
      return "origin is not canonical MDTP v1 ASCII";
    case DeviceTrustError::NotUniqueSuccessor:
      return "transition is not the unique successor of its parent";
    case DeviceTrustError::InvalidCanonicalObject:
      return "invalid canonical object";
    case DeviceTrustError::HkdfOutputFailed:
      return "HKDF output failed";
    case DeviceTrustError::InvalidTransitionSignature:
      return "invalid transition signature";
    case DeviceTrustError::FrameContextMismatch:
      return "transport frame context does not match the link transcript";
    case DeviceTrustError::FrameTypeMismatch:
      return "transport frame type does not match its payload";
  }
  // Reached only by a value without an enumerator, such as 7 cast from a byte; leaving out a
  // default label lets compilers warn about an unhandled code.
  return "unknown device trust error";
}

Error to_error(DeviceTrustError code) { return Error(std::string(device_trust_error_message(code))); }

}  // namespace zb::device_trust
