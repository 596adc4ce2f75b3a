#pragma once

// The bounds that the queue operations check before they open the database.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "zb/base/error.hpp"
#include "zb/base/unicode_whitespace.hpp"

namespace zb::store::detail {

inline constexpr std::size_t kMaxQueuedPayloadBytes = 262'144;

// A kind or name of at most `max_bytes` bytes that is not empty once white space is trimmed.
inline Status check_label(std::string_view text, std::size_t max_bytes, std::string message) {
  if (text.size() > max_bytes || is_unicode_whitespace_only(text)) return fail(std::move(message));
  return {};
}

inline Status check_payload(std::span<const std::uint8_t> bytes, std::size_t max_bytes,
                            std::string message) {
  if (bytes.empty() || bytes.size() > max_bytes) return fail(std::move(message));
  return {};
}

}  // namespace zb::store::detail
