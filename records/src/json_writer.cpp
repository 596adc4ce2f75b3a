/*
 * Appends JSON scalars to the output string; numbers are formatted in local buffers first.
 */
#include "zb/wire/json_writer.hpp"

#include <charconv>

#include "zb/base/json_escape.hpp"

namespace zb::wire {

void JsonWriter::string(std::string_view text) { append_json_string(out_, text); }

void JsonWriter::unsigned_int(std::uint64_t value) {
  // The longest value has 20 characters, so the conversion can't fail for lack of room.
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  (void)ec;
  out_.append(digits, end);
}

void JsonWriter::signed_int(std::int64_t value) {
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  (void)ec;
  out_.append(digits, end);
}

// std::to_chars gives the shortest text that reads back as the same double: 1.0 yields `1`, then
// gains `.0`.
void JsonWriter::floating(double value) {
  char digits[32];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  (void)ec;
  const std::string_view text(digits, static_cast<std::size_t>(end - digits));
  out_.append(text);
  // Keep the value floating point when it is read back.
  if (text.find_first_of(".eEn") == std::string_view::npos) out_.append(".0");
}

}  // namespace zb::wire
