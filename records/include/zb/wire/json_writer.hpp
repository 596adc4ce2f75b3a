#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zb::wire {

// Compact JSON output into one growing buffer: no whitespace anywhere.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void raw(char c) { out_.push_back(c); }
  void raw(std::string_view text) { out_.append(text); }
  // A quoted, escaped string; runs that need no escape are copied in one piece.
  void string(std::string_view text);
  void key(std::string_view key) {
    string(key);
    out_.push_back(':');
  }
  void unsigned_int(std::uint64_t value);
  void signed_int(std::int64_t value);
  void floating(double value);
  void boolean(bool value) { out_.append(value ? "true" : "false"); }
  void null() { out_.append("null"); }

  std::string& buffer() { return out_; }

 private:
  std::string& out_;
};

}  // namespace zb::wire
