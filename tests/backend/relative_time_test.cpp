/*
 * Checks the wording relative_time_text gives for a moment seen from a ManualClock: elapsed units
 * below seven days, a calendar date from there on. The cases pass absolute UTC milliseconds, so no
 * result depends on the real time. The fixture pins the time zone because the date, and the choice
 * to show a year, follow local time.
 */
#include "backend/times/relative_time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <limits>
#include <optional>

#include "support/temp_dir.hpp"

namespace zb::backend {
namespace {

using namespace std::chrono;

std::int64_t utc_ms(sys_days day, hours hour, minutes minute = minutes(0)) {
  return duration_cast<milliseconds>((day + hour + minute).time_since_epoch()).count();
}

// The system's time zone fixed at UTC+3 without daylight saving for the test's length.
class RelativeTime : public ::testing::Test {
 protected:
  RelativeTime() {
    // POSIX TZ counts offsets westwards, so -3 means three hours east of UTC. The tzset call makes
    // the C library take up the new value.
    zone_.emplace("TZ", "MSK-3");
    ::tzset();
  }
  ~RelativeTime() override {
    // The variable must be restored before tzset runs; the member's own destructor would come only
    // after this body.
    zone_.reset();
    ::tzset();
  }
  std::optional<test::ScopedEnv> zone_;
};

TEST_F(RelativeTime, CountsUnitsWithRussianPluralsUnderSevenDays) {
  constexpr std::int64_t s = 1000, m = 60 * s, h = 60 * m, d = 24 * h;
  const std::int64_t now = utc_ms(sys_days(2025y / March / 24), hours(12));
  const ManualClock clock(now);
  // Units are cut, not rounded: 59 min 59 s stays 59 minutes, and one millisecond short of seven
  // days stays 6 days. A negative ago_ms is a moment ahead of the clock and shares the one-second
  // text.
  const struct {
    std::int64_t ago_ms;
    std::string_view text;
  } cases[] = {
      {0, "1 секунду назад"},
      {500, "1 секунду назад"},
      {-5 * m, "1 секунду назад"},
      {3 * s, "3 секунды назад"},
      {59'999, "59 секунд назад"},
      {60 * s, "1 минуту назад"},
      {11 * m, "11 минут назад"},
      {12 * m, "12 минут назад"},
      {14 * m, "14 минут назад"},
      {21 * m, "21 минуту назад"},
      {22 * m, "22 минуты назад"},
      {25 * m, "25 минут назад"},
      {59 * m + 59 * s, "59 минут назад"},
      {h, "1 час назад"},
      {5 * h, "5 часов назад"},
      {21 * h, "21 час назад"},
      {23 * h, "23 часа назад"},
      {d, "1 день назад"},
      {2 * d, "2 дня назад"},
      {5 * d, "5 дней назад"},
      {6 * d + 23 * h, "6 дней назад"},
      {7 * d - 1, "6 дней назад"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ago_ms);
    EXPECT_EQ(relative_time_text(now - c.ago_ms, clock), c.text);
  }
  EXPECT_EQ(relative_time_text(std::numeric_limits<std::int64_t>::max(), clock), "1 секунду назад");
}

TEST_F(RelativeTime, FromSevenDaysShowsTheLocalDate) {
  const std::int64_t now = utc_ms(sys_days(2025y / March / 24), hours(12));
  const ManualClock clock(now);
  // The first case lies exactly on the seven-day limit. The year appears when it differs from the
  // clock's, as for 2024 and 1969.
  const struct {
    std::int64_t moment_ms;
    std::string_view text;
  } cases[] = {
      {now - 7 * 24 * 3'600'000LL, "17 марта"},
      {utc_ms(sys_days(2025y / March / 3), hours(12)), "3 марта"},
      {utc_ms(sys_days(2024y / March / 3), hours(12)), "3 марта 2024"},
      // 22:30 UTC is already the next day at UTC+3.
      {utc_ms(sys_days(2025y / March / 2), hours(22), minutes(30)), "3 марта"},
      {utc_ms(sys_days(2025y / January / 1), hours(0)), "1 января"},
      {utc_ms(sys_days(1969y / July / 20), hours(20)), "20 июля 1969"},
      {std::numeric_limits<std::int64_t>::min(), "давно"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(relative_time_text(c.moment_ms, clock), c.text);
  }
}

TEST_F(RelativeTime, TheYearIsComparedInLocalTime) {
  // 2024-12-31 22:00 UTC is already 2025 at UTC+3, so a moment of 2024 shows its year.
  const ManualClock clock(utc_ms(sys_days(2024y / December / 31), hours(22)));
  EXPECT_EQ(relative_time_text(utc_ms(sys_days(2024y / December / 20), hours(12)), clock),
            "20 декабря 2024");
  // Two hours earlier it is 23:00 on 31 December 2024 at UTC+3, so both years match and none is
  // shown.
  EXPECT_EQ(relative_time_text(utc_ms(sys_days(2024y / December / 20), hours(12)),
                               ManualClock(utc_ms(sys_days(2024y / December / 31), hours(20)))),
            "20 декабря");
}

}  // namespace
}  // namespace zb::backend
