#pragma once

#include <cstdint>

#include "zb/base/saturating.hpp"

namespace zb::multi_device::detail {

// How far ahead of the local clock a link's expiry may lie.
inline constexpr std::int64_t kLinkExpiryWindowMs = 121000;

// now < expiry <= now + 121 s, the upper bound held at the largest value instead of overflowing.
inline bool link_expiry_in_window(std::int64_t now_ms, std::int64_t expires_at_ms) {
  return now_ms < expires_at_ms && expires_at_ms <= saturating_add(now_ms, kLinkExpiryWindowMs);
}

}  // namespace zb::multi_device::detail
