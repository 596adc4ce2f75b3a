/*
 * Renders a value as text by recursion over its type: records, optionals and ranges call
 * dump_value again for what they hold, and other values end the recursion. Everything is appended
 * to one string that the caller owns.
 */
#pragma once

// A plain text rendering of any wire value, for looking at records the program only reads.

#include <fmt/format.h>

#include <string>

#include "zb/wire/wire.hpp"

namespace zb::wire_tool {

// Declared ahead because dump_fields and dump_value call each other.
template <class T>
void dump_value(std::string& out, const T& value);

namespace detail {

template <class R, std::size_t... I>
void dump_fields(std::string& out, const R& record, std::index_sequence<I...>) {
  constexpr auto schema = R::wire();
  bool first = true;
  // Runs once per schema field, left to right, so the output keeps the schema's order; `first`
  // keeps the comma off the front.
  auto one = [&](const auto& field) {
    if (!first) out += ", ";
    first = false;
    out += field.key;
    out += ": ";
    dump_value(out, record.*(field.member));
  };
  (one(std::get<I>(schema.fields)), ...);
}

}  // namespace detail

template <class T>
void dump_value(std::string& out, const T& value) {
  if constexpr (wire::WireRecord<T>) {
    constexpr auto n = std::tuple_size_v<decltype(T::wire().fields)>;
    out += T::wire().name;
    out += " { ";
    detail::dump_fields(out, value, std::make_index_sequence<n>{});
    out += " }";
  } else if constexpr (requires { value.has_value(); }) {
    if (value) {
      dump_value(out, *value);
    } else {
      out += "none";
    }
  } else if constexpr (requires { value.begin(); value.size(); } &&
                       !std::is_same_v<T, std::string>) {
    // Strings have begin() and size() too and are excluded above, or they would come out as lists
    // of characters. An empty range gives [].
    out += '[';
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ", ";
      first = false;
      dump_value(out, item);
    }
    out += ']';
  } else if constexpr (std::is_same_v<T, wire::DateTime>) {
    out += fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}{:+03}:{:02}", value.year,
                       value.month, value.day, value.hour, value.minute, value.second,
                       value.nanosecond, value.offset_minutes / 60,
                       std::abs(value.offset_minutes % 60));
  } else {
    wire::write_to(out, value);
  }
}

}  // namespace zb::wire_tool
