/*
 * Converts scalar fields from two sources: JSON text through JsonReader and an already parsed
 * Value through ValueReader. For plain types, read peeks at the next byte to refuse a wrong type
 * before decoding, while from_value tests which alternative the value holds. A timestamp may be a
 * number or text, so it is buffered as a Value first and both sources share one decision. Failures
 * go through the reader's fail, which returns false, so a codec can return that call directly. The
 * output is meaningful only when the result is true.
 */
#include "zb/wire/codec.hpp"

#include <fmt/format.h>

namespace zb::wire {

// The first failure wins, so a second failure reported while the callers unwind can't hide the
// cause. A parsed value has no text offset, hence the empty position.
bool ValueReader::fail(FailureKind kind, std::string message) {
  if (!failed_) {
    failed_ = true;
    failure_ = ReadFailure{kind, std::move(message), std::nullopt};
  }
  return false;
}

bool ValueReader::fail_invalid_type(const Value& found, std::string_view expected) {
  return fail(FailureKind::invalid_type,
              fmt::format("invalid type: {}, expected {}", found.describe(), expected));
}

namespace detail {

// Quotes the raw digits, so the message shows the number as it was written.
bool fail_out_of_range(JsonReader& r, const JsonReader::Number& n, std::string_view kind) {
  return r.fail(FailureKind::invalid_value,
                fmt::format("invalid value: integer `{}`, expected {}", n.raw, kind));
}

bool fail_out_of_range(ValueReader& r, const Value& v, std::string_view kind) {
  return r.fail(FailureKind::invalid_value,
                fmt::format("invalid value: {}, expected {}", v.describe(), kind));
}

}  // namespace detail

bool Codec<std::int64_t>::read(JsonReader& r, std::int64_t& out) {
  const int c = r.peek();
  // End of input gives -1 and also lands here; fail_invalid_type then reports it as end of input,
  // not as a wrong type.
  if (c != '-' && (c < '0' || c > '9')) return r.fail_invalid_type("int64");
  JsonReader::Number n;
  if (!r.read_number(n)) return false;
  switch (n.cls) {
    // Whole numbers written as `1.0` or `1e3` are classed as floating and refused, as are `-0` and
    // integers too large for 64 bits.
    case JsonReader::Number::Class::floating:
      return r.fail(FailureKind::invalid_type,
                    fmt::format("invalid type: {}, expected int64", JsonReader::describe_number(n)));
    case JsonReader::Number::Class::negative_int:
      out = n.i;
      return true;
    case JsonReader::Number::Class::unsigned_int:
      // 9223372036854775807 is the largest value that passes; one more still fits uint64 but not
      // the signed result.
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return detail::fail_out_of_range(r, n, "int64");
      }
      out = static_cast<std::int64_t>(n.u);
      return true;
  }
  return false;
}

bool Codec<std::int64_t>::from_value(ValueReader& r, Value& v, std::int64_t& out) {
  if (const auto* u = v.get_if<std::uint64_t>()) {
    if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return detail::fail_out_of_range(r, v, "int64");
    }
    out = static_cast<std::int64_t>(*u);
    return true;
  }
  if (const auto* n = v.get_if<Value::Negative>()) {
    out = n->value;
    return true;
  }
  return r.fail_invalid_type(v, "int64");
}

bool Codec<bool>::read(JsonReader& r, bool& out) {
  const int c = r.peek();
  if (c == 't' || c == 'f') {
    // The first byte picks the value and read_literal checks the rest, so `tru` sets out to true
    // and still returns false.
    out = c == 't';
    return r.read_literal(out ? "true" : "false");
  }
  return r.fail_invalid_type("a boolean");
}

bool Codec<bool>::from_value(ValueReader& r, Value& v, bool& out) {
  if (const auto* b = v.get_if<bool>()) {
    out = *b;
    return true;
  }
  return r.fail_invalid_type(v, "a boolean");
}

