#include "zb/base/clock.hpp"

#include <algorithm>
#include <chrono>

namespace zb {

std::int64_t SystemClock::now_ms() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

const SystemClock& SystemClock::instance() {
  static const SystemClock clock;
  return clock;
}

std::int64_t now_unix_ms(const Clock& clock) {
  return std::max<std::int64_t>(clock.now_ms(), 0);
}

}  // namespace zb
