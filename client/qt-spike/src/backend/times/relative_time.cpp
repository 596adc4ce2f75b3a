/*
 * Words the age of a moment in Russian. The difference from the clock is matched against a table
 * of units, from seconds up to days, and the first unit whose limit lies above it gives the number
 * and the noun form. From seven days on, the local calendar date takes over. The clock is read
 * once, so the age and the current year come from the same instant.
 */
#include "backend/times/relative_time.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "backend/times/local_time.hpp"
#include "zb/base/saturating.hpp"

namespace zb::backend {
namespace {

constexpr std::int64_t kSecondMs = 1000;
constexpr std::int64_t kMinuteMs = 60 * kSecondMs;
constexpr std::int64_t kHourMs = 60 * kMinuteMs;
constexpr std::int64_t kDayMs = 24 * kHourMs;
constexpr std::int64_t kWeekMs = 7 * kDayMs;

// `below_ms` is exclusive, and rows must stand in ascending order of it, since the first match
// wins.
struct Unit {
  std::int64_t below_ms;
  std::int64_t size_ms;
  std::string_view one, few, many;
};

constexpr std::array kUnits = {
    Unit{kMinuteMs, kSecondMs, "секунду", "секунды", "секунд"},
    Unit{kHourMs, kMinuteMs, "минуту", "минуты", "минут"},
    Unit{kDayMs, kHourMs, "час", "часа", "часов"},
    Unit{kWeekMs, kDayMs, "день", "дня", "дней"},
};

constexpr std::array<std::string_view, 12> kGenitiveMonths = {
    "января", "февраля", "марта",    "апреля",  "мая",    "июня",
    "июля",   "августа", "сентября", "октября", "ноября", "декабря"};

// The last digit decides, except for 11 to 14: 1 and 21 take `one`, 3 and 22 take `few`, 5, 11 and
// 12 take `many`. `n` must not be negative.
std::string_view plural_form(std::int64_t n, const Unit& unit) {
  const std::int64_t last = n % 10;
  const std::int64_t last_two = n % 100;
  if (last == 1 && last_two != 11) return unit.one;
  if (last >= 2 && last <= 4 && (last_two < 12 || last_two > 14)) return unit.few;
  return unit.many;
}

}  // namespace

std::string relative_time_text(std::int64_t moment_ms, const Clock& clock) {
  const std::int64_t now_ms = now_unix_ms(clock);
  // Saturates, since a moment near the ends of the range would overflow a plain subtraction.
  const std::int64_t difference = saturating_sub(now_ms, moment_ms);
  for (const Unit& unit : kUnits) {
    if (difference < unit.below_ms) {
      // 125000 ms passes the seconds row and gives 125000 / 60000 = 2, "2 минуты назад". A
      // difference of zero or below lands in the seconds row and is raised to 1.
      const std::int64_t n = std::max<std::int64_t>(difference / unit.size_ms, 1);
      return fmt::format("{} {} назад", n, plural_form(n, unit));
    }
  }
  const auto date = local_date(moment_ms);
  const auto today = local_date(now_ms);
  if (!date || !today) return "давно";
  const auto month = kGenitiveMonths[static_cast<unsigned>(date->month()) - 1];
  const auto day = static_cast<unsigned>(date->day());
  if (date->year() == today->year()) return fmt::format("{} {}", day, month);
  return fmt::format("{} {} {}", day, month, static_cast<int>(date->year()));
}

}  // namespace zb::backend
