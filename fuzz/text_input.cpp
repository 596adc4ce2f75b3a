/*
 * Runs one input through the Markdown renderer, the link normaliser and the mojibake repair, in
 * that order, and stops at the first broken promise. The rendered HTML is read by a small strict
 * scanner that knows only the renderer's own way of writing tags, so markup that a browser would
 * tolerate still counts as a violation. The scanner moves one shared position through the text and
 * gathers the link targets, which are tested once the whole text has been read.
 */
#include "text_input.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "backend/text/markdown_html.hpp"
#include "backend/text/mojibake.hpp"
#include "backend/text/safe_url.hpp"
#include "zb/base/utf8.hpp"

namespace zb::fuzz {
namespace {

// What the renderer writes: its elements and their attributes.
constexpr std::array<std::string_view, 26> kRenderedElements = {
    "a",      "blockquote", "br",    "code", "del",   "em",    "h1", "h2", "h3",
    "h4",     "h5",         "h6",    "hr",   "input", "li",    "ol", "p",  "pre",
    "strong", "table",      "tbody", "td",   "th",    "thead", "tr", "ul"};
// The list holds for every element alike: the scanner does not check which attribute belongs to
// which element. An attribute the renderer starts to write must be added here, or its output is
// reported.
constexpr std::array<std::string_view, 9> kRenderedAttributes = {
    "align", "checked", "class", "disabled", "href", "id", "start", "title", "type"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Upper-case letters and hyphens end a name, so "<A" yields an empty name, which is in neither
// list and is reported.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Leaves `pos` on the first character after the name, and does not move it when no name stands
// there.
std::string_view take_name(std::string_view html, std::size_t& pos) {
  const std::size_t start = pos;
  while (pos < html.size() && is_name_char(html[pos])) ++pos;
  return html.substr(start, pos - start);
}

// The text of an attribute value with the references the renderer writes resolved.
std::string unescaped(std::string_view value) {
  static constexpr std::array<std::pair<std::string_view, char>, 5> kReferences = {
      {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#x27;", '\''}}};
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto reference =
        std::find_if(kReferences.begin(), kReferences.end(),
                     [&](const auto& entry) { return value.substr(i).starts_with(entry.first); });
    if (reference == kReferences.end()) {
      out += value[i];
    } else {
      out += reference->second;
      // The loop adds the last step itself. Resolved text is not read again, so "&amp;lt;" becomes
      // "&lt;" and not "<".
      i += reference->first.size() - 1;
    }
  }
  return out;
}

// Reads the tag that begins at `pos` ("<"), collecting its href values; a violation when it
// is not one the renderer writes.
std::optional<std::string> read_tag(std::string_view html, std::size_t& pos,
                                    std::vector<std::string>& hrefs) {
  ++pos;
  if (pos < html.size() && html[pos] == '/') ++pos;
  const std::string_view element = take_name(html, pos);
  if (element == "img") return "the HTML holds an image";
  if (!contains(kRenderedElements, element)) {
    return "the HTML holds a tag the renderer does not make: <" + std::string(element);
  }
  while (pos < html.size()) {
    // The " />" form has to be tested before the blank, which would otherwise be taken as the
    // start of an attribute.
    if (html.substr(pos).starts_with(">") || html.substr(pos).starts_with(" />")) {
      // Leaves `pos` just past the tag. In "<br />" it stands at 3, the ">" is found at 5 and the
      // scan goes on at 6.
      pos = html.find('>', pos) + 1;
      return std::nullopt;
    }
    if (html[pos] != ' ') return "malformed tag <" + std::string(element);
    ++pos;
    const std::string_view attribute = take_name(html, pos);
    if (!contains(kRenderedAttributes, attribute)) {
      return "the HTML holds an attribute the renderer does not make: " + std::string(attribute);
    }
    if (!html.substr(pos).starts_with("=\"")) return "attribute without a quoted value";
    pos += 2;
    // A value ends at its first quote, so a quote that was not escaped leaves the rest of the
    // value to fail as a malformed tag or an unknown attribute.
    const std::size_t end = html.find('"', pos);
    if (end == std::string_view::npos) return "attribute value without its closing quote";
    const std::string_view value = html.substr(pos, end - pos);
    if (value.find('<') != std::string_view::npos) return "attribute value holds a \"<\"";
    if (attribute == "href") hrefs.push_back(unescaped(value));
    pos = end + 1;
  }
  return "tag without its end";
}

std::optional<std::string> check_html(std::string_view html) {
  std::vector<std::string> hrefs;
  // The loop has no step of its own: plain text moves on by one character, and a tag moves on by
  // as much as read_tag consumed.
  for (std::size_t pos = 0; pos < html.size();) {
    if (html[pos] == '>') return "the HTML holds a \">\" outside a tag";
    if (html[pos] != '<') {
      ++pos;
      continue;
    }
    if (auto violation = read_tag(html, pos, hrefs)) return violation;
  }
  for (const std::string& href : hrefs) {
    const auto target = text::normalized_external_url(href);
    if (!target) return "the HTML links to an unsafe address: " + href;
    // The comparison uses the unescaped value, since that is the address a browser would open.
    if (*target != href) return "the HTML links to an address that opens differently: " + href;
  }
  return std::nullopt;
}

std::optional<std::string> check_rendering(std::string_view body) {
  const text::RenderedMarkdown rendered = text::render_markdown_html(body);
  if (!is_valid_utf8(rendered.html)) return "the HTML is not well-formed UTF-8";
  if (!is_valid_utf8(rendered.plain_text)) return "the plain text is not well-formed UTF-8";
  // Bodies shorter than the minimum are given the allowance of the minimum, and the fixed maximum
  // caps the result for long ones.
  const std::size_t bound =
      std::min(text::kMaxRenderedHtmlBytes,
               text::kRenderedHtmlGrowth * std::max(body.size(), text::kMinRenderedHtmlBound));
  if (rendered.html.size() > bound) return "the HTML passes its size bound";
  return check_html(rendered.html);
}

std::optional<std::string> check_link(std::string_view link) {
  const auto target = text::normalized_external_url(link);
  if (!target) return std::nullopt;
  if (!target->starts_with("http://") && !target->starts_with("https://") &&
      !target->starts_with("mailto:")) {
    return "a link of another scheme is safe: " + *target;
  }
  for (const char c : *target) {
    const auto byte = static_cast<unsigned char>(c);
    // Only 0x21 to 0x7E pass, so control characters and DEL are reported as well.
    if (byte <= 0x20 || byte >= 0x7F) {
      return "the normalised link holds a blank or a non-ASCII byte";
    }
  }
  // Both sides are optionals, so a second pass that refuses the link counts as a difference too.
  if (text::normalized_external_url(*target) != target) {
    return "the normalised link normalises differently: " + *target;
  }
  return std::nullopt;
}

std::optional<std::string> check_repair(std::string_view input) {
  const std::string repaired = text::repair_mojibake(input);
  // Unchanged text has to leave here: its count of misread sequences is equal, which the strict
  // comparison below would report.
  if (repaired == input) return std::nullopt;
  if (!is_valid_utf8(input) || !is_valid_utf8(repaired)) return "a repair of malformed UTF-8";
  if (text::count_misread_cyrillic(repaired) >= text::count_misread_cyrillic(input)) {
    return "a repair that removes no misread sequence";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_text_input(const std::uint8_t* data, std::size_t size) {
  // The view carries its own length, so zero bytes in the input are passed on and no terminator is
  // needed.
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto violation = check_rendering(input)) return violation;
  if (auto violation = check_link(input)) return violation;
  return check_repair(input);
}

}  // namespace zb::fuzz
