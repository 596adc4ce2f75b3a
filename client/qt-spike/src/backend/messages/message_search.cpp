#include "backend/messages/message_search.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <string>
#include <vector>

#include "backend/text/unicode_case.hpp"
#include "zb/base/utf8.hpp"

namespace zb::backend {
namespace {

constexpr std::size_t kShortestBodyWord = 3;
constexpr std::size_t kSharedPrefix = 4;
constexpr std::size_t kLongWord = 8;

// Letters and digits: the Alphabetic property or a numeric general category (decimal digits,
// letter numbers and other numbers).
bool is_alphanumeric(char32_t c) {
  const auto code_point = static_cast<UChar32>(c);
  if (u_isUAlphabetic(code_point)) return true;
  const auto category = static_cast<UCharCategory>(u_charType(code_point));
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
         category == U_OTHER_NUMBER;
}

// The runs of letters and digits of `text` that hold at least `shortest` code points.
std::vector<std::u32string> alphanumeric_runs(std::string_view text, std::size_t shortest) {
  std::vector<std::u32string> runs;
  std::u32string run;
  const auto end_run = [&] {
    if (run.size() >= shortest) runs.push_back(run);
    run.clear();
  };
  for (std::size_t pos = 0; pos < text.size();) {
    const auto c = decode_code_point(text, pos);
    if (c && is_alphanumeric(*c)) {
      run.push_back(*c);
    } else {
      end_run();
    }
  }
  end_run();
  return runs;
}

bool resembles(std::u32string_view token, std::u32string_view word) {
  const auto shared = std::mismatch(token.begin(), token.end(), word.begin(), word.end());
  if (static_cast<std::size_t>(shared.first - token.begin()) >= kSharedPrefix) return true;
  const std::size_t bound = std::max(token.size(), word.size()) >= kLongWord ? 2 : 1;
  return within_edit_distance(token, word, bound);
}

}  // namespace

bool within_edit_distance(std::u32string_view a, std::u32string_view b, std::size_t bound) {
  if (a.size() > b.size()) std::swap(a, b);
  if (b.size() - a.size() > bound) return false;
  // One row of the distance table at a time; once every entry of a row exceeds the bound, no
  // later row can come back under it.
  std::vector<std::size_t> row(a.size() + 1);
  for (std::size_t i = 0; i <= a.size(); ++i) row[i] = i;
  for (std::size_t j = 1; j <= b.size(); ++j) {
    std::size_t diagonal = row[0];
    row[0] = j;
    std::size_t smallest = row[0];
    for (std::size_t i = 1; i <= a.size(); ++i) {
      const std::size_t above = row[i];
      row[i] = std::min({row[i] + 1, row[i - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
      smallest = std::min(smallest, row[i]);
    }
    if (smallest > bound) return false;
  }
  return row[a.size()] <= bound;
}

bool message_matches_query(std::string_view body, std::string_view query, bool fuzzy) {
  const std::string lowered = text::lower_case(body);
  if (lowered.find(query) != std::string::npos) return true;
  if (!fuzzy) return false;
  const std::vector<std::u32string> tokens = alphanumeric_runs(query, 1);
  if (tokens.empty()) return true;
  const std::vector<std::u32string> words = alphanumeric_runs(lowered, kShortestBodyWord);
  return std::ranges::all_of(tokens, [&](const std::u32string& token) {
    return std::ranges::any_of(words,
                               [&](const std::u32string& word) { return resembles(token, word); });
  });
}

}  // namespace zb::backend
