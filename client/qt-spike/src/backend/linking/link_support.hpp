#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>

#include "zb/base/base64.hpp"
#include "zb/base/error.hpp"

namespace zb::linking {

// The error of a failed step, handed on as the task's own failure.
template <class T>
std::unexpected<Error> failed(Result<T>& result) {
  return std::unexpected(std::move(result.error()));
}

// Binary values of the link records travel as URL-safe base64 without padding.
inline std::string b64(std::span<const std::uint8_t> bytes) {
  return base64_encode(bytes, Base64::url_unpadded);
}

}  // namespace zb::linking
