#pragma once

// The times a message list shows: a row's sending time and the day separator above it, in
// the system's time zone.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zb::backend {

// "%H:%M" of the moment; "" outside the dates the interface shows.
std::string message_time_text(std::int64_t created_at_ms);

// The separator above a row created at `created_at_ms`: "" when the row before it
// (`previous_ms`, none for the first row) has the same local date; else "Today" or "Сегодня"
// for the date of `now_ms`, "Yesterday" or "Вчера" for the day before (English exactly for
// `language` "en"), "%d.%m" for another date of the current year and "%d.%m.%Y" for a date of
// another year. "" when the row's date cannot be had.
std::string message_day_label(std::int64_t created_at_ms, std::optional<std::int64_t> previous_ms,
                              std::int64_t now_ms, std::string_view language);

// A conversation's last activity as the sidebar shows it: "%H:%M" on the local date of
// `now_ms`, "%d.%m" on another date of that year, "%d.%m.%Y" in another year; "" outside the
// dates the interface shows.
std::string conversation_time_text(std::int64_t activity_ms, std::int64_t now_ms);

}  // namespace zb::backend