bool Codec<std::string>::read(JsonReader& r, std::string& out) {
  if (r.peek() != '"') return r.fail_invalid_type("a string");
  return r.read_string(out);
}

bool Codec<std::string>::from_value(ValueReader& r, Value& v, std::string& out) {
  if (auto* s = v.get_if<std::string>()) {
    // Takes the text out of the value, so the caller must not rely on v's content afterwards.
    out = std::move(*s);
    return true;
  }
  return r.fail_invalid_type(v, "a string");
}

bool Codec<Uuid>::read(JsonReader& r, Uuid& out) {
  if (r.peek() != '"') return r.fail_invalid_type(kUuidExpectation);
  // Borrows the reader's key buffer to avoid a new string. Any key text still viewed there is
  // overwritten.
  std::string& text = r.key_buffer();
  if (!r.read_string(text)) return false;
  auto parsed = Uuid::parse(text);
  if (!parsed) return r.fail(FailureKind::uuid, "invalid UUID: " + parsed.error().cause());
  out = *parsed;
  return true;
}

bool Codec<Uuid>::from_value(ValueReader& r, Value& v, Uuid& out) {
  const auto* s = v.get_if<std::string>();
  if (s == nullptr) return r.fail_invalid_type(v, kUuidExpectation);
  auto parsed = Uuid::parse(*s);
  if (!parsed) return r.fail(FailureKind::uuid, "invalid UUID: " + parsed.error().cause());
  out = *parsed;
  return true;
}

void Codec<Uuid>::write(JsonWriter& w, const Uuid& v) { w.string(v.to_string()); }

bool Codec<DateTime>::read(JsonReader& r, DateTime& out) {
  if (r.peek() != '"') return r.fail_invalid_type("an RFC 3339 date-time string");
  std::string& text = r.key_buffer();
  if (!r.read_string(text)) return false;
  // The lenient form also takes `UTC` in any letter case as the offset.
  auto parsed = parse_datetime(text, DateTimeForm::lenient);
  if (!parsed) return r.fail(FailureKind::date, parsed.error().cause());
  out = *parsed;
  return true;
}

bool Codec<DateTime>::from_value(ValueReader& r, Value& v, DateTime& out) {
  const auto* s = v.get_if<std::string>();
  if (s == nullptr) return r.fail_invalid_type(v, "an RFC 3339 date-time string");
  auto parsed = parse_datetime(*s, DateTimeForm::lenient);
  if (!parsed) return r.fail(FailureKind::date, parsed.error().cause());
  out = *parsed;
  return true;
}

namespace {

// Decides a buffered timestamp value: an int64 integer, or a strict date-time text.
template <class Reader>
bool decide_timestamp(Reader& r, const Value& v, TimestampValue& out) {
  if (const auto* u = v.get_if<std::uint64_t>()) {
    // A larger integer skips the other branches and ends at the timestamp failure below.
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out.ms = static_cast<std::int64_t>(*u);
      return true;
    }
  } else if (const auto* n = v.get_if<Value::Negative>()) {
    out.ms = n->value;
    return true;
  } else if (const auto* s = v.get_if<std::string>()) {
    // Strict here, unlike the DateTime codec: text that ends in `UTC` is refused.
    auto parsed = parse_datetime(*s, DateTimeForm::strict);
    if (!parsed) return r.fail(FailureKind::date, parsed.error().cause());
    out.ms = parsed->unix_ms();
    return true;
  }
  return r.fail(FailureKind::timestamp, std::string(kTimestampExpectation));
}

}  // namespace

bool Codec<TimestampValue>::read(JsonReader& r, TimestampValue& out) {
  Value buffered;
  // Syntax errors surface here; a failure in the decision below is placed after the whole value,
  // because the reader has already moved past it.
  if (!read_value(r, buffered)) return false;
  return decide_timestamp(r, buffered, out);
}

bool Codec<TimestampValue>::from_value(ValueReader& r, Value& v, TimestampValue& out) {
  return decide_timestamp(r, v, out);
}

}  // namespace zb::wire
