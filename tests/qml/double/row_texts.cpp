/*
 * Turns creation times in milliseconds into a row's clock and day texts. Both functions take local
 * calendar fields from backend::local_time, give an empty text when the row's own time has none,
 * and format numeric results through strftime.
 */
#include "double/row_texts.hpp"

#include <ctime>

#include "backend/times/local_time.hpp"

namespace zb::test {
namespace {

QString formatted(const std::tm& fields, const char* format) {
  char text[32] = {};
  const std::size_t length = std::strftime(text, sizeof text, format, &fields);
  return QString::fromLatin1(text, static_cast<qsizetype>(length));
}

bool same_day(const std::tm& a, const std::tm& b) {
  return a.tm_year == b.tm_year && a.tm_yday == b.tm_yday;
}

}  // namespace

QString message_time_text(std::int64_t created_at_ms) {
  const auto time = backend::local_time(created_at_ms);
  return time ? formatted(time->fields, "%H:%M") : QString();
}

QString message_day_text(std::int64_t created_at_ms, std::optional<std::int64_t> previous_ms,
                         std::int64_t now_ms, bool english) {
  const auto day = backend::local_time(created_at_ms);
  if (!day) return {};
  if (previous_ms) {
    const auto previous = backend::local_time(*previous_ms);
    // A previous time that cannot be converted counts as another day, so the separator is still
    // shown.
    if (previous && same_day(previous->fields, day->fields)) return {};
  }
  const auto now = backend::local_time(now_ms);
  if (!now) return formatted(day->fields, "%d.%m.%Y");
  if (same_day(now->fields, day->fields))
    return english ? QStringLiteral("Today") : QStringLiteral("Сегодня");
  // mktime normalises the lowered day and recomputes tm_yday, which same_day reads: 1 March
  // becomes day 0, then the last of February. Noon keeps a clock change from shifting the date.
  std::tm yesterday = now->fields;
  yesterday.tm_mday -= 1;
  yesterday.tm_hour = 12;
  yesterday.tm_isdst = -1;
  std::mktime(&yesterday);
  if (same_day(yesterday, day->fields))
    return english ? QStringLiteral("Yesterday") : QStringLiteral("Вчера");
  return formatted(day->fields, now->fields.tm_year == day->fields.tm_year ? "%d.%m" : "%d.%m.%Y");
}

}  // namespace zb::test
