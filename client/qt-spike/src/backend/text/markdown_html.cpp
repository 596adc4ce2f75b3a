#include "backend/text/markdown_html.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "backend/text/heading_attributes.hpp"
#include "backend/text/html_escape.hpp"
#include "backend/text/safe_url.hpp"
#include "zb/base/unicode_whitespace.hpp"
#include "zb/base/utf8.hpp"

namespace zb::text {
namespace {

struct NodeFree {
  void operator()(cmark_node* node) const { cmark_node_free(node); }
};
struct ParserFree {
  void operator()(cmark_parser* parser) const { cmark_parser_free(parser); }
};
struct RenderedFree {
  void operator()(char* text) const { cmark_get_default_mem_allocator()->free(text); }
};

struct Extensions {
  std::array<cmark_syntax_extension*, 3> attached;
  cmark_syntax_extension* tasklist;
};

// Tables, strikethrough and task lists; bare addresses are not made into links.
const Extensions& extensions() {
  static const Extensions found = [] {
    cmark_gfm_core_extensions_ensure_registered();
    cmark_syntax_extension* tasklist = cmark_find_syntax_extension("tasklist");
    return Extensions{{cmark_find_syntax_extension("table"),
                       cmark_find_syntax_extension("strikethrough"), tasklist},
                      tasklist};
  }();
  return found;
}

// A parsed body. The parser is kept for the list of extensions that the HTML renderer takes.
struct Parsed {
  std::unique_ptr<cmark_parser, ParserFree> parser;
  std::unique_ptr<cmark_node, NodeFree> document;
};

Parsed parse(std::string_view body) {
  // While it parses inlines, the library adds the extensions' special characters to a table
  // that all parsers share and takes them out at the end, so parses must not overlap.
  static std::mutex parsing;
  const std::lock_guard lock(parsing);
  Parsed parsed;
  parsed.parser.reset(cmark_parser_new(CMARK_OPT_DEFAULT));
  for (cmark_syntax_extension* extension : extensions().attached) {
    if (extension != nullptr) cmark_parser_attach_syntax_extension(parsed.parser.get(), extension);
  }
  cmark_parser_feed(parsed.parser.get(), body.data(), body.size());
  parsed.document.reset(cmark_parser_finish(parsed.parser.get()));
  return parsed;
}

std::string_view view_of(const char* text) {
  return text == nullptr ? std::string_view() : std::string_view(text);
}

std::string_view literal_of(cmark_node* node) {
  return view_of(cmark_node_get_literal(node));
}
std::string_view url_of(cmark_node* node) {
  return view_of(cmark_node_get_url(node));
}

bool is_table_part(cmark_node* node, std::string_view part) {
  return view_of(cmark_node_get_type_string(node)) == part;
}

// The plain text of the document, before any node is changed for the HTML. A table gives a
// line per row with " | " between its cells, as the cells of a row would otherwise run
// together.
std::string plain_text_of(cmark_node* document) {
  std::string out;
  const auto end_block = [&out] {
    if (out.empty() || out.back() != '\n') out += '\n';
  };
  cmark_iter* iter = cmark_iter_new(document);
  for (cmark_event_type event = cmark_iter_next(iter); event != CMARK_EVENT_DONE;
       event = cmark_iter_next(iter)) {
    cmark_node* node = cmark_iter_get_node(iter);
    const cmark_node_type type = cmark_node_get_type(node);
    if (event == CMARK_EVENT_EXIT) {
      if (type == CMARK_NODE_PARAGRAPH || type == CMARK_NODE_HEADING ||
          type == CMARK_NODE_BLOCK_QUOTE || type == CMARK_NODE_ITEM ||
          is_table_part(node, "table_header") || is_table_part(node, "table_row")) {
        end_block();
      }
      continue;
    }
    switch (type) {
      case CMARK_NODE_TEXT:
      case CMARK_NODE_CODE:
        out += literal_of(node);
        break;
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK:
        out += '\n';
        break;
      case CMARK_NODE_CODE_BLOCK:
        out += literal_of(node);
        end_block();
        break;
      case CMARK_NODE_THEMATIC_BREAK:
        out += "\n---\n";
        break;
      case CMARK_NODE_ITEM:
        if (cmark_node_get_syntax_extension(node) == extensions().tasklist) {
          out += cmark_gfm_extensions_get_tasklist_item_checked(node) ? "[x] " : "[ ] ";
        }
        break;
      default:
        if (is_table_part(node, "table_cell") && cmark_node_previous(node) != nullptr) {
          out += " | ";
        }
        break;
    }
  }
  cmark_iter_free(iter);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The lines of the body, numbered from 1 as the parser numbers them (a line ends at "\n",
// "\r\n" or "\r").
class SourceLines {
 public:
  explicit SourceLines(std::string_view body) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < body.size(); ++i) {
      if (body[i] != '\n' && body[i] != '\r') continue;
      lines_.push_back(body.substr(start, i - start));
      if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') ++i;
      start = i + 1;
    }
    lines_.push_back(body.substr(start));
  }

  std::string_view line(int number) const {
    if (number < 1 || static_cast<std::size_t>(number) > lines_.size()) return {};
    return lines_[static_cast<std::size_t>(number) - 1];
  }

 private:
  std::vector<std::string_view> lines_;
};

// The address of an e-mail autolink ("<a@b.c>"), to which the parser has added "mailto:";
// nothing for every other link. The link's text is the address, and the source shows it in
// angle brackets at the link's place (its columns are reliable in length only).
std::optional<std::string_view> email_autolink_address(cmark_node* link, const SourceLines& lines) {
  cmark_node* text = cmark_node_first_child(link);
  if (text == nullptr || text != cmark_node_last_child(link) ||
      cmark_node_get_type(text) != CMARK_NODE_TEXT) {
    return std::nullopt;
  }
  const std::string_view address = literal_of(text);
  const std::string_view url = url_of(link);
  constexpr std::string_view kMailto = "mailto:";
  if (!url.starts_with(kMailto) || url.substr(kMailto.size()) != address ||
      cmark_node_get_start_line(link) != cmark_node_get_end_line(link) ||
      cmark_node_get_end_column(link) - cmark_node_get_start_column(link) + 1 !=
          static_cast<int>(address.size() + 2)) {
    return std::nullopt;
  }
  const std::string bracketed = "<" + std::string(address) + ">";
  if (lines.line(cmark_node_get_start_line(link)).find(bracketed) == std::string_view::npos) {
    return std::nullopt;
  }
  return address;
}

// Puts the children of `node` in its place and frees it.
void replace_with_children(cmark_node* node) {
  while (cmark_node* child = cmark_node_first_child(node)) {
    if (!cmark_node_insert_before(node, child)) break;
  }
  cmark_node_free(node);
}

// Puts `replacement` in the place of `node` and frees `node`. Every replacement here is a
// block where a block stood or text where inline HTML stood, which the library accepts.
void replace_node(cmark_node* node, cmark_node* replacement) {
  if (cmark_node_replace(node, replacement)) {
    cmark_node_free(node);
  } else {
    cmark_node_free(replacement);
  }
}

cmark_node* text_node(std::string_view literal) {
  cmark_node* text = cmark_node_new(CMARK_NODE_TEXT);
  cmark_node_set_literal(text, std::string(literal).c_str());
  return text;
}

// Raw HTML, inline or as a block, becomes text, so the renderer escapes it.
void show_raw_html_as_text(cmark_node* html) {
  if (cmark_node_get_type(html) == CMARK_NODE_HTML_INLINE) {
    replace_node(html, text_node(literal_of(html)));
    return;
  }
  // A block of text without an element of its own, as the raw block had none.
  cmark_node* block = cmark_node_new(CMARK_NODE_CUSTOM_BLOCK);
  cmark_node_append_child(block, text_node(literal_of(html)));
  replace_node(html, block);
}

// A link stays when its target may leave the program, pointing to the normalised target;
// otherwise its text stays without it. The renderer percent-encodes square brackets in an
// address, which would break a link to an IP-literal host, so such a link shows as text too.
void keep_safe_link(cmark_node* link, const SourceLines& lines) {
  const auto address = email_autolink_address(link, lines);
  const auto target = normalized_external_url(address ? *address : url_of(link));
  if (target && target->find('[') == std::string::npos) {
    cmark_node_set_url(link, target->c_str());
  } else {
    replace_with_children(link);
  }
}

// The heading becomes an element of ours inside a block without one, which the renderer
// writes on a line of its own as it does a heading.
void write_heading_attributes(cmark_node* heading, const HeadingAttributes& attributes) {
  const int level = cmark_node_get_heading_level(heading);
  cmark_node* element = cmark_node_new(CMARK_NODE_CUSTOM_INLINE);
  cmark_node_set_on_enter(element, heading_start_tag(level, attributes).c_str());
  cmark_node_set_on_exit(element, ("</h" + std::to_string(level) + ">").c_str());
  while (cmark_node* child = cmark_node_first_child(heading)) {
    if (!cmark_node_append_child(element, child)) break;
  }
  cmark_node* block = cmark_node_new(CMARK_NODE_CUSTOM_BLOCK);
  cmark_node_append_child(block, element);
  replace_node(heading, block);
}

struct Marked {
  std::vector<cmark_node*> raw_html;
  std::vector<cmark_node*> links;
  std::vector<cmark_node*> images;
  std::vector<cmark_node*> headings;
};

// The nodes that the HTML pass changes, and the headings.
Marked mark_nodes(cmark_node* document) {
  Marked marked;
  cmark_iter* iter = cmark_iter_new(document);
  for (cmark_event_type event = cmark_iter_next(iter); event != CMARK_EVENT_DONE;
       event = cmark_iter_next(iter)) {
    if (event != CMARK_EVENT_ENTER) continue;
    cmark_node* node = cmark_iter_get_node(iter);
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_HTML_BLOCK:
      case CMARK_NODE_HTML_INLINE:
        marked.raw_html.push_back(node);
        break;
      case CMARK_NODE_LINK:
        marked.links.push_back(node);
        break;
      case CMARK_NODE_IMAGE:
        marked.images.push_back(node);
        break;
      case CMARK_NODE_HEADING:
        marked.headings.push_back(node);
        break;
      default:
        break;
    }
  }
  cmark_iter_free(iter);
  return marked;
}

// Whether every table and every nesting of block quotes and lists stays within the bounds
// that keep its layout cheap. A table's rows all have its number of columns.
bool cheap_to_lay_out(cmark_node* document) {
  int nesting = 0;
  bool cheap = true;
  cmark_iter* iter = cmark_iter_new(document);
  for (cmark_event_type event = cmark_iter_next(iter); cheap && event != CMARK_EVENT_DONE;
       event = cmark_iter_next(iter)) {
    cmark_node* node = cmark_iter_get_node(iter);
    const cmark_node_type type = cmark_node_get_type(node);
    if (type == CMARK_NODE_BLOCK_QUOTE || type == CMARK_NODE_LIST) {
      nesting += event == CMARK_EVENT_ENTER ? 1 : -1;
      cheap = nesting <= kMaxBlockNesting;
    } else if (event == CMARK_EVENT_ENTER &&
               view_of(cmark_node_get_type_string(node)) == "table") {
      std::size_t rows = 0;
      for (cmark_node* row = cmark_node_first_child(node); row; row = cmark_node_next(row)) {
        ++rows;
      }
      const std::size_t columns = cmark_gfm_extensions_get_table_columns(node);
      cheap = columns <= kMaxTableColumns && rows * columns <= kMaxTableCells;
    }
  }
  cmark_iter_free(iter);
  return cheap;
}

// The bound of the HTML of a body of `body_bytes` as it was handed in, whatever repair of its
// encoding the rendering took.
std::size_t html_bound(std::size_t body_bytes) {
  return std::min(kMaxRenderedHtmlBytes,
                  kRenderedHtmlGrowth * std::max(body_bytes, kMinRenderedHtmlBound));
}

// Every line break inside a paragraph is written as one.
std::string rendered_html(const Parsed& parsed) {
  const std::unique_ptr<char, RenderedFree> html(
      cmark_render_html(parsed.document.get(), CMARK_OPT_DEFAULT | CMARK_OPT_HARDBREAKS,
                        cmark_parser_get_syntax_extensions(parsed.parser.get())));
  return html ? std::string(html.get()) : std::string();
}

// The plain text shown as it is, line by line, when the body's markup would cost too much.
RenderedMarkdown as_escaped_lines(std::string plain_text) {
  std::string html = text_as_html(plain_text, HtmlEscape::text, kMaxRenderedHtmlBytes);
  return {std::move(html), std::move(plain_text)};
}

// `body` is well-formed UTF-8; `given_bytes` is the length of the body as it was handed in,
// before any repair, on which the bounds are measured.
RenderedMarkdown render_valid(std::string_view body, std::size_t given_bytes) {
  if (given_bytes > kMaxMarkdownBytes) {
    return {text_as_html(body, HtmlEscape::text, kMaxRenderedHtmlBytes), std::string(body)};
  }
  const Parsed parsed = parse(body);
  cmark_node* document = parsed.document.get();
  cmark_consolidate_text_nodes(document);
  Marked marked = mark_nodes(document);
  std::vector<std::pair<cmark_node*, HeadingAttributes>> attributed;
  for (cmark_node* heading : marked.headings) {
    if (auto taken = take_heading_attributes(heading);
        taken && (!taken->id.empty() || !taken->classes.empty())) {
      attributed.emplace_back(heading, std::move(*taken));
    }
  }

  RenderedMarkdown rendered;
  rendered.plain_text = plain_text_of(document);
  // Markup without any text in it (empty list items, quotes, headings or code blocks) would
  // show as an empty bubble: its characters show instead. Raw HTML shows as its text anyway.
  if (is_unicode_whitespace_only(rendered.plain_text) && marked.raw_html.empty()) {
    return as_escaped_lines(std::string(body));
  }
  if (!cheap_to_lay_out(document)) return as_escaped_lines(std::move(rendered.plain_text));
  for (cmark_node* html : marked.raw_html) show_raw_html_as_text(html);
  if (!marked.links.empty()) {
    const SourceLines lines(body);
    for (cmark_node* link : marked.links) keep_safe_link(link, lines);
  }
  for (cmark_node* image : marked.images) replace_with_children(image);
  for (const auto& [heading, attributes] : attributed) {
    write_heading_attributes(heading, attributes);
  }
  rendered.html = rendered_html(parsed);
  if (rendered.html.size() > html_bound(given_bytes)) {
    return as_escaped_lines(std::move(rendered.plain_text));
  }
  return rendered;
}

}  // namespace

RenderedMarkdown render_markdown_html(std::string_view body) {
  if (is_valid_utf8(body)) return render_valid(body, body.size());
  return render_valid(decode_utf8_lossy(body), body.size());
}

}  // namespace zb::text
