#pragma once

// The time and day texts of a message row, from its creation time, in the local time zone.

#include <QtCore/QString>
#include <cstdint>
#include <optional>

namespace zb::test {

// "%H:%M", or "" for a time outside the representable range.
QString message_time_text(std::int64_t created_at_ms);

// The separator above a row: "" when the previous row lies on the same day, else "Сегодня" or
// "Today", "Вчера" or "Yesterday", "%d.%m" in the current year and "%d.%m.%Y" before it.
QString message_day_text(std::int64_t created_at_ms, std::optional<std::int64_t> previous_ms,
                         std::int64_t now_ms, bool english);

}  // namespace zb::test
