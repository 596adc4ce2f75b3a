#pragma once

#include <cstdint>
#include <limits>

namespace zb::multi_device::detail {

// How far ahead of the local clock a link's expiry may lie.
inline constexpr std::int64_t kLinkExpiryWindowMs = 121000;

// now < expiry <= now + 121 s, the upper bound held at the largest value instead of overflowing.
inline bool link_expiry_in_window(std::int64_t now_ms, std::int64_t expires_at_ms) {
  constexpr std::int64_t kLatest = std::numeric_limits<std::int64_t>::max();
  const std::int64_t latest =
      now_ms > kLatest - kLinkExpiryWindowMs ? kLatest : now_ms + kLinkExpiryWindowMs;
  return now_ms < expires_at_ms && expires_at_ms <= latest;
}

}  // namespace zb::multi_device::detail
