#pragma once

// Small records that exercise every declaration feature of the wire framework.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zb/wire/wire.hpp"

namespace zb::wire::testing {

struct Inner {
  std::uint32_t n = 0;
  std::string s;
  friend bool operator==(const Inner&, const Inner&) = default;
  static constexpr auto wire() {
    return record<Inner>("Inner", required("n", &Inner::n), required("s", &Inner::s));
  }
};

// Required keys first, then one of each kind of absent-value handling.
struct Sample {
  std::uint8_t version = 0;
  Uuid id;
  std::string name;
  std::optional<std::string> note;  // written as null when absent
  std::optional<Inner> inner;       // left out when absent
  std::vector<Inner> items;         // defaulted, left out when empty
  bool flag = false;                // defaulted, always written
  friend bool operator==(const Sample&, const Sample&) = default;
  static constexpr auto wire() {
    return record<Sample>("Sample", required("version", &Sample::version),
                          required("id", &Sample::id), required("name", &Sample::name),
                          optional("note", &Sample::note, Emit::null_if_absent),
                          optional("inner", &Sample::inner, Emit::omit_if_absent),
                          defaulted("items", &Sample::items, Emit::omit_if_default),
                          defaulted("flag", &Sample::flag));
  }
};

// A key with a second name, an enumeration and a timestamp.
struct Aliased {
  DeviceState state = DeviceState::active;
  TimestampValue added_at_ms;
  std::optional<TimestampValue> seen_at_ms;
  friend bool operator==(const Aliased&, const Aliased&) = default;
  static constexpr auto wire() {
    return record<Aliased>("Aliased", required("state", &Aliased::state),
                           required("added_at_ms", &Aliased::added_at_ms).also_read_as("created_at"),
                           optional("seen_at_ms", &Aliased::seen_at_ms, Emit::null_if_absent));
  }
};

// One key, failure texts under another name, and an optional key the array form must carry.
struct Single {
  std::optional<std::vector<std::uint8_t>> data;
  friend bool operator==(const Single&, const Single&) = default;
  static constexpr auto wire() {
    return record<Single>("Single",
                          optional("data", &Single::data, Emit::null_if_absent).required_in_array())
        .texts_named("Response");
  }
};

// Every integer kind.
struct Numbers {
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::int64_t i64 = 0;
  static constexpr auto wire() {
    return record<Numbers>("Numbers", defaulted("u8", &Numbers::u8), defaulted("u16", &Numbers::u16),
                           defaulted("u32", &Numbers::u32), defaulted("u64", &Numbers::u64),
                           defaulted("i64", &Numbers::i64));
  }
};

// Reads `text` as T and returns the failure; fails the test when the read succeeds.
template <class T>
ReadFailure failure_of(std::string_view text) {
  auto result = read<T>(text);
  if (result) return ReadFailure{FailureKind::syntax, "<read succeeded>", std::nullopt};
  return result.error();
}

inline const char* kind_name(FailureKind kind) {
  switch (kind) {
    case FailureKind::syntax: return "syntax";
    case FailureKind::end_of_input: return "end_of_input";
    case FailureKind::trailing_characters: return "trailing_characters";
    case FailureKind::nesting: return "nesting";
    case FailureKind::invalid_type: return "invalid_type";
    case FailureKind::invalid_value: return "invalid_value";
    case FailureKind::invalid_length: return "invalid_length";
    case FailureKind::missing_key: return "missing_key";
    case FailureKind::duplicate_key: return "duplicate_key";
    case FailureKind::unknown_text: return "unknown_text";
    case FailureKind::uuid: return "uuid";
    case FailureKind::date: return "date";
    case FailureKind::timestamp: return "timestamp";
  }
  return "?";
}

}  // namespace zb::wire::testing
