// UTF-8 decoding with replacement, validity and cuts by code point, over the cases of every
// caller: the store's texts and notifications, toasts, device labels, the JSON reader, the
// manual link code and the debug text of a message.

#include "zb/base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zb {
namespace {

// U+FFFD encoded in UTF-8, three bytes long; the expected texts below are put together from it.
const std::string kFFFD = "\uFFFD";

// Repeats the text n times, so times(kFFFD, 4) is the expected result for four malformed units in
// a row. Zero gives an empty string.
std::string times(std::string_view text, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += text;
  return out;
}

// One input with both answers expected of it. In a valid row lossy equals bytes, since decoding
// leaves well-formed text as it is.
struct DecodeCase {
  std::string name;
  std::string bytes;
  bool valid;
  std::string lossy;  // one U+FFFD for each malformed unit
};

// Rows marked "disagreed" are inputs on which the former copies gave different results: the
// device label gave one U+FFFD per byte of a cut-off sequence, the toast counted a run of
// stray continuation bytes as one character.
const std::vector<DecodeCase> kDecodeCases = {
    {"empty", "", true, ""},
    {"ascii with a NUL", std::string("a\0b", 3), true, std::string("a\0b", 3)},
    {"two, three and four bytes", "\u00E9\u20AC\U0001F600", true, "\u00E9\u20AC\U0001F600"},
    {"edges of the ranges", "\u007F\u0080\u07FF\u0800\uD7FF\uE000\uFFFF\U00010000\U0010FFFF", true,
     "\u007F\u0080\u07FF\u0800\uD7FF\uE000\uFFFF\U00010000\U0010FFFF"},
    {"lead bytes that never begin a sequence", "\xC0\xC1\xF5\xFF", false, times(kFFFD, 4)},
    {"overlong solidus", "\xC0\xAF", false, times(kFFFD, 2)},
    {"overlong three bytes", "\xE0\x80\xAF", false, times(kFFFD, 3)},
    {"overlong four bytes", "\xF0\x8F\xBF\xBF", false, times(kFFFD, 4)},
    {"surrogate", "\xED\xA0\x80", false, times(kFFFD, 3)},
    {"past U+10FFFF", "\xF4\x90\x80\x80", false, times(kFFFD, 4)},
    {"disagreed: cut-off sequence at the end", "ab\xE2\x82", false, "ab" + kFFFD},
    {"disagreed: cut-off four bytes before a letter",
     "\xF0\x9F\x98"
     "c",
     false, kFFFD + "c"},
    {"disagreed: stray continuation bytes",
     "\x80\x80"
     "d",
     false, times(kFFFD, 2) + "d"},
    {"a lead followed by a lead", "\xE2\xE2\x82\xAC", false, kFFFD + "\u20AC"},
};

// Runs each row through the validity check and the lossy decoder, so the two have to agree on what
// is malformed. A cut-off E2 82 is one unit and gives one U+FFFD, while the overlong C0 AF gives
// two, because C0 cannot begin a sequence and AF then stands alone.
TEST(Utf8, DecodesWithOneReplacementPerMalformedUnit) {
  for (const DecodeCase& c : kDecodeCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    EXPECT_EQ(decode_utf8_lossy(c.bytes), c.lossy);
    // The decoder's own output has to be valid, also for the malformed rows.
    EXPECT_TRUE(is_valid_utf8(decode_utf8_lossy(c.bytes)));
  }
}

TEST(Utf8, DecodesCodePointsAndStepsOverMalformedUnits) {
  // What one call should return and how many bytes it should consume. A malformed unit gives
  // nullopt but still has a length, so a caller that loops over a text moves forward.
  struct Step {
    std::optional<char32_t> code_point;
    std::size_t length;
  };
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"characters", "a\u00E9\U0001F600", {{U'a', 1}, {0xE9, 2}, {0x1F600, 4}}},
      {"cut-off sequence is one unit",
       "\xE2\x82"
       "a",
       {{std::nullopt, 2}, {U'a', 1}}},
      {"bad second byte ends the unit at the lead",
       "\xED\xA0\x80",
       {{std::nullopt, 1}, {std::nullopt, 1}, {std::nullopt, 1}}},
      {"bad third byte", "\xF0\x9F\x41", {{std::nullopt, 2}, {U'A', 1}}},
  };
  // Walks the bytes with one position that decode_code_point itself moves. For F0 9F 41 the first
  // call returns nullopt and moves from 0 to 2, and the second reads 'A' and ends at 3.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t pos = 0;
    for (const Step& step : c.steps) {
      // Ends the test before a call at or past the end, which would happen if an earlier step had
      // consumed too much.
      ASSERT_LT(pos, c.bytes.size());
      const std::size_t start = pos;
      EXPECT_EQ(decode_code_point(c.bytes, pos), step.code_point);
      EXPECT_EQ(pos - start, step.length);
    }
    // The listed steps must use up the whole input, so a row cannot pass with bytes left over.
    EXPECT_EQ(pos, c.bytes.size());
  }
}

