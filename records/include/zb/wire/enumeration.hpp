/*
 * Converts between enum values and their wire texts by linear search in the EnumTexts table and
 * builds a codec on top. Both read paths reduce the input to a single text, either a plain string
 * or the key of an object whose one member is null, and hand it to assign, which sets the output
 * only on a match.
 */
#pragma once

// Enumerations of texts. An enumeration E is declared by specialising EnumTexts<E> with its
// name and its (text, value) pairs in the order that failure messages list them; a value is
// written as the first text that maps to it.

#include <fmt/format.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "zb/wire/codec.hpp"

namespace zb::wire {

template <class E>
struct EnumTexts;

// Without a specialisation EnumTexts<E> is incomplete and the test is simply false, so the table
// must be visible before Codec<E> is first used.
template <class E>
concept WireEnum = requires {
  EnumTexts<E>::name;
  EnumTexts<E>::texts;
};

template <WireEnum E>
constexpr std::string_view enum_text(E value) {
  for (const auto& [text, v] : EnumTexts<E>::texts) {
    if (v == value) return text;
  }
  // Reached only for a value that has no pair in the table; write then emits an empty string.
  return {};
}

// The match is exact, including case: "Active" does not find "active".
template <WireEnum E>
constexpr std::optional<E> enum_from_text(std::string_view text) {
  for (const auto& [t, v] : EnumTexts<E>::texts) {
    if (t == text) return v;
  }
  return std::nullopt;
}

// Lists every text that can be read, older names included. For ConversationKind and "x" it gives:
// unknown variant `x`, expected one of `direct`, `group`.
template <WireEnum E>
std::string unknown_enum_text(std::string_view found) {
  std::string accepted;
  for (const auto& [text, v] : EnumTexts<E>::texts) {
    if (!accepted.empty()) accepted += ", ";
    accepted += fmt::format("`{}`", text);
  }
  return fmt::format("unknown variant `{}`, expected one of {}", found, accepted);
}

template <WireEnum E>
struct Codec<E> {
  static bool read(JsonReader& r, E& out) {
    const int c = r.peek();
    if (c == '"') {
      // This buffer is shared with key reading and is overwritten by the next key, so the text is
      // looked up at once and not kept.
      std::string& text = r.key_buffer();
      if (!r.read_string(text)) return false;
      return assign(r, text, out);
    }
    if (c == '{') {
      // The one-member object form: {"text": null}.
      if (!r.enter()) return false;
      r.advance();
      if (r.peek() != '"') {
        if (r.peek() == '}') {
          return r.fail(FailureKind::invalid_type,
                        fmt::format("invalid type: empty object, expected a {} text",
                                    EnumTexts<E>::name));
        }
        // The current byte is not a quote, so expect cannot succeed here; it is called to record
        // the failure.
        return r.expect('"', "a string key");
      }
      std::string& text = r.key_buffer();
      if (!r.read_string(text) || !assign(r, text, out) || !r.expect(':', "`:`")) return false;
      if (r.peek() != 'n') return r.fail_invalid_type("null");
      if (!r.read_literal("null") || !r.expect('}', "`}` after the only member")) return false;
      r.leave();
      return true;
    }
    if (c == -1) return r.fail(FailureKind::end_of_input, "unexpected end of input");
    return r.fail(FailureKind::invalid_type,
                  fmt::format("expected value: a {} text", EnumTexts<E>::name));
  }

  static bool from_value(ValueReader& r, Value& v, E& out) {
    if (const auto* s = v.get_if<std::string>()) return assign(r, *s, out);
    if (const auto* object = v.get_if<Value::Object>()) {
      // Checked before begin() is dereferenced below, which an empty object would not allow.
      if (object->size() != 1) {
        return r.fail(FailureKind::invalid_type,
                      fmt::format("invalid type: object with {} members, expected a {} text",
                                  object->size(), EnumTexts<E>::name));
      }
      const auto& [text, member] = *object->begin();
      // The text is judged before the member's value, in the same order as on the text path.
      if (!assign(r, text, out)) return false;
      if (!member.is_null()) return r.fail_invalid_type(member, "null");
      return true;
    }
    return r.fail(FailureKind::invalid_type,
                  fmt::format("expected value: a {} text", EnumTexts<E>::name));
  }

  static void write(JsonWriter& w, E v) { w.string(enum_text(v)); }

 private:
  template <class Reader>
  static bool assign(Reader& r, std::string_view text, E& out) {
    const auto value = enum_from_text<E>(text);
    if (!value) return r.fail(FailureKind::unknown_text, unknown_enum_text<E>(text));
    out = *value;
    return true;
  }
};

}  // namespace zb::wire
