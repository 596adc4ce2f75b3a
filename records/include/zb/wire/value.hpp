#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zb/wire/failure.hpp"
#include "zb/wire/json_reader.hpp"

namespace zb::wire {

// A generic JSON value. Numbers keep their class (unsigned, negative or floating point);
// object members are kept in the byte order of their keys, one entry per key.
class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value, std::less<>>;
  struct Negative {
    std::int64_t value;
    friend bool operator==(const Negative&, const Negative&) = default;
  };
  using Data =
      std::variant<std::nullptr_t, bool, std::uint64_t, Negative, double, std::string, Array, Object>;

  Value() : data_(nullptr) {}
  Value(std::nullptr_t) : data_(nullptr) {}
  Value(bool b) : data_(b) {}
  Value(std::uint64_t u) : data_(u) {}
  // A negative signed integer; zero and positive values are held as unsigned.
  static Value from_int64(std::int64_t i);
  Value(double d) : data_(d) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o) : data_(std::move(o)) {}

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(data_); }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(data_);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&data_);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&data_);
  }

  // The member `key` of an object, or null when this is no object or has no such member.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);

  const Data& data() const { return data_; }
  Data& data() { return data_; }

  // A short description for failure messages ("string \"x\"", "integer `5`", "array", ...).
  std::string describe() const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  Data data_;
};

// Parses one complete JSON document into a generic value; a repeated key keeps its last value.
ReadResult<Value> parse_value(std::string_view text);
// Reads one generic value at the reader's position (used where a record buffers a member).
bool read_value(JsonReader& reader, Value& out);

// Writes compactly, each object's members in the byte order of their keys.
std::string write_value(const Value& value);
class JsonWriter;
void write_value(JsonWriter& writer, const Value& value);

}  // namespace zb::wire
