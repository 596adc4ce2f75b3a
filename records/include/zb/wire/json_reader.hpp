#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zb/wire/failure.hpp"

namespace zb::wire {

// A strict single-pass JSON tokenizer. Record readers pull tokens from it; the first problem
// is recorded with its position and every later call fails, so readers just return false.
class JsonReader {
 public:
  static constexpr int kDepthLimit = 128;

  explicit JsonReader(std::string_view text) : text_(text) {}

  // The three number classes of a JSON number.
  struct Number {
    enum class Class { unsigned_int, negative_int, floating } cls = Class::unsigned_int;
    std::uint64_t u = 0;   // unsigned_int
    std::int64_t i = 0;    // negative_int
    double d = 0;          // every class
    std::string_view raw;  // the number as written
  };

  // Skips whitespace and returns the next byte without consuming it, or -1 at the end.
  int peek();
  void advance() { ++pos_; }
  bool at_end() const { return pos_ >= text_.size(); }

  // Consumes `c` after whitespace, or fails with a syntax failure naming `what`.
  bool expect(char c, std::string_view what);

  // Takes one level from the nesting counter before an array or object is read.
  bool enter();
  void leave() { ++depth_; }

  // Reads a string starting at the current '"' into `out` (replacing its content).
  bool read_string(std::string& out);
  // Reads a number starting at the current byte.
  bool read_number(Number& out);
  // Reads the literal `true`, `false` or `null` at the current byte.
  bool read_literal(std::string_view literal);

  // Skips one well-formed value of any shape and depth without recursion.
  bool skip_value();

  // After the top-level value: only whitespace may follow.
  bool finish();

  // Consumes the value at the current position and fails with an invalid-type failure that
  // names it and the expectation.
  bool fail_invalid_type(std::string_view expected);

  bool fail(FailureKind kind, std::string message);
  bool failed() const { return failed_; }
  ReadFailure take_failure() { return std::move(failure_); }

  // A short description of a scalar already read, used in failure messages.
  static std::string describe_string(std::string_view text);
  static std::string describe_number(const Number& number);

  // Reused buffer for member keys, so that matching them allocates nothing.
  std::string& key_buffer() { return key_buffer_; }

 private:
  bool fail_unexpected(std::string_view expected);
  bool read_escape(std::string& out);
  bool scan_number_token(std::size_t& end, bool& integral);
  Position position_at(std::size_t pos) const;

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = kDepthLimit;
  bool failed_ = false;
  ReadFailure failure_;
  std::string key_buffer_;
};

}  // namespace zb::wire
