#pragma once

// The server's clock under --test-hooks: the system clock plus an offset that tests move
// forward, so that challenges, links and sessions expire without waiting.

#include <atomic>
#include <cstdint>

#include "zb/base/clock.hpp"

namespace zb::devserver {

class OffsetClock final : public Clock {
 public:
  explicit OffsetClock(const Clock& base) : base_(base) {}
  std::int64_t now_ms() const override { return base_.now_ms() + offset_ms_.load(); }
  void advance(std::int64_t ms) { offset_ms_.fetch_add(ms); }

 private:
  const Clock& base_;
  std::atomic<std::int64_t> offset_ms_{0};
};

}  // namespace zb::devserver
