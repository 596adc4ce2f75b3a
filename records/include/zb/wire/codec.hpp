/*
 * Ties each C++ type to its wire form through specialisations of one template: read pulls tokens
 * from a JsonReader, from_value takes an already parsed Value, and write appends to a JsonWriter.
 * Containers delegate to the codec of their element, so a type can be nested wherever its own
 * codec exists. A refused read records its failure in the reader and returns false, which callers
 * pass straight up. After a false result the output may be partly filled and must not be used.
 */
#pragma once

// The value kinds of the wire records: how each C++ type is read from JSON text, read from a
// generic value, and written. Records and enumerations add their own codecs (record.hpp,
// enumeration.hpp).

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "zb/base/uuid.hpp"
#include "zb/wire/datetime.hpp"
#include "zb/wire/json_reader.hpp"
#include "zb/wire/json_writer.hpp"
#include "zb/wire/value.hpp"

namespace zb::wire {

// Failure collection for the parsed-value path; its failures carry no position.
class ValueReader {
 public:
  // Callers return this result directly as their own, so it has to be false.
  bool fail(FailureKind kind, std::string message);
  bool fail_invalid_type(const Value& found, std::string_view expected);
  bool failed() const { return failed_; }
  // Moves the failure out, so it is good for one call; failed() still returns true afterwards.
  ReadFailure take_failure() { return std::move(failure_); }

