#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zb {

// A machine-readable kind that a component attaches to its errors, so that callers can act on
// the kind of a failure without reading its text. `domain` names the component's list of kinds
// and must outlive the error (a string literal); `kind` is an entry of that list; `detail` is a
// number that goes with the kind, 0 when it has none.
struct ErrorCode {
  std::string_view domain;
  int kind = 0;
  std::int64_t detail = 0;

  friend bool operator==(const ErrorCode&, const ErrorCode&) = default;
};

// An error value: the innermost cause plus the context phrases that callers wrapped around
// it on the way out. Shown outermost phrase first: "decode v2 sync page: missing key `events`".
class Error {
 public:
  explicit Error(std::string cause) : cause_(std::move(cause)) {}

  // Adds a phrase that describes what the caller was doing when the failure happened.
  Error& wrap(std::string phrase) & {
    contexts_.push_back(std::move(phrase));
    return *this;
  }
  Error&& wrap(std::string phrase) && { return std::move(wrap(std::move(phrase))); }

  // Sets the machine-readable code; wrapping the error later keeps it.
  Error& set_code(ErrorCode code) & {
    code_ = code;
    return *this;
  }
  Error&& set_code(ErrorCode code) && { return std::move(set_code(code)); }

  const std::string& cause() const { return cause_; }
  const std::optional<ErrorCode>& code() const { return code_; }
  // Phrases from the outermost inwards.
  std::vector<std::string> contexts() const { return {contexts_.rbegin(), contexts_.rend()}; }
  // The phrase the failure is reported under, without the causes beneath it: the outermost
  // context, or the cause when nothing was wrapped around it. What a queue row stores and what
  // the user is shown.
  const std::string& outermost_phrase() const {
    return contexts_.empty() ? cause_ : contexts_.back();
  }
  std::string to_string() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string cause_;
  std::vector<std::string> contexts_;  // innermost first, as they were added
  std::optional<ErrorCode> code_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string cause) {
  return std::unexpected<Error>(Error(std::move(cause)));
}

// Wraps the error of a failed result in a context phrase; a success passes through.
template <class T>
Result<T> with_context(Result<T> result, std::string_view phrase) {
  if (!result) result.error().wrap(std::string(phrase));
  return result;
}

}  // namespace zb
