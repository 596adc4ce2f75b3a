// The JSON string form used inside associated data.

#include "json_text.hpp"

#include <gtest/gtest.h>

namespace zb::crypto::sealing {
namespace {

// Compares json_string with hand-written literals. Quotes, backslashes and controls below 0x20 are
// escaped, while the slash, 0x7f and UTF-8 text pass unchanged; another spelling would change the
// authenticated bytes.
TEST(AssociatedDataJsonString, EscapesOnlyQuotesReverseSolidiAndControls) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // The explicit length 3 keeps the leading NUL, which would otherwise end the string.
  const std::vector<Case> cases = {
      {"plain.txt", R"("plain.txt")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"/ \x7f", "\"/ \x7f\""},
      {"Отчёт €", "\"Отчёт €\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json_string(c.text), c.expected) << c.expected;
}

}  // namespace
}  // namespace zb::crypto::sealing
