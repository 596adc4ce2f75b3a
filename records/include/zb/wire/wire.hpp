#pragma once

// The entry points every caller uses: read a record from one JSON document, write one, and
// the generic-value conversions.

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "zb/wire/codec.hpp"
#include "zb/wire/conventions.hpp"
#include "zb/wire/enumeration.hpp"
#include "zb/wire/record.hpp"
#include "zb/wire/value.hpp"

namespace zb::wire {

// Reads one complete document as a T: the whole value or one failure with its position.
template <class T>
ReadResult<T> read(std::string_view text) {
  JsonReader reader(text);
  T out{};
  if (!Codec<T>::read(reader, out) || !reader.finish()) {
    return std::unexpected(reader.take_failure());
  }
  return out;
}

template <class T>
ReadResult<T> read(std::span<const std::uint8_t> bytes) {
  return read<T>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Whether `text` can read as a record at all: a record is a JSON object or array, so its first
// byte past JSON white space opens one. A test that costs a few bytes' look, for callers that
// try many texts of which most are plain text, where a read would fail only after building its
// failure with the position.
inline bool may_hold_record(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\n\r");
  return first != std::string_view::npos && (text[first] == '{' || text[first] == '[');
}

inline bool may_hold_record(std::span<const std::uint8_t> bytes) {
  return may_hold_record(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Reads a T from a generic value that the caller parsed first; the value is consumed.
template <class T>
ReadResult<T> read_from_value(Value&& value) {
  ValueReader reader;
  T out{};
  if (!Codec<T>::from_value(reader, value, out)) return std::unexpected(reader.take_failure());
  return out;
}

// Appends the compact JSON text of `value` to `out`.
template <class T>
void write_to(std::string& out, const T& value) {
  JsonWriter writer(out);
  Codec<T>::write(writer, value);
}

template <class T>
std::string write(const T& value) {
  std::string out;
  write_to(out, value);
  return out;
}

// The generic value of a record's or enumeration's written form.
template <class T>
Value to_value(const T& value) {
  if constexpr (WireEnum<T>) {
    return Value(std::string(enum_text(value)));
  } else {
    auto parsed = parse_value(write(value));
    return parsed ? std::move(*parsed) : Value();
  }
}

// The request operations the body setter needs.
template <class Request>
concept JsonBodyRequest = requires(Request& r, std::string_view name, std::string body) {
  { r.failed() } -> std::convertible_to<bool>;
  { r.has_header(name) } -> std::convertible_to<bool>;
  r.set_header(name, name);
  r.set_body(std::move(body));
};

inline constexpr std::string_view kJsonContentType = "application/json";

// Sets the text that `write_body()` returns as the JSON body of `request`: a failed request
// stays unchanged; otherwise Content-Type is set unless the request already has one.
template <JsonBodyRequest Request, std::invocable WriteBody>
void set_written_json_body(Request& request, WriteBody&& write_body) {
  if (request.failed()) return;
  if (!request.has_header("Content-Type")) request.set_header("Content-Type", kJsonContentType);
  request.set_body(std::string(write_body()));
}

// Sets `record`, written compactly, as the JSON body of `request`.
template <JsonBodyRequest Request, class T>
void set_json_body(Request& request, const T& record) {
  set_written_json_body(request, [&] { return write(record); });
}

}  // namespace zb::wire
