/*
 * Moves a heading's trailing attribute block out of the cmark tree and into an HTML start tag. The
 * two steps are separate: the renderer takes the block before it collects the plain text, so the
 * braces appear in neither output, and writes the tag later.
 */
#include "backend/text/heading_attributes.hpp"

#include <string_view>

#include "backend/text/html_escape.hpp"

namespace zb::text {
namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

std::string_view without_trailing_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// Each pass removes the leading blanks and then one word. Blanks at the end yield an empty word,
// which the length test drops together with a lone "#" or ".".
HeadingAttributes parse_attribute_words(std::string_view block) {
  HeadingAttributes attributes;
  while (!block.empty()) {
    while (!block.empty() && is_blank(block.front())) block.remove_prefix(1);
    std::size_t length = 0;
    while (length < block.size() && !is_blank(block[length])) ++length;
    const std::string_view word = block.substr(0, length);
    block.remove_prefix(length);
    if (word.size() < 2) continue;
    if (word.front() == '#') attributes.id = word.substr(1);
    if (word.front() == '.') attributes.classes.emplace_back(word.substr(1));
  }
  return attributes;
}

}  // namespace

std::optional<HeadingAttributes> take_heading_attributes(cmark_node* heading) {
  cmark_node* last = cmark_node_last_child(heading);
  if (last == nullptr || cmark_node_get_type(last) != CMARK_NODE_TEXT) return std::nullopt;
  const char* literal = cmark_node_get_literal(last);
  if (literal == nullptr) return std::nullopt;
  const std::string_view text = without_trailing_blanks(literal);
  if (!text.ends_with('}')) return std::nullopt;
  const std::size_t open = text.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  // For "Title {#a .b}" the size is 13 and the brace is at 6, so 5 characters from 7 on give "#a
  // .b". The names are copied into strings, as the node's literal is about to go.
  HeadingAttributes attributes =
      parse_attribute_words(text.substr(open + 1, text.size() - open - 2));
  // A copy, because `text` points into the literal that the node replaces, and the setter needs a
  // terminated string.
  const std::string kept(without_trailing_blanks(text.substr(0, open)));
  if (kept.empty()) {
    cmark_node_free(last);
  } else {
    cmark_node_set_literal(last, kept.c_str());
  }
  return attributes;
}

std::string heading_start_tag(int level, const HeadingAttributes& attributes) {
  std::string tag = "<h" + std::to_string(level);
  if (!attributes.id.empty()) {
    tag += " id=\"";
    append_html_escaped(tag, attributes.id, HtmlEscape::quotes_too);
    tag += '"';
  }
  // The first class opens the attribute and later ones follow a space; the closing quote is added
  // only if there was a class.
  for (std::size_t i = 0; i < attributes.classes.size(); ++i) {
    tag += i == 0 ? " class=\"" : " ";
    append_html_escaped(tag, attributes.classes[i], HtmlEscape::quotes_too);
  }
  if (!attributes.classes.empty()) tag += '"';
  tag += '>';
  return tag;
}

}  // namespace zb::text
