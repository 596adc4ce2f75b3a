#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "zb/base/error.hpp"

namespace zb::wire {

// What went wrong when a JSON document was refused.
enum class FailureKind {
  syntax,
  end_of_input,
  trailing_characters,
  nesting,
  invalid_type,
  invalid_value,
  invalid_length,
  missing_key,
  duplicate_key,
  unknown_text,
  uuid,
  date,
  timestamp,
};

struct Position {
  std::uint32_t line = 1;
  std::uint32_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// One refused read. Text-path failures carry where the reader stopped; parsed-value failures
// carry no position.
struct ReadFailure {
  FailureKind kind = FailureKind::syntax;
  std::string message;
  std::optional<Position> position;

  // The message followed by " at line L column C" when the failure has a position.
  std::string to_string() const;
  // The failure as an error value, wrapped in the caller's context phrase.
  Error to_error(std::string_view context) const;
};

template <class T>
using ReadResult = std::expected<T, ReadFailure>;

// Turns a read result into an error-carrying result under the caller's context phrase.
template <class T>
Result<T> in_context(ReadResult<T> result, std::string_view context) {
  if (!result) return std::unexpected(result.error().to_error(context));
  return std::move(*result);
}

// The fixed expectation text of timestamp failures.
inline constexpr std::string_view kTimestampExpectation =
    "data did not match any variant of untagged enum TimestampValue";
inline constexpr std::string_view kUuidExpectation = "a formatted UUID string";

}  // namespace zb::wire
