/*
 * Walks the text once by code point and cuts views out of it; the pieces point into the caller's
 * text, which must outlive them.
 */
#include "util/unicode_split.hpp"

#include <cstddef>

#include "zb/base/unicode_whitespace.hpp"
#include "zb/base/utf8.hpp"

namespace zb::ice {

std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t piece_start = 0;
  bool in_piece = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    // Moves pos past the code point, so start still marks where a piece closed by white space
    // ends.
    const auto c = decode_code_point(text, pos);
    const bool space = c && is_unicode_whitespace(*c);
    if (space && in_piece) pieces.push_back(text.substr(piece_start, start - piece_start));
    if (!space && !in_piece) piece_start = start;
    in_piece = !space;
  }
  if (in_piece) pieces.push_back(text.substr(piece_start));
  return pieces;
}

}  // namespace zb::ice
