/*
 * Turns plain text into HTML that shows it literally, either whole or cut to a byte limit. The
 * limited form feeds the escaper one byte at a time, so it can measure the escaped output as it
 * grows.
 */
#include "backend/text/html_escape.hpp"

namespace zb::text {

void append_html_escaped(std::string& out, std::string_view text, HtmlEscape mode) {
  out.reserve(out.size() + text.size());
  std::size_t copied = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view reference;
    switch (text[i]) {
      case '&':
        reference = "&amp;";
        break;
      case '<':
        reference = "&lt;";
        break;
      case '>':
        reference = "&gt;";
        break;
      case '"':
        if (mode == HtmlEscape::quotes_too) reference = "&quot;";
        break;
      default:
        break;
    }
    if (reference.empty()) continue;
    // Unchanged bytes are copied in runs: "a<b" appends "a", then the reference, and the "b" after
    // the loop.
    out.append(text, copied, i - copied);
    out += reference;
    copied = i + 1;
  }
  out.append(text, copied);
}

std::string text_as_html(std::string_view text, HtmlEscape mode, std::size_t max_bytes) {
  constexpr std::string_view kBreak = "<br />\n";
  constexpr std::string_view kCut = "…";
  std::string out;
  // The length of `out` before the latest character after which the cut mark still fits.
  std::size_t fits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool continues_a_character = (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
    // Recorded only at the start of a character, so a cut never splits a UTF-8 sequence, a
    // reference or a break. With a limit of 5, "abcdef" becomes "ab" plus the three-byte mark.
    if (!continues_a_character && out.size() + kCut.size() <= max_bytes) fits = out.size();
    if (text[i] == '\r' || text[i] == '\n') {
      out += kBreak;
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      append_html_escaped(out, text.substr(i, 1), mode);
    }
    if (out.size() > max_bytes) {
      out.resize(fits);
      out += kCut;
      return out;
    }
  }
  return out;
}

}  // namespace zb::text
