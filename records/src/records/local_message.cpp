/*
 * Renders a LocalMessage as a single line of debug text. Fields are appended in a fixed order to
 * one string; free text goes through an escaper, bytes become a number list, and optional values
 * appear as `None` or `Some(...)`.
 */
#include "zb/wire/records/local_message.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string_view>

#include "zb/base/utf8.hpp"

namespace zb::wire {
namespace {

// Control characters and the line and paragraph separators are shown by their code point.
bool shown_as_code_point(char32_t cp) {
  // The second range covers DEL and the C1 controls, so U+0085 (next line) cannot break the line
  // either. NUL, tab, newline and carriage return get their short escapes in append_text before
  // this test is reached.
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
}

void append_text(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    std::size_t length = 0;
    // On success `length` is the number of bytes the code point takes, which both the verbatim
    // copy and the final step forward rely on.
    const auto decoded = decode_code_point(text, length);
    if (!decoded) {
      // A byte outside well-formed UTF-8 is kept visible and distinct.
      out += fmt::format("\\x{{{:02x}}}", static_cast<unsigned char>(text.front()));
      // Stepping over one byte only guarantees progress and lets a valid character right after the
      // bad byte be found: the bytes FF 61 come out as `\x{ff}a`.
      text.remove_prefix(1);
      continue;
    }
    const char32_t cp = *decoded;
    switch (cp) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\0':
        out += "\\0";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\t':
        out += "\\t";
        break;
      default:
        if (shown_as_code_point(cp)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
          // The original bytes are copied, so printable non-ASCII text stays as it was.
          out.append(text.substr(0, length));
        }
    }
    text.remove_prefix(length);
  }
  out += '"';
}

void append_bytes(std::string& out, const std::vector<std::uint8_t>& bytes) {
  // Bytes are printed in decimal: 1 and 255 give `[1, 255]`, and an empty vector gives `[]`.
  out += fmt::format("[{}]", fmt::join(bytes, ", "));
}

// `append` receives the string and the contained value, and is called only when there is one.
template <class T, class Append>
void append_optional(std::string& out, const std::optional<T>& value, Append append) {
  if (!value) {
    out += "None";
    return;
  }
  out += "Some(";
  append(out, *value);
  out += ')';
}

void append_number(std::string& out, auto value) {
  out += fmt::format("{}", value);
}

}  // namespace

std::string local_message_debug_text(const LocalMessage& m) {
  std::string out = "LocalMessage { ";
  out += fmt::format("client_event_id: {}, sender_device_id: {}, body: ",
                     m.client_event_id.to_string(), m.sender_device_id.to_string());
  append_text(out, m.body);
  out += ", content_kind: ";
  append_text(out, m.content_kind);
  out += ", raw_body: ";
  append_bytes(out, m.raw_body);
  out += fmt::format(", created_at_ms: {}, own: {}, pending: {}, failed: {}, last_error: ",
                     m.created_at_ms, m.own, m.pending, m.failed);
  append_optional(out, m.last_error, append_text);
  out += fmt::format(", edited: {}, edited_at_ms: ", m.edited);
  // append_number is a template and cannot be passed by name alone, so a lambda fixes the value
  // type.
  append_optional(out, m.edited_at_ms, [](std::string& o, std::int64_t v) { append_number(o, v); });
  out += ", server_sequence: ";
  append_optional(out, m.server_sequence,
                  [](std::string& o, std::uint64_t v) { append_number(o, v); });
  out += " }";
  return out;
}

}  // namespace zb::wire
