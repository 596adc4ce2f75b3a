/*
 * Reads JSON text in place, on demand: the caller peeks at the next byte, then calls the read
 * method for that kind of value. The methods share one offset, pos_, and return false on failure;
 * the first failure is kept with its position and later ones are ignored. Only peek skips white
 * space, so it must run before read_string, read_number or read_literal, which start exactly at
 * pos_. After the value, finish refuses anything but white space.
 */
#include "zb/wire/json_reader.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <limits>

#include "zb/base/json_plain_run.hpp"
#include "zb/base/utf8.hpp"

namespace zb::wire {
namespace {

bool is_ws(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Bytes come back as 0 to 255, so byte 0xFF can't be mistaken for the -1 that marks the end.
int JsonReader::peek() {
  while (pos_ < text_.size() && is_ws(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
}

// Scans from the start of the text, a cost that fail pays just for the first failure. Columns
// count bytes from 1, not characters: offset 3 with a line break at offset 1 is column 3 - 2 + 1 =
// 2.
Position JsonReader::position_at(std::size_t pos) const {
  Position p;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < pos && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++p.line;
      line_start = i + 1;
    }
  }
  p.column = static_cast<std::uint32_t>(pos - line_start + 1);
  return p;
}

// The failure is placed at the current pos_, so code that wants to point at a certain byte must
// move there first.
bool JsonReader::fail(FailureKind kind, std::string message) {
  if (!failed_) {
    failed_ = true;
    failure_ = ReadFailure{kind, std::move(message), position_at(pos_)};
  }
  return false;
}

bool JsonReader::fail_unexpected(std::string_view expected) {
  if (pos_ >= text_.size()) return fail(FailureKind::end_of_input, "unexpected end of input");
  const unsigned char c = static_cast<unsigned char>(text_[pos_]);
  // Other bytes are shown in hex, because a control byte or a lone part of a UTF-8 sequence would
  // spoil the message.
  if (c >= 0x20 && c < 0x7F) {
    return fail(FailureKind::syntax, fmt::format("expected {}, found `{}`", expected,
                                                 static_cast<char>(c)));
  }
  return fail(FailureKind::syntax, fmt::format("expected {}, found byte 0x{:02x}", expected, c));
}

bool JsonReader::expect(char c, std::string_view what) {
  if (peek() == static_cast<unsigned char>(c)) {
    ++pos_;
    return true;
  }
  return fail_unexpected(what);
}

bool JsonReader::enter() {
  // depth_ counts the levels still left. Entry is refused at 1, so it never falls to zero here.
  if (depth_ <= 1) return fail(FailureKind::nesting, "nesting is deeper than 127 levels");
  --depth_;
  return true;
}

bool JsonReader::read_literal(std::string_view literal) {
  // What follows the literal isn't checked: `truex` passes here and fails at the next expect or in
  // finish.
  if (text_.substr(pos_, literal.size()) == literal) {
    pos_ += literal.size();
    return true;
  }
  // Report the first byte that differs, or the end of input.
  for (std::size_t i = 0; i < literal.size(); ++i, ++pos_) {
    if (pos_ >= text_.size()) return fail(FailureKind::end_of_input, "unexpected end of input");
    if (text_[pos_] != literal[i]) return fail_unexpected(fmt::format("literal `{}`", literal));
  }
  return true;
}

// Appends the one character that an escape stands for; a surrogate pair counts as one and uses up
// both of its escapes.
bool JsonReader::read_escape(std::string& out) {
  // pos_ is just past the backslash.
  if (pos_ >= text_.size()) return fail(FailureKind::end_of_input, "unterminated string");
  const char c = text_[pos_++];
  switch (c) {
    case '"': out.push_back('"'); return true;
    case '\\': out.push_back('\\'); return true;
    case '/': out.push_back('/'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'u': break;
    default:
      // Steps back so that the position names the bad letter, not the byte after it.
      --pos_;
      return fail(FailureKind::syntax, "invalid escape in string");
  }
  auto read_hex4 = [&](std::uint32_t& v) {
    // Checked before the loop, which reads four bytes without looking at the length again.
    if (pos_ + 4 > text_.size()) {
      pos_ = text_.size();
      return fail(FailureKind::end_of_input, "unterminated \\u escape");
    }
    v = 0;
    for (int i = 0; i < 4; ++i, ++pos_) {
      const int d = hex_digit(static_cast<unsigned char>(text_[pos_]));
      if (d < 0) return fail(FailureKind::syntax, "invalid \\u escape in string");
      v = v << 4 | static_cast<std::uint32_t>(d);
    }
    return true;
  };
  std::uint32_t cp = 0;
  if (!read_hex4(cp)) return false;
  // The second half of a pair can't stand first, and alone it has no UTF-8 form.
  if (cp >= 0xDC00 && cp <= 0xDFFF) {
    return fail(FailureKind::syntax, "lone trailing surrogate in string");
  }
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (text_.substr(pos_, 2) != "\\u") {
      return fail(FailureKind::syntax, "leading surrogate without a trailing surrogate in string");
    }
    pos_ += 2;
    std::uint32_t low = 0;
    if (!read_hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) {
      return fail(FailureKind::syntax, "leading surrogate without a trailing surrogate in string");
    }
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  append_utf8(out, static_cast<char32_t>(cp));
  return true;
}

// Needs pos_ on the opening quote, which is skipped without a check. The output is cleared first,
// even after an earlier failure, and may hold partial text when this returns false.
bool JsonReader::read_string(std::string& out) {
  out.clear();
  if (failed_) return false;
  ++pos_;  // the opening quote
  const auto* data = reinterpret_cast<const unsigned char*>(text_.data());
  for (;;) {
    // Appends a whole run at once; the byte that ends it decides the next step.
    const std::size_t run = json_plain_run_end(text_, pos_, true);
    out.append(text_.data() + pos_, run - pos_);
    pos_ = run;
    if (pos_ >= text_.size()) return fail(FailureKind::end_of_input, "unterminated string");
    const unsigned char c = data[pos_];
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c == '\\') {
      ++pos_;
      if (!read_escape(out)) return false;
    } else if (c < 0x20) {
      return fail(FailureKind::syntax, "control character in string");
    } else {
      // Decoding serves only to validate and measure the sequence; its bytes are copied unchanged.
      // pos_ stays on the first byte, so a failure points there.
      std::size_t next = pos_;
      if (!decode_code_point(text_, next)) return fail(FailureKind::syntax, "invalid UTF-8 in string");
      out.append(text_.data() + pos_, next - pos_);
      pos_ = next;
    }
  }
}

// Checks the JSON number grammar by itself, since std::from_chars would accept forms that JSON
// forbids, such as `01`. On success pos_ hasn't moved and end is one past the token; on failure
// pos_ is at the offending byte.
bool JsonReader::scan_number_token(std::size_t& end, bool& integral) {
  std::size_t p = pos_;
  integral = true;
  // Gives 0 past the end, which matches no number character, so the scan needs no other bounds
  // checks.
  auto at = [&](std::size_t i) { return i < text_.size() ? static_cast<unsigned char>(text_[i]) : 0; };
  auto fail_at = [&](std::size_t i, std::string message) {
    pos_ = i;
    if (i >= text_.size()) return fail(FailureKind::end_of_input, "unexpected end of input in number");
    return fail(FailureKind::syntax, std::move(message));
  };
  if (at(p) == '-') ++p;
  if (at(p) == '0') {
    ++p;
    if (is_digit(at(p))) return fail_at(p, "invalid number: leading zero");
  } else if (is_digit(at(p))) {
    while (is_digit(at(p))) ++p;
  } else {
    return fail_at(p, "invalid number");
  }
  if (at(p) == '.') {
    integral = false;
    ++p;
    if (!is_digit(at(p))) return fail_at(p, "invalid number: no digit after the decimal point");
    while (is_digit(at(p))) ++p;
  }
  if (at(p) == 'e' || at(p) == 'E') {
    // An exponent alone makes the number floating, so `1e2` isn't an integer.
    integral = false;
    ++p;
    if (at(p) == '+' || at(p) == '-') ++p;
    if (!is_digit(at(p))) return fail_at(p, "invalid number: no digit in the exponent");
    while (is_digit(at(p))) ++p;
  }
  end = p;
  return true;
}

// Picks the narrowest class: unsigned, then negative int64, then floating. The raw member views
// the reader's text, so it is valid only as long as that text.
bool JsonReader::read_number(Number& out) {
  if (failed_) return false;
  std::size_t end = 0;
  bool integral = false;
  if (!scan_number_token(end, integral)) return false;
  const std::string_view raw = text_.substr(pos_, end - pos_);
  out.raw = raw;
  const bool negative = raw.front() == '-';
  const std::string_view digits = negative ? raw.substr(1) : raw;
  if (integral) {
    std::uint64_t magnitude = 0;
    const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    (void)p;
    // An integer beyond 64 bits, such as 18446744073709551616, fails here and is read as floating
    // below.
    if (ec == std::errc{}) {
      if (!negative) {
        out.cls = Number::Class::unsigned_int;
        out.u = magnitude;
        out.d = static_cast<double>(magnitude);
        pos_ = end;
        return true;
      }
      constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
      // `-0` is left to the floating branch, which keeps its sign. A magnitude of 2^63 has no
      // positive int64 to negate, so it maps straight to the minimum.
      if (magnitude != 0 && magnitude <= kMinMagnitude) {
        out.cls = Number::Class::negative_int;
        out.i = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                           : -static_cast<std::int64_t>(magnitude);
        out.d = static_cast<double>(out.i);
        pos_ = end;
        return true;
      }
    }
  }
  out.cls = Number::Class::floating;
  const auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), out.d);
  (void)p;
  // std::from_chars gives the same error for overflow and underflow and leaves out.d unset, so
  // both cases must be settled here.
  if (ec == std::errc::result_out_of_range) {
    // Out of range is either too large (refused) or too small (read as zero). The decimal
    // exponent of the leading significant digit tells which.
    const std::size_t e_at = digits.find_first_of("eE");
    const std::string_view mantissa = digits.substr(0, e_at);
    long long exponent = 0;
    if (e_at != std::string_view::npos) {
      std::string_view e = digits.substr(e_at + 1);
      const bool e_negative = !e.empty() && e.front() == '-';
      if (!e.empty() && (e.front() == '+' || e.front() == '-')) e.remove_prefix(1);
      long long magnitude = 0;
      // The cap keeps a very long exponent from overflowing: once past 100000000, further digits
      // are ignored.
      for (char c : e) magnitude = magnitude > 100000000 ? magnitude : magnitude * 10 + (c - '0');
      exponent = e_negative ? -magnitude : magnitude;
    }
    const std::size_t dot = mantissa.find('.');
    const std::string_view int_part = mantissa.substr(0, dot);
    const std::size_t first_nonzero = int_part.find_first_not_of('0');
    long long leading;
    if (first_nonzero != std::string_view::npos) {
      // Counts integer digits from the first non-zero one: 3 for `123`. Below one, it is minus the
      // zeros after the point: -2 for `0.001`.
      leading = static_cast<long long>(int_part.size() - first_nonzero);
    } else {
      const std::string_view frac =
          dot == std::string_view::npos ? std::string_view{} : mantissa.substr(dot + 1);
      const std::size_t nz = frac.find_first_not_of('0');
      leading = nz == std::string_view::npos ? -1000000000 : -static_cast<long long>(nz);
    }
    // The sum is the decimal scale of the number. `1e400` gives 1 + 400 = 401 and is refused;
    // `1e-400` gives -399 and becomes zero.
    if (leading + exponent > 0) return fail(FailureKind::syntax, "number out of range");
    out.d = negative ? -0.0 : 0.0;
  }
  pos_ = end;
  return true;
}

// Checks the syntax of one value of any kind and drops it. Nesting is tracked in a string instead
// of by recursion, so depth costs heap bytes, not stack. The key buffer serves as scratch, so the
// caller must be done with a key held there.
bool JsonReader::skip_value() {
  std::string open;  // one byte per open bracket
  std::string& scratch = key_buffer_;
  for (;;) {
    // A value is expected here.
    bool closed_value = true;
    const int c = peek();
    if (c == '"') {
      if (!read_string(scratch)) return false;
    } else if (c == '-' || is_digit(static_cast<unsigned char>(c))) {
      Number n;
      if (!read_number(n)) return false;
    } else if (c == 't') {
      if (!read_literal("true")) return false;
    } else if (c == 'f') {
      if (!read_literal("false")) return false;
    } else if (c == 'n') {
      if (!read_literal("null")) return false;
    } else if (c == '[') {
      ++pos_;
      // An empty array is already a complete value; otherwise the outer loop goes on to the first
      // element.
      if (peek() == ']') {
        ++pos_;
      } else {
        open.push_back('[');
        closed_value = false;
      }
    } else if (c == '{') {
      ++pos_;
      const int k = peek();
      if (k == '}') {
        ++pos_;
      } else {
        if (k != '"') return fail_unexpected("a string key");
        // Reads the first key and its colon here, so that the outer loop starts at a value in
        // objects as in arrays.
        if (!read_string(scratch) || !expect(':', "`:`")) return false;
        open.push_back('{');
        closed_value = false;
      }
    } else {
      return fail_unexpected("a value");
    }
    if (!closed_value) continue;
    // After a complete value: close brackets or move to the next element.
    for (;;) {
      if (open.empty()) return true;
      const char top = open.back();
      const int n = peek();
      if (n == ',') {
        ++pos_;
        // Looks past the comma so that a trailing comma gets its own message.
        const int after = peek();
        if (top == '[') {
          if (after == ']') return fail(FailureKind::syntax, "trailing comma before `]`");
        } else {
          if (after == '}') return fail(FailureKind::syntax, "trailing comma before `}`");
          if (after != '"') return fail_unexpected("a string key");
          if (!read_string(scratch) || !expect(':', "`:`")) return false;
        }
        break;  // read the next value
      }
      if (n == (top == '[' ? ']' : '}')) {
        ++pos_;
        // The closed container is itself a complete value of its parent, so the check repeats. In
        // `[[1]]`, the two closing brackets are handled in two rounds of this loop.
        open.pop_back();
        continue;
      }
      return fail_unexpected(top == '[' ? "`,` or `]`" : "`,` or `}`");
    }
  }
}

bool JsonReader::finish() {
  if (failed_) return false;
  if (peek() != -1) return fail(FailureKind::trailing_characters, "trailing characters");
  return true;
}

std::string JsonReader::describe_string(std::string_view text) {
  return fmt::format("string \"{}\"", text);
}

std::string JsonReader::describe_number(const Number& number) {
  switch (number.cls) {
    case Number::Class::unsigned_int:
    case Number::Class::negative_int:
      return fmt::format("integer `{}`", number.raw);
    case Number::Class::floating:
      return fmt::format("floating-point number `{}`", number.raw);
  }
  return "number";
}

// Reads a scalar in order to quote it, so the failure is placed just after it. Arrays and objects
// are named without being read, and the position stays at their bracket. If the scalar itself is
// malformed, that syntax failure is reported instead.
bool JsonReader::fail_invalid_type(std::string_view expected) {
  if (failed_) return false;
  std::string found;
  const int c = peek();
  if (c == '"') {
    std::string text;
    if (!read_string(text)) return false;
    found = describe_string(text);
  } else if (c == '-' || is_digit(static_cast<unsigned char>(c))) {
    Number n;
    if (!read_number(n)) return false;
    found = describe_number(n);
  } else if (c == 't' || c == 'f') {
    if (!read_literal(c == 't' ? "true" : "false")) return false;
    found = c == 't' ? "boolean `true`" : "boolean `false`";
  } else if (c == 'n') {
    if (!read_literal("null")) return false;
    found = "null";
  } else if (c == '[') {
    found = "array";
  } else if (c == '{') {
    found = "object";
  } else {
    return fail_unexpected("a value");
  }
  return fail(FailureKind::invalid_type,
              fmt::format("invalid type: {}, expected {}", found, expected));
}

}  // namespace zb::wire
