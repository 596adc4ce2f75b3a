// The argument rules shared by the invokables: row indexes, texts and path arguments.

#include "bridge/boundary.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace zb::bridge {
namespace {

// A negative index means the first row, provided there is one: -1 of 3 gives row 0, -1 of 0 gives
// none. An index equal to the count is already past the end, so 3 of 3 gives none.
TEST(Boundary, RowIndexes) {
  struct Case {
    std::int32_t index;
    std::size_t count;
    std::optional<std::size_t> row;
  };
  for (const Case& c : {Case{-1, 3, 0}, Case{std::numeric_limits<std::int32_t>::min(), 1, 0},
                        Case{0, 3, 0}, Case{2, 3, 2}, Case{3, 3, std::nullopt},
                        Case{-1, 0, std::nullopt}, Case{0, 0, std::nullopt}}) {
    EXPECT_EQ(row_at(c.index, c.count), c.row) << c.index << " of " << c.count;
  }
}

TEST(Boundary, TextsReachTheBackendAsUtf8WithUnpairedSurrogatesReplaced) {
  struct Case {
    const char* name;
    std::u16string text;
    std::string utf8;
  };
  // Each unpaired surrogate becomes one U+FFFD, the bytes EF BF BD. With D83D D83D DE00 the first
  // unit is replaced and the other two form one emoji. Some literals are split because a following
  // "b" would be read as another hex digit of the escape.
  const std::vector<Case> cases = {
      {"empty", u"", ""},
      {"a lone high surrogate at the end", u"ok\xD83D", "ok\xEF\xBF\xBD"},
      {"a lone low surrogate",
       u"a\xDE00"
       u"b",
       "a\xEF\xBF\xBD"
       "b"},
      {"two high surrogates then a pair", u"\xD83D\xD83D\xDE00", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"a valid emoji pair", u"hi \U0001F600", "hi \xF0\x9F\x98\x80"},
      {"untouched white space and forms", u" cafe\u0301 ", " cafe\xCC\x81 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString text = QString::fromUtf16(c.text.data(), static_cast<qsizetype>(c.text.size()));
    EXPECT_EQ(to_backend_text(text), c.utf8);
  }
  // The other direction keeps valid text and turns the invalid byte FF into U+FFFD.
  EXPECT_EQ(to_interface_text("hi \xF0\x9F\x98\x80"), QString::fromUtf16(u"hi \U0001F600"));
  EXPECT_EQ(to_interface_text("a\xFF"), QString::fromUtf16(u"a\uFFFD"));
}

TEST(Boundary, PathArgumentsAreReadAsUrlsFirst) {
  struct Case {
    const char* argument;
    const char* path;
  };
  // Percent escapes are decoded in file URLs, so %20 becomes a space; a plain path keeps its
  // spaces unchanged.
  for (const Case& c : {Case{"file:///tmp/a%20b.txt", "/tmp/a b.txt"},
                        Case{"file:///home/u/%D1%84.png", "/home/u/\xD1\x84.png"},
                        Case{"/tmp/plain path.txt", "/tmp/plain path.txt"}}) {
    EXPECT_EQ(path_argument(QString::fromUtf8(c.argument)).string(), c.path) << c.argument;
  }
}

}  // namespace
}  // namespace zb::bridge
