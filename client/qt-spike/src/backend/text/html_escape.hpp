#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zb::text {

// Which characters become character references: "&", "<" and ">", and with `quotes_too` the
// double quote as well (for an attribute value in double quotes, or text that must show
// literally wherever it is put).
enum class HtmlEscape { text, quotes_too };

// Appends `text` to `out` with the characters of `mode` replaced by "&amp;", "&lt;", "&gt;"
// and "&quot;"; every other byte is copied unchanged.
void append_html_escaped(std::string& out, std::string_view text, HtmlEscape mode);

inline std::string html_escaped(std::string_view text, HtmlEscape mode) {
  std::string out;
  append_html_escaped(out, text, mode);
  return out;
}

// `text` as rich text that shows it literally: escaped as `mode` says, with each line break
// ("\r\n", "\r" or "\n") written as "<br />\n", since a rich-text view joins plain line
// breaks into spaces. When that would pass `max_bytes`, it ends after the last whole
// character that leaves room for "…", which follows.
std::string text_as_html(std::string_view text, HtmlEscape mode, std::size_t max_bytes);

}  // namespace zb::text
