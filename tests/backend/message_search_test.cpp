// The message search: exact matches ignore case in every script, similar-word matches follow
// their thresholds of shared prefix and edit distance.

#include "backend/messages/message_search.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/text/unicode_case.hpp"

namespace zb::backend {
namespace {

struct SearchCase {
  const char* body;
  const char* query;
  bool fuzzy;
  bool matches;
};

TEST(MessageSearch, ExactAndSimilarWords) {
  const std::vector<SearchCase> cases = {
      {"ПРИВЕТ, мир", "привет", false, true},
      {"ПРИВЕТ, мир", "  Привет ", false, true},
      {"Hello World", "WORLD", false, true},
      {"привет", "превет", false, false},
      {"привет", "превет", true, true},
      {"кот", "кт", true, true},
      {"привет мир", "при мир", true, false},
      {"привет мир", "при", true, true},
      {"привет мир", "при", false, true},
      {"что угодно", "?!", true, true},
      {"что угодно", "?!", false, false},
      {"я и ты", "ты", true, true},
      {"я и ты", "ти", true, false},
      {"приветствую", "приветы", true, true},  // a shared prefix of four or more
      // Two edits apart with a two-character prefix: enough only with eight characters.
      {"abcdefgh", "abxdefgy", true, true},
      {"abcdefg", "abxdefy", true, false},
      {"большой кот", "кот большй", true, true},
      {"большой кот", "кот пёс", true, false},
      {"Straße", "STRASSE", false, false},  // lower-casing maps no ß to ss
      {"\u0130stanbul", "i\u0307stanbul", false, true},
  };
  for (const SearchCase& c : cases) {
    SCOPED_TRACE(std::string(c.body) + " / " + c.query + (c.fuzzy ? " (similar)" : ""));
    EXPECT_EQ(message_matches_query(c.body, text::search_form(c.query), c.fuzzy), c.matches);
  }
}

TEST(MessageSearch, FullLowerCaseMapping) {
  EXPECT_EQ(text::lower_case("ПРИВЕТ Ёж"), "привет ёж");
  EXPECT_EQ(text::lower_case("\u03a3\u039f\u03a6\u039f\u03a3"), "\u03c3\u03bf\u03c6\u03bf\u03c2");
  EXPECT_EQ(text::search_form("\u3000 ABC\u00a0"), "abc");
  EXPECT_EQ(text::lower_case("A\xffZ"), "a\xef\xbf\xbdz");
}

TEST(MessageSearch, EditDistanceWithinABound) {
  EXPECT_TRUE(within_edit_distance(U"kitten", U"sitting", 3));
  EXPECT_FALSE(within_edit_distance(U"kitten", U"sitting", 2));
  EXPECT_TRUE(within_edit_distance(U"", U"ab", 2));
  EXPECT_FALSE(within_edit_distance(U"", U"abc", 2));
  EXPECT_TRUE(within_edit_distance(U"кот", U"кт", 1));
  EXPECT_FALSE(within_edit_distance(U"abcdef", U"fedcba", 2));
}

}  // namespace
}  // namespace zb::backend