 private:
  bool failed_ = false;
  ReadFailure failure_;
};

// Enable leaves room for specialisations chosen by a condition, such as the one for unsigned
// integers.
template <class T, class Enable = void>
struct Codec;

namespace detail {
bool fail_out_of_range(JsonReader& r, const JsonReader::Number& n, std::string_view kind);
bool fail_out_of_range(ValueReader& r, const Value& v, std::string_view kind);
}  // namespace detail

// uint8, uint16, uint32, uint64.
template <class T>
struct Codec<T, std::enable_if_t<std::is_unsigned_v<T> && !std::is_same_v<T, bool>>> {
  static constexpr std::string_view kind() {
    if constexpr (sizeof(T) == 1) return "uint8";
    else if constexpr (sizeof(T) == 2) return "uint16";
    else if constexpr (sizeof(T) == 4) return "uint32";
    else return "uint64";
  }
  static bool read(JsonReader& r, T& out) {
    const int c = r.peek();
    // A minus sign passes this check so that -1 is refused as out of range for the kind, not as a
    // wrong type.
    if (c != '-' && (c < '0' || c > '9')) return r.fail_invalid_type(kind());
    JsonReader::Number n;
    if (!r.read_number(n)) return false;
    if (n.cls == JsonReader::Number::Class::floating) {
      return r.fail(FailureKind::invalid_type,
                    "invalid type: " + JsonReader::describe_number(n) + ", expected " +
                        std::string(kind()));
    }
    // For uint8, 255 passes and 256 fails. The class is tested first because u is filled only for
    // the unsigned class; after both tests the cast below cannot cut off bits.
    if (n.cls == JsonReader::Number::Class::negative_int || n.u > std::numeric_limits<T>::max()) {
      return detail::fail_out_of_range(r, n, kind());
    }
    out = static_cast<T>(n.u);
    return true;
  }
  static bool from_value(ValueReader& r, Value& v, T& out) {
    if (const auto* u = v.get_if<std::uint64_t>()) {
      if (*u > std::numeric_limits<T>::max()) return detail::fail_out_of_range(r, v, kind());
      out = static_cast<T>(*u);
      return true;
    }
    // Negative integers are a separate alternative of Value, so -5 gets the range failure while a
    // string falls through to the type failure.
    if (v.is<Value::Negative>()) return detail::fail_out_of_range(r, v, kind());
    return r.fail_invalid_type(v, kind());
  }
  static void write(JsonWriter& w, T v) { w.unsigned_int(v); }
};

template <>
struct Codec<std::int64_t> {
  static bool read(JsonReader& r, std::int64_t& out);
  static bool from_value(ValueReader& r, Value& v, std::int64_t& out);
  static void write(JsonWriter& w, std::int64_t v) { w.signed_int(v); }
};

template <>
struct Codec<bool> {
  static bool read(JsonReader& r, bool& out);
  static bool from_value(ValueReader& r, Value& v, bool& out);
  static void write(JsonWriter& w, bool v) { w.boolean(v); }
};

template <>
struct Codec<std::string> {
  static bool read(JsonReader& r, std::string& out);
  static bool from_value(ValueReader& r, Value& v, std::string& out);
  static void write(JsonWriter& w, const std::string& v) { w.string(v); }
};

template <>
struct Codec<Uuid> {
  static bool read(JsonReader& r, Uuid& out);
  static bool from_value(ValueReader& r, Value& v, Uuid& out);
  static void write(JsonWriter& w, const Uuid& v);
};

// RFC 3339 text: read only.
template <>
struct Codec<DateTime> {
  static bool read(JsonReader& r, DateTime& out);
  static bool from_value(ValueReader& r, Value& v, DateTime& out);
};

template <>
struct Codec<TimestampValue> {
  static bool read(JsonReader& r, TimestampValue& out);
  static bool from_value(ValueReader& r, Value& v, TimestampValue& out);
  // Written as integer milliseconds whichever form it was read from.
  static void write(JsonWriter& w, TimestampValue v) { w.signed_int(v.ms); }
};

// A generic value held inside a record.
template <>
struct Codec<Value> {
  static bool read(JsonReader& r, Value& out) { return read_value(r, out); }
  // Moves the subtree out of its source, so a parsed value should be read into records only once.
  static bool from_value(ValueReader&, Value& v, Value& out) {
    out = std::move(v);
    return true;
  }
  static void write(JsonWriter& w, const Value& v) { write_value(w, v); }
};

// Arrays of any kind; a byte array is an array of uint8.
template <class T>
struct Codec<std::vector<T>> {
  static bool read(JsonReader& r, std::vector<T>& out) {
    out.clear();
    if (r.peek() != '[') return r.fail_invalid_type(std::is_same_v<T, std::uint8_t> ? "a byte array" : "an array");
    // Only the success paths give the level back with leave; a failure ends the whole read, so the
    // counter no longer matters then.
    if (!r.enter()) return false;
    r.advance();
    // The empty array is settled here because the loop below demands an element first.
    if (r.peek() == ']') {
      r.advance();
      r.leave();
      return true;
    }
    for (;;) {
      // A fresh item each round keeps content of one element from reaching the next.
      T item{};
      if (!Codec<T>::read(r, item)) return false;
      out.push_back(std::move(item));
      const int c = r.peek();
      if (c == ']') break;
      if (!r.expect(',', "`,` or `]`")) return false;
      // Caught here so that [1,] is named as a trailing comma instead of a wrong value for the
      // next element.
      if (r.peek() == ']') return r.fail(FailureKind::syntax, "trailing comma before `]`");
    }
    r.advance();
    r.leave();
    return true;
  }
  static bool from_value(ValueReader& r, Value& v, std::vector<T>& out) {
    auto* items = v.get_if<Value::Array>();
    if (items == nullptr) return r.fail_invalid_type(v, std::is_same_v<T, std::uint8_t> ? "a byte array" : "an array");
    out.clear();
    out.reserve(items->size());
    for (auto& item : *items) {
      T element{};
      if (!Codec<T>::from_value(r, item, element)) return false;
      out.push_back(std::move(element));
    }
    return true;
  }
  static void write(JsonWriter& w, const std::vector<T>& v) {
    w.raw('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) w.raw(',');
      Codec<T>::write(w, v[i]);
    }
    w.raw(']');
  }
};

// A value that may be absent: null reads as absent.
template <class T>
struct Codec<std::optional<T>> {
  static bool read(JsonReader& r, std::optional<T>& out) {
    // No other JSON value starts with n, so one byte decides; a misspelt null is left to
    // read_literal to refuse.
    if (r.peek() == 'n') {
      out.reset();
      return r.read_literal("null");
    }
    // The value is created first and filled in place, so after a failure out holds a default or
    // half-read value, not an empty optional.
    out.emplace();
    return Codec<T>::read(r, *out);
  }
  static bool from_value(ValueReader& r, Value& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    out.emplace();
    return Codec<T>::from_value(r, v, *out);
  }
  static void write(JsonWriter& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
};

}  // namespace zb::wire