// The count is in code points or malformed units, not bytes: count 2 on E2 82 'a' 'b' keeps three
// bytes. The cut copies malformed bytes unchanged and puts no U+FFFD in their place.
TEST(Utf8, CutsByCodePointNeverInsideACharacter) {
  struct Case {
    std::string name;
    std::string text;
    std::size_t count;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"nothing", "abc", 0, ""},
      {"more than there is", "abc", 10, "abc"},
      {"multi-byte characters count once", "\u00E9\u20AC\U0001F600x", 3, "\u00E9\u20AC\U0001F600"},
      {"a malformed unit counts once",
       "\xE2\x82"
       "ab",
       2,
       "\xE2\x82"
       "a"},
      {"each stray continuation byte counts once",
       "\x80\x80"
       "d",
       2, "\x80\x80"},
      // A toast cuts the lossily decoded text, which is always well-formed.
      {"toast of a decoded text", decode_utf8_lossy("ok\xE2\x82 end"), 3, "ok" + kFFFD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(first_code_points(c.text, c.count), c.expected);
  }
}

// Each malformed unit counts as the single code unit of U+FFFD. F0 9F, 'a' and 80 therefore make
// 3, although the text has four bytes.
TEST(Utf8, CountsUtf16CodeUnits) {
  struct Case {
    std::string name;
    std::string text;
    std::size_t units;
  };
  const std::vector<Case> cases = {
      {"empty", "", 0},
      {"ASCII", "abc", 3},
      {"two- and three-byte characters are one unit", "\u00E9\u20AC", 2},
      {"a character past U+FFFF is a surrogate pair", "a\U0001F600", 3},
      {"a malformed unit is one replacement character",
       "\xF0\x9F"
       "a\x80",
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf16_length(c.text), c.units);
  }
}

// The values lie on both sides of each change in encoded length: 7F and 80, 7FF and 800, FFFF and
// 10000. D7FF and E000 are the neighbours of the surrogates, which are not scalar values and so
// are not tried.
TEST(Utf8, EncodesEveryScalarValueAsItDecodes) {
  for (const char32_t c : {U'\0', char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800},
                           char32_t{0xD7FF}, char32_t{0xE000}, char32_t{0xFFFD}, char32_t{0xFFFF},
                           char32_t{0x10000}, char32_t{0x10FFFF}}) {
    std::string encoded;
    append_utf8(encoded, c);
    std::size_t pos = 0;
    EXPECT_EQ(decode_code_point(encoded, pos), c) << static_cast<std::uint32_t>(c);
    EXPECT_EQ(pos, encoded.size());
  }
  // Fixed bytes for one character, because the round trip above would also pass if encoder and
  // decoder shared the same mistake.
  std::string three;
  append_utf8(three, 0x20AC);
  EXPECT_EQ(three, "\xE2\x82\xAC");
}

}  // namespace
}  // namespace zb
