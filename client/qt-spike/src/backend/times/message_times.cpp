/*
 * Writes the short times and dates of message rows, day separators and conversations. Moments are
 * first turned into local calendar dates, and it is these dates that are compared, not spans of
 * milliseconds, so "today" changes at local midnight. A moment without a date gives an empty text.
 */
#include "backend/times/message_times.hpp"

#include <fmt/format.h>

#include <chrono>

#include "backend/times/local_time.hpp"

namespace zb::backend {
namespace {

// "%d.%m" of a date of the year of `today` (none: never), else "%d.%m.%Y".
std::string short_date_text(const std::chrono::year_month_day& date,
                            const std::optional<std::chrono::year_month_day>& today) {
  const auto day = static_cast<unsigned>(date.day());
  const auto month = static_cast<unsigned>(date.month());
  if (today && date.year() == today->year()) return fmt::format("{:02}.{:02}", day, month);
  return fmt::format("{:02}.{:02}.{}", day, month, static_cast<int>(date.year()));
}

}  // namespace

std::string message_time_text(std::int64_t created_at_ms) {
  const auto local = local_time(created_at_ms);
  // The date is not shown here, but a moment without one gets no time either, in step with the day
  // label.
  if (!local || !calendar_date(*local)) return {};
  return fmt::format("{:02}:{:02}", local->fields.tm_hour, local->fields.tm_min);
}

std::string message_day_label(std::int64_t created_at_ms, std::optional<std::int64_t> previous_ms,
                              std::int64_t now_ms, std::string_view language) {
  namespace chrono = std::chrono;
  const auto date = local_date(created_at_ms);
  if (!date) return {};
  // A previous moment that has no date compares unequal, so the separator is still written.
  if (previous_ms && local_date(*previous_ms) == date) return {};
  const bool english = language == "en";
  const auto today = local_date(now_ms);
  if (today && *date == *today) return english ? "Today" : "Сегодня";
  // Adding a day on the day count carries over month and year ends: 31 December is yesterday on 1
  // January, although the years differ.
  if (today && chrono::sys_days(*date) + chrono::days(1) == chrono::sys_days(*today)) {
    return english ? "Yesterday" : "Вчера";
  }
  return short_date_text(*date, today);
}

std::string conversation_time_text(std::int64_t activity_ms, std::int64_t now_ms) {
  const auto local = local_time(activity_ms);
  const auto date = local ? calendar_date(*local) : std::nullopt;
  if (!date) return {};
  const auto today = local_date(now_ms);
  // A conversation last active at 23:59 shows its date, not its time, once midnight has passed.
  if (today && *date == *today) {
    return fmt::format("{:02}:{:02}", local->fields.tm_hour, local->fields.tm_min);
  }
  return short_date_text(*date, today);
}

}  // namespace zb::backend
