// The one white-space rule, over the cases of every caller: the store's titles, names and
// kinds, sync ingestion's group titles, the devserver's titles, the access-token check,
// attachment names and device labels.

#include "zb/base/unicode_whitespace.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <string>
#include <vector>

#include "zb/base/utf8.hpp"

namespace zb {
namespace {

TEST(UnicodeWhitespace, IsExactlyTheWhiteSpaceProperty) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    const bool expected = u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
    ASSERT_EQ(is_unicode_whitespace(c), expected) << std::hex << static_cast<std::uint32_t>(c);
  }
}

TEST(UnicodeWhitespace, TextsOfWhiteSpaceOnlyAndTrimming) {
  struct Case {
    std::string name;
    std::string text;
    bool only_white_space;
    std::string trimmed;
  };
  // "Disagreed" rows: sync ingestion used to count only ASCII blanks, so a group titled
  // U+3000 or U+0085 reached the store as a title, which the store refuses.
  const std::vector<Case> cases = {
      {"empty", "", true, ""},
      {"ascii blanks", " \t\n\v\f\r", true, ""},
      {"disagreed: ideographic space", "\u3000", true, ""},
      {"disagreed: next line", "\u0085", true, ""},
      {"other spaces and separators", "\u00A0\u1680\u2000\u200A\u2028\u2029\u202F\u205F", true,
       ""},
      {"zero-width space is not white space", "\u200B", false, "\u200B"},
      {"byte order mark is not white space", "\uFEFF", false, "\uFEFF"},
      {"text between spaces", "\u3000 Team B\u2028", false, "Team B"},
      {"inner white space stays", "a \u3000b", false, "a \u3000b"},
      {"cut-off ideographic space", "\xE3\x80", false, "\xE3\x80"},
      {"malformed byte is never trimmed", " \xFF\u3000", false, "\xFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_unicode_whitespace_only(c.text), c.only_white_space);
    EXPECT_EQ(trim_unicode_whitespace(c.text), c.trimmed);
    EXPECT_EQ(is_unicode_whitespace_only(c.text), trim_unicode_whitespace(c.text).empty());
  }
}

}  // namespace
}  // namespace zb
