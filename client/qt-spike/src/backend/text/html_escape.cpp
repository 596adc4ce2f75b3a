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
    out.append(text, copied, i - copied);
    out += reference;
    copied = i + 1;
  }
  out.append(text, copied);
}

}  // namespace zb::text
