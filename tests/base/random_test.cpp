/*
 * Checks that a seeded source repeats its sequence for the same seed, that the system source gives
 * new bytes on each draw, and that a manual clock moves only by set() and advance().
 */
#include "zb/base/random.hpp"

#include <gtest/gtest.h>

#include <array>

#include "zb/base/clock.hpp"

namespace zb {
namespace {

std::array<std::uint8_t, 16> draw(RandomSource& random) {
  std::array<std::uint8_t, 16> out{};
  random.fill(out);
  return out;
}

TEST(SeededRandom, SameSeedSameSequenceAndCallsDiffer) {
  SeededRandom a(42);
  SeededRandom b(42);
  SeededRandom c(43);
  const auto a1 = draw(a);
  const auto a2 = draw(a);
  EXPECT_EQ(a1, draw(b));
  EXPECT_EQ(a2, draw(b));
  EXPECT_NE(a1, a2);
  EXPECT_NE(a1, draw(c));
}

TEST(SystemRandom, FillsWithFreshBytes) {
  // Two draws of 16 random bytes are equal by chance once in 2^128.
  EXPECT_NE(draw(SystemRandom::instance()), draw(SystemRandom::instance()));
}

TEST(ManualClock, MovesOnlyWhenTold) {
  ManualClock clock(1000);
  EXPECT_EQ(clock.now_ms(), 1000);
  clock.advance(25);
  EXPECT_EQ(clock.now_ms(), 1025);
  clock.set(5);
  EXPECT_EQ(clock.now_ms(), 5);
}

}  // namespace
}  // namespace zb
