/*
 * Parses date-time text into civil fields plus an offset, and converts those fields to Unix
 * milliseconds. The parser moves a Cursor from left to right, checks ranges as it goes and stops
 * at the first error. It stores the offset without applying it; unix_ms subtracts it later and
 * does no range checks of its own.
 */
#include "zb/wire/datetime.hpp"

#include <fmt/format.h>

namespace zb::wire {
namespace {

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must already be 1 to 12, because it indexes the table.
int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to the given civil date (negative before it).
std::int64_t days_from_civil(int y, int m, int d) {
  // Years are counted from March, so the leap day comes last; January and February belong to the
  // year before.
  y -= m <= 2 ? 1 : 0;
  // Subtracting 399 makes the division round down for negative years: -1 gives era -1 and year 399
  // within it.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // March becomes month 0 and February 11. For April, (153 * 1 + 2) / 5 gives the 31 days of
  // March.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days. For 1970-01-01, era 4 gives 584388 and doe is 135080;
  // their sum is 719468, so the result is 0.
  return era * 146097 + doe - 719468;
}

// Peeking past the end gives a NUL, which matches no expected character, so the helpers fail there
// without their own bounds checks.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}
  bool done() const { return pos_ == text_.size(); }
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  void skip() { ++pos_; }
  std::size_t pos() const { return pos_; }
  bool digits(std::size_t count, int& value) {
    value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = peek();
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
      ++pos_;
    }
    return true;
  }
  bool literal(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  // Folds only the text, so word must be given in upper case. A mismatch consumes nothing.
  bool literal_ci(std::string_view word) {
    if (text_.size() - pos_ < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
      char c = text_[pos_ + i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != word[i]) return false;
    }
    pos_ += word.size();
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::int64_t DateTime::unix_ms() const {
  const std::int64_t days = days_from_civil(year, month, day);
  const std::int64_t seconds =
      days * 86400 + hour * 3600 + minute * 60 + second - std::int64_t{offset_minutes} * 60;
  // The fraction counts forward even before 1970: half a second before the epoch is -1 * 1000 +
  // 500 = -500.
  return seconds * 1000 + nanosecond / 1000000;
}

Result<DateTime> parse_datetime(std::string_view text, DateTimeForm form) {
  Cursor c(text);
  DateTime t;
  if (!c.digits(4, t.year)) return fail("invalid date-time: expected a four-digit year");
  if (!c.literal('-') || !c.digits(2, t.month)) {
    return fail("invalid date-time: expected `-` and a two-digit month");
  }
  if (!c.literal('-') || !c.digits(2, t.day)) {
    return fail("invalid date-time: expected `-` and a two-digit day");
  }
  // The month check must come before days_in_month uses it.
  if (t.month < 1 || t.month > 12) return fail("invalid date-time: month out of range");
  if (t.day < 1 || t.day > days_in_month(t.year, t.month)) {
    return fail("invalid date-time: day out of range");
  }
  if (!c.literal('T') && !c.literal('t') && !c.literal(' ')) {
    return fail("invalid date-time: expected `T` between date and time");
  }
  if (!c.digits(2, t.hour) || !c.literal(':') || !c.digits(2, t.minute) || !c.literal(':') ||
      !c.digits(2, t.second)) {
    return fail("invalid date-time: expected the time as HH:MM:SS");
  }
  // Second 60 admits a leap second; unix_ms counts it as the first second of the next minute.
  if (t.hour > 23 || t.minute > 59 || t.second > 60) {
    return fail("invalid date-time: time out of range");
  }
  if (c.literal('.')) {
    std::size_t count = 0;
    while (c.peek() >= '0' && c.peek() <= '9') {
      // Digits after the ninth are consumed but dropped, so the fraction is truncated, not
      // rounded.
      if (count < 9) t.nanosecond = t.nanosecond * 10 + static_cast<std::uint32_t>(c.peek() - '0');
      ++count;
      c.skip();
    }
    if (count == 0) return fail("invalid date-time: expected fraction digits after `.`");
    // Scales a short fraction to nanoseconds: `.5` becomes 500000000.
    for (std::size_t i = count; i < 9; ++i) t.nanosecond *= 10;
  }
  if (c.literal('Z') || c.literal('z')) {
    t.offset_minutes = 0;
  } else if (c.peek() == '+' || c.peek() == '-') {
    const int sign = c.peek() == '-' ? -1 : 1;
    c.skip();
    int hours = 0;
    int minutes = 0;
    if (!c.digits(2, hours) || !c.literal(':') || !c.digits(2, minutes)) {
      return fail("invalid date-time: expected the offset as +HH:MM or -HH:MM");
    }
    if (hours > 23 || minutes > 59) return fail("invalid date-time: offset out of range");
    // The sign covers both parts: `-05:30` is -330.
    t.offset_minutes = sign * (hours * 60 + minutes);
  } else if (form == DateTimeForm::lenient && c.literal_ci("UTC")) {
    t.offset_minutes = 0;
  } else {
    return fail("invalid date-time: expected `Z` or a UTC offset");
  }
  if (!c.done()) {
    return fail(fmt::format("invalid date-time: unexpected characters after the offset at {}",
                            c.pos()));
  }
  return t;
}

}  // namespace zb::wire
