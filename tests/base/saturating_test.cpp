/*
 * Checks that saturating sums and differences stop at the limits of their type instead of
 * wrapping, for signed 64-bit and unsigned 32-bit values.
 */
#include "zb/base/saturating.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace zb {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(Saturating, SignedSumsAndDifferencesStopAtTheLimits) {
  struct Case {
    std::string name;
    std::int64_t a;
    std::int64_t b;
    std::int64_t sum;
    std::int64_t difference;
  };
  // kMax - 59999 + 60000 would be kMax + 1 and stops at kMax. kMin + kMax is -1, so kMin + 5 +
  // kMax is 4 and in range, while kMin + 5 - kMax lies far below and stops at kMin. 0 - kMin would
  // be one more than kMax.
  const std::vector<Case> cases = {
      {"in range", 5, 3, 8, 2},
      {"negative operand", 1, -2, -1, 3},
      {"call offer expiry near the end of time", kMax - 59999, 60000, kMax, kMax - 119999},
      {"lease from the last millisecond", kMax, 30000, kMax, kMax - 30000},
      {"exactly the largest", kMax - 1, 1, kMax, kMax - 2},
      {"below the smallest", kMin, -1, kMin, kMin + 1},
      {"window length that would wrap", kMin + 5, kMax, 4, kMin},
      {"subtracting the smallest", 0, kMin, kMin, kMax},
      {"subtracting from the largest", kMax, -1, kMax - 1, kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(saturating_add(c.a, c.b), c.sum);
    EXPECT_EQ(saturating_sub(c.a, c.b), c.difference);
  }
}

TEST(Saturating, UnsignedCountsStopAtTheLimits) {
  constexpr std::uint32_t kMaxCount = std::numeric_limits<std::uint32_t>::max();
  EXPECT_EQ(saturating_add(std::uint32_t{7}, 1), 8u);
  EXPECT_EQ(saturating_add(kMaxCount, 1), kMaxCount);
  EXPECT_EQ(saturating_sub(std::uint32_t{1}, 2), 0u);
  // Being a static_assert, this also requires that the sum can be computed at compile time.
  static_assert(saturating_add(kMax, std::int64_t{1}) == kMax);
}

}  // namespace
}  // namespace zb
