#include <unicode/uchar.h>

#include "zb/base/utf8.hpp"
#include "zb/store/message_pages.hpp"

namespace zb::store {
namespace {

// A word needs more than this many code points.
constexpr std::size_t kShortestSkippedWord = 2;

// Letters and digits in the Unicode sense: the Alphabetic property, or a numeric general
// category (decimal digits, letter numbers and other numbers).
bool is_word_character(char32_t c) {
  const auto code_point = static_cast<UChar32>(c);
  if (u_isUAlphabetic(code_point)) return true;
  const auto category = static_cast<UCharCategory>(u_charType(code_point));
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
         category == U_OTHER_NUMBER;
}

}  // namespace

std::vector<std::string> message_search_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t word_start = 0;
  std::size_t characters = 0;
  const auto end_word = [&](std::size_t word_end) {
    if (characters > kShortestSkippedWord) {
      words.emplace_back(text.substr(word_start, word_end - word_start));
    }
    characters = 0;
  };
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const auto c = decode_code_point(text, pos);
    if (c && is_word_character(*c)) {
      if (characters == 0) word_start = start;
      ++characters;
    } else {
      end_word(start);
    }
  }
  end_word(text.size());
  return words;
}

}  // namespace zb::store
