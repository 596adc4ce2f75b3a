#pragma once

// Shared pieces of the wire record suites: fixed identifiers, refusal tables and a request
// double for the JSON body setters.

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "dump.hpp"
#include "zb/wire/wire.hpp"

namespace zb::wire {

// Failed comparisons show records by their fields.
template <WireRecord T>
void PrintTo(const T& value, std::ostream* os) {
  std::string text;
  wire_tool::dump_value(text, value);
  *os << text;
}

}  // namespace zb::wire

namespace zb::wire::records_test {

// Whether the program has a writer for the record T.
template <class T>
concept Writable = requires(const T& value) {
  write(value);
};

inline constexpr std::string_view kIdA = "11111111-2222-4333-8444-555555555555";
inline constexpr std::string_view kIdB = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
inline constexpr std::string_view kIdC = "01234567-89ab-4cde-8f01-23456789abcd";

inline Uuid id(std::string_view text) {
  return Uuid::parse(text).value();
}
// The text `"id"` for splicing into hand-written JSON.
inline std::string in_quotes(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

inline std::string_view kind_name(FailureKind kind) {
  switch (kind) {
    case FailureKind::syntax:
      return "syntax";
    case FailureKind::end_of_input:
      return "end_of_input";
    case FailureKind::trailing_characters:
      return "trailing_characters";
    case FailureKind::nesting:
      return "nesting";
    case FailureKind::invalid_type:
      return "invalid_type";
    case FailureKind::invalid_value:
      return "invalid_value";
    case FailureKind::invalid_length:
      return "invalid_length";
    case FailureKind::missing_key:
      return "missing_key";
    case FailureKind::duplicate_key:
      return "duplicate_key";
    case FailureKind::unknown_text:
      return "unknown_text";
    case FailureKind::uuid:
      return "uuid";
    case FailureKind::date:
      return "date";
    case FailureKind::timestamp:
      return "timestamp";
  }
  return "?";
}

// One document a reader must refuse, with the failure kind and the whole message.
struct Refused {
  std::string name;
  std::string text;
  FailureKind kind;
  std::string message;
};

inline void expect_failure(const ReadFailure& failure, const Refused& c) {
  EXPECT_EQ(kind_name(failure.kind), kind_name(c.kind)) << failure.to_string();
  EXPECT_EQ(failure.message, c.message);
}

template <class T>
void expect_refused(const std::vector<Refused>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = read<T>(c.text);
    ASSERT_FALSE(result.has_value()) << "read succeeded: " << c.text;
    expect_failure(result.error(), c);
    EXPECT_TRUE(result.error().position.has_value());
  }
}

// One document a reader must accept, with the record it must give.
template <class T>
struct Accepted {
  std::string name;
  std::string text;
  T expected;
};

template <class T>
void expect_accepted(const std::vector<Accepted<T>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = read<T>(c.text);
    ASSERT_TRUE(result.has_value()) << c.text << ": " << result.error().to_string();
    EXPECT_EQ(*result, c.expected);
  }
}

// Writes `value`, checks the exact text, and reads the text back as the same value.
template <class T, class Writer>
void expect_golden(const T& value, const std::string& golden, Writer write_value) {
  const std::string written = write_value(value);
  EXPECT_EQ(written, golden);
  const auto back = read<T>(written);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, value);
}

// An HTTP request under construction, as the JSON body setters see it.
struct FakeRequest {
  bool has_failed = false;
  std::map<std::string, std::string, std::less<>> headers;
  std::string body;

  bool failed() const { return has_failed; }
  bool has_header(std::string_view name) const { return headers.contains(name); }
  void set_header(std::string_view name, std::string_view value) {
    headers[std::string(name)] = std::string(value);
  }
  void set_body(std::string text) { body = std::move(text); }
};

// A body setter must leave a failed request alone, add the JSON content type only when none
// is set, and put exactly `expected_body` in the body.
template <class SetBody>
void expect_json_body_rules(SetBody set_body, const std::string& expected_body) {
  FakeRequest fresh;
  set_body(fresh);
  EXPECT_EQ(fresh.body, expected_body);
  EXPECT_EQ(fresh.headers["Content-Type"], "application/json");

  FakeRequest typed;
  typed.set_header("Content-Type", "application/json; charset=utf-8");
  set_body(typed);
  EXPECT_EQ(typed.body, expected_body);
  EXPECT_EQ(typed.headers["Content-Type"], "application/json; charset=utf-8");

  FakeRequest failed;
  failed.has_failed = true;
  set_body(failed);
  EXPECT_TRUE(failed.body.empty());
  EXPECT_TRUE(failed.headers.empty());
}

}  // namespace zb::wire::records_test
