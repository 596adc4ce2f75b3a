// The JSON string form of the records' writer and of associated data: every byte it escapes
// and every byte it keeps, malformed UTF-8 included, since a peer recomputes these bytes.

#include "zb/base/json_escape.hpp"
#include "zb/base/json_plain_run.hpp"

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

// Against a byte-by-byte scan, from every start and with the stopping byte at every place of
// an eight-byte word, so that neither the word steps nor the tail can miss a stop or stop early.
TEST(JsonEscape, PlainRunsEndAtTheFirstByteThatNeedsAttention) {
  const auto by_bytes = [](std::string_view text, std::size_t from, bool non_ascii) {
    while (from < text.size()) {
      const auto c = static_cast<unsigned char>(text[from]);
      if (c < 0x20 || c == '"' || c == '\\' || (non_ascii && c >= 0x80)) break;
      ++from;
    }
    return from;
  };
  // Bytes next to the stops, which a word test that is off by one would take for them.
  const std::string plain = "!#[]^_/A0~ \x7f";
  for (const char stop : {'"', '\\', '\0', '\x1f', '\n', '\x80', '\xff', '\xc3'}) {
    for (std::size_t place = 0; place < 19; ++place) {
      std::string text;
      for (std::size_t i = 0; i < 19; ++i) {
        text.push_back(i == place ? stop : plain[i % plain.size()]);
      }
      for (const bool non_ascii : {false, true}) {
        for (std::size_t from = 0; from <= text.size(); ++from) {
          EXPECT_EQ(json_plain_run_end(text, from, non_ascii), by_bytes(text, from, non_ascii))
              << "stop " << static_cast<int>(static_cast<unsigned char>(stop)) << " at " << place
              << " from " << from << (non_ascii ? " (non-ASCII stops)" : "");
        }
      }
    }
  }
}

}  // namespace
}  // namespace zb
