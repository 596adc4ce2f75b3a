#pragma once

#include <string>
#include <string_view>

namespace zb::text {

// Which characters become character references: "&", "<" and ">" for text, and the double
// quote as well for the value of an attribute written between double quotes.
enum class HtmlEscape { text, attribute };

// Appends `text` to `out` with the characters of `mode` replaced by "&amp;", "&lt;", "&gt;"
// and "&quot;"; every other byte is copied unchanged.
void append_html_escaped(std::string& out, std::string_view text, HtmlEscape mode);

inline std::string html_escaped(std::string_view text, HtmlEscape mode) {
  std::string out;
  append_html_escaped(out, text, mode);
  return out;
}

}  // namespace zb::text
