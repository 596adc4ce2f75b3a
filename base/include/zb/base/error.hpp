#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zb {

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

  const std::string& cause() const { return cause_; }
  // Phrases from the outermost inwards.
  std::vector<std::string> contexts() const { return {contexts_.rbegin(), contexts_.rend()}; }
  std::string to_string() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string cause_;
  std::vector<std::string> contexts_;  // innermost first, as they were added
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
