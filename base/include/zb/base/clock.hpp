#pragma once

#include <atomic>
#include <cstdint>

namespace zb {

// Source of wall-clock time in Unix milliseconds; tests substitute a manual clock.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t now_ms() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::int64_t now_ms() const override;
  static const SystemClock& instance();
};

// A clock that moves only when told to.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t start_ms = 0) : now_(start_ms) {}
  std::int64_t now_ms() const override { return now_.load(); }
  void set(std::int64_t ms) { now_.store(ms); }
  void advance(std::int64_t ms) { now_.fetch_add(ms); }

 private:
  std::atomic<std::int64_t> now_;
};

// The wall-clock time in Unix milliseconds for the times that the program writes and shows:
// the clock's reading, or 0 when the clock reads before 1970.
std::int64_t now_unix_ms(const Clock& clock = SystemClock::instance());

}  // namespace zb
