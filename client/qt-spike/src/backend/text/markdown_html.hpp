#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zb::text {

// Bodies longer than this many bytes are shown as escaped text without being parsed.
inline constexpr std::size_t kMaxMarkdownBytes = 4096;

// The rendered HTML of a body never passes this many bytes (eight times the longest body
// that is parsed)...
inline constexpr std::size_t kMaxRenderedHtmlBytes = 32768;
// ...nor this many times the body's length (a body shorter than kMinRenderedHtmlBound counts
// as that long, so short lists and rules keep their markup).
inline constexpr std::size_t kRenderedHtmlGrowth = 8;
inline constexpr std::size_t kMinRenderedHtmlBound = 128;

// What a rich-text view lays out cheaply: a body holding a larger table or deeper nesting of
// block quotes and lists is shown as its escaped plain text.
inline constexpr std::size_t kMaxTableColumns = 12;
inline constexpr std::size_t kMaxTableCells = 256;
inline constexpr int kMaxBlockNesting = 16;

struct RenderedMarkdown {
  std::string html;        // for the message bubble's rich-text view
  std::string plain_text;  // for measuring and copying the message
};

// A message body written in Markdown (CommonMark with tables, strikethrough, task lists and
// heading attributes), rendered to HTML that is safe to show: raw HTML in the body shows as
// text, a link stays a link only when normalized_external_url accepts it (and then points to
// the text that it gives), and an image shows as its description. The plain text keeps the
// text, code and line breaks, writes a rule as "---", task markers as "[x] " or "[ ] " and a
// table as a line per row with " | " between the cells. A body whose markup holds no text
// shows as its escaped self and has itself as plain text. A body over kMaxMarkdownBytes gives
// its escaped self and itself. Malformed UTF-8 in the body is first replaced by U+FFFD, so
// both texts are always well-formed; the bounds are those of the body as handed in. Never
// fails.
RenderedMarkdown render_markdown_html(std::string_view body);

}  // namespace zb::text
