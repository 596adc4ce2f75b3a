#pragma once

// How many times longer this build lets a test wait: ZB_TEST_TIME_SCALE (cmake/toolchain.cmake),
// 3 under either sanitizer, else 1. A wait for something to happen is multiplied by it, and so
// is the budget of a figure that a test measures: the plain build holds the target itself, the
// instrumented builds the target times their slowdown.

#include <chrono>

#ifndef ZB_TEST_TIME_SCALE
#error "the test program needs the definition ZB_TEST_TIME_SCALE from its CMake target"
#endif

namespace zb::test {

inline constexpr int kTimeScale = ZB_TEST_TIME_SCALE;

constexpr std::chrono::milliseconds scaled(std::chrono::milliseconds wait) {
  return wait * kTimeScale;
}

}  // namespace zb::test
