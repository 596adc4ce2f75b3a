#include "zb/wire/records/local_message.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string_view>

namespace zb::wire {
namespace {

// The code point of the well-formed UTF-8 sequence at the front of `text` and its length, or
// length 0 when the front byte starts no well-formed sequence.
std::pair<char32_t, std::size_t> next_code_point(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char first = byte(0);
  if (first < 0x80) return {first, 1};
  std::size_t length = 0;
  char32_t cp = 0;
  char32_t least = 0;
  if (first >= 0xC2 && first <= 0xDF) {
    length = 2, cp = first & 0x1F, least = 0x80;
  } else if (first >= 0xE0 && first <= 0xEF) {
    length = 3, cp = first & 0x0F, least = 0x800;
  } else if (first >= 0xF0 && first <= 0xF4) {
    length = 4, cp = first & 0x07, least = 0x10000;
  } else {
    return {0, 0};
  }
  if (text.size() < length) return {0, 0};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {0, 0};
    cp = cp << 6 | (byte(i) & 0x3F);
  }
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, length};
}

// Control characters and the line and paragraph separators are shown by their code point.
bool shown_as_code_point(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
}

void append_text(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    const auto [cp, length] = next_code_point(text);
    if (length == 0) {
      // A byte outside well-formed UTF-8 is kept visible and distinct.
      out += fmt::format("\\x{{{:02x}}}", static_cast<unsigned char>(text.front()));
      text.remove_prefix(1);
      continue;
    }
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
          out.append(text.substr(0, length));
        }
    }
    text.remove_prefix(length);
  }
  out += '"';
}

void append_bytes(std::string& out, const std::vector<std::uint8_t>& bytes) {
  out += fmt::format("[{}]", fmt::join(bytes, ", "));
}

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
  append_optional(out, m.edited_at_ms, [](std::string& o, std::int64_t v) { append_number(o, v); });
  out += ", server_sequence: ";
  append_optional(out, m.server_sequence,
                  [](std::string& o, std::uint64_t v) { append_number(o, v); });
  out += " }";
  return out;
}

}  // namespace zb::wire
