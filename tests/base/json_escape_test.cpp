// The JSON string form of the records' writer and of associated data: every byte it escapes
// and every byte it keeps, malformed UTF-8 included, since a peer recomputes these bytes.

#include "zb/base/json_escape.hpp"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <string>
#include <vector>

namespace zb {
namespace {

TEST(JsonEscape, EscapesOnlyQuotesReverseSolidiAndControls) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain.txt", R"("plain.txt")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"/ \x7f", "\"/ \x7f\""},
      {"\u0085\u2028\u2029\u3000\uFEFF", "\"\u0085\u2028\u2029\u3000\uFEFF\""},
      {"Отчёт €", "\"Отчёт €\""},
      // Malformed UTF-8 passes through byte for byte.
      {"a\xFF\xC0\xAF\xE2\x82\xED\xA0\x80", "\"a\xFF\xC0\xAF\xE2\x82\xED\xA0\x80\""},
  };
  for (const Case& c : cases) EXPECT_EQ(json_string(c.text), c.expected) << c.expected;
}

TEST(JsonEscape, EveryByteHasOneForm) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::string expected = "\"";
  for (int b = 0; b < 256; ++b) {
    switch (b) {
      case '"': expected += "\\\""; break;
      case '\\': expected += "\\\\"; break;
      case '\b': expected += "\\b"; break;
      case '\t': expected += "\\t"; break;
      case '\n': expected += "\\n"; break;
      case '\f': expected += "\\f"; break;
      case '\r': expected += "\\r"; break;
      default:
        expected += b < 0x20 ? fmt::format("\\u{:04x}", b) : std::string(1, static_cast<char>(b));
    }
  }
  expected += '"';
  EXPECT_EQ(json_string(all), expected);

  std::string appended = "[";
  append_json_string(appended, all);
  EXPECT_EQ(appended, "[" + expected);
}

}  // namespace
}  // namespace zb
