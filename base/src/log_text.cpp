/*
 * Makes text fit for a log: ASCII control characters and undecodable bytes become \xNN, and a
 * backslash is doubled so that it can't be mistaken for such an escape.
 */
#include "zb/base/log_text.hpp"

#include <fmt/format.h>

#include "zb/base/utf8.hpp"

namespace zb {
namespace {

bool is_control(char32_t c) { return c < 0x20 || c == 0x7F; }

void append_escaped_bytes(std::string& out, std::string_view bytes) {
  for (const char byte : bytes) out += fmt::format("\\x{:02X}", static_cast<unsigned char>(byte));
}

}  // namespace

std::string log_text(std::string_view text, std::size_t most_bytes) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const std::optional<char32_t> c = decode_code_point(text, pos);
    std::string piece;
    if (!c || is_control(*c)) {
      append_escaped_bytes(piece, text.substr(start, pos - start));
    } else if (*c == U'\\') {
      piece = "\\\\";
    } else {
      piece = text.substr(start, pos - start);
    }
    // Tested before a whole piece is added, so no character or escape is cut in half. The ellipsis
    // and the size of the original text come on top of the limit.
    if (out.size() + piece.size() > most_bytes) {
      return fmt::format("{}… ({} bytes)", out, text.size());
    }
    out += piece;
  }
  return out;
}

}  // namespace zb
