/*
 * Checks that now_unix_ms gives a passed clock's milliseconds with readings below zero raised to
 * 0, and that without an argument it follows the system clock.
 */
#include "zb/base/clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace zb {
namespace {

TEST(NowUnixMs, IsTheClocksReadingAndZeroBefore1970) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const struct {
    std::int64_t reading;
    std::int64_t expected;
  } cases[] = {{kMin, 0},   {-1, 0}, {0, 0}, {1, 1}, {1'765'000'000'123, 1'765'000'000'123},
               {kMax, kMax}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reading);
    EXPECT_EQ(now_unix_ms(ManualClock(c.reading)), c.expected);
  }
}

TEST(NowUnixMs, ReadsTheSystemClockByDefault) {
  using namespace std::chrono;
  // The reading is bracketed by two direct ones rather than compared for equality, because
  // milliseconds can pass between the calls.
  const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const std::int64_t now = now_unix_ms();
  const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace zb
