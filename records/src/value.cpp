/*
 * Holds any JSON value as a tree and converts it from and to text. read_value picks a branch by
 * the next character and calls itself for nested items; a failure stays in the reader while
 * `false` travels up through the levels. Writing walks the tree with a visitor that recurses in
 * the same way.
 */
#include "zb/wire/value.hpp"

#include <fmt/format.h>

#include "zb/wire/json_writer.hpp"

namespace zb::wire {

// Non-negative numbers are stored unsigned and only negative ones as Negative, so an integer has a
// single representation: 5 becomes the unsigned 5, and -5 becomes Negative{-5}.
Value Value::from_int64(std::int64_t i) {
  Value v;
  if (i >= 0) {
    v.data_ = static_cast<std::uint64_t>(i);
  } else {
    v.data_ = Negative{i};
  }
  return v;
}

// Null means either that this is not an object or that the key is absent. A returned pointer
// refers to the member inside this value, not to a copy.
const Value* Value::find(std::string_view key) const {
  const auto* object = std::get_if<Object>(&data_);
  if (object == nullptr) return nullptr;
  const auto it = object->find(key);
  return it == object->end() ? nullptr : &it->second;
}

Value* Value::find(std::string_view key) {
  // Casting const away is valid because this overload runs only on a non-const value.
  return const_cast<Value*>(static_cast<const Value&>(*this).find(key));
}

// Wording for error messages, such as "integer `-3`". Strings are shown in full and without
// escaping, while arrays and objects are named by type only.
std::string Value::describe() const {
  struct Describe {
    std::string operator()(std::nullptr_t) const { return "null"; }
    std::string operator()(bool b) const { return b ? "boolean `true`" : "boolean `false`"; }
    std::string operator()(std::uint64_t u) const { return fmt::format("integer `{}`", u); }
    std::string operator()(Negative n) const { return fmt::format("integer `{}`", n.value); }
    std::string operator()(double d) const { return fmt::format("floating-point number `{}`", d); }
    std::string operator()(const std::string& s) const { return fmt::format("string \"{}\"", s); }
    std::string operator()(const Array&) const { return "array"; }
    std::string operator()(const Object&) const { return "object"; }
  };
  return std::visit(Describe{}, data_);
}

// Assigns `out` only once a complete value has been read, so a false return leaves it untouched.
bool read_value(JsonReader& reader, Value& out) {
  const int c = reader.peek();
  switch (c) {
    case '"': {
      std::string s;
      if (!reader.read_string(s)) return false;
      out = Value(std::move(s));
      return true;
    }
    case 't':
    case 'f':
      if (!reader.read_literal(c == 't' ? "true" : "false")) return false;
      out = Value(c == 't');
      return true;
    case 'n':
      if (!reader.read_literal("null")) return false;
      out = Value(nullptr);
      return true;
    case '[': {
      // enter() can refuse a further level, and it comes before the bracket is consumed. Each
      // level that is read to its end is closed by leave().
      if (!reader.enter()) return false;
      reader.advance();
      Value::Array items;
      // The loop starts by reading an item, so an empty array has to be settled first.
      if (reader.peek() == ']') {
        reader.advance();
      } else {
        for (;;) {
          Value item;
          if (!read_value(reader, item)) return false;
          items.push_back(std::move(item));
          const int n = reader.peek();
          if (n == ']') {
            reader.advance();
            break;
          }
          if (!reader.expect(',', "`,` or `]`")) return false;
          // Without this test, `[1,]` would fail in the next read_value call with the more general
          // complaint that a value was expected.
          if (reader.peek() == ']') {
            return reader.fail(FailureKind::syntax, "trailing comma before `]`");
          }
        }
      }
      reader.leave();
      out = Value(std::move(items));
      return true;
    }
    case '{': {
      if (!reader.enter()) return false;
      reader.advance();
      Value::Object members;
      if (reader.peek() == '}') {
        reader.advance();
      } else {
        for (;;) {
          if (reader.peek() != '"') return reader.expect('"', "a string key");
          std::string key;
          if (!reader.read_string(key) || !reader.expect(':', "`:`")) return false;
          Value member;
          if (!read_value(reader, member)) return false;
          // A repeated key replaces the earlier member: `{"a":1,"a":2}` yields 2 for `a`.
          members.insert_or_assign(std::move(key), std::move(member));
          const int n = reader.peek();
          if (n == '}') {
            reader.advance();
            break;
          }
          if (!reader.expect(',', "`,` or `}`")) return false;
          if (reader.peek() == '}') {
            return reader.fail(FailureKind::syntax, "trailing comma before `}`");
          }
        }
      }
      reader.leave();
      out = Value(std::move(members));
      return true;
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        JsonReader::Number n;
        if (!reader.read_number(n)) return false;
        switch (n.cls) {
          case JsonReader::Number::Class::unsigned_int:
            out = Value(n.u);
            break;
          case JsonReader::Number::Class::negative_int:
            out = Value::from_int64(n.i);
            break;
          case JsonReader::Number::Class::floating:
            out = Value(n.d);
            break;
        }
        return true;
      }
      // peek() returns an int so that -1 can mark the end of input apart from any character.
      if (c == -1) return reader.fail(FailureKind::end_of_input, "unexpected end of input");
      // No value starts with this character, and a quote was handled above, so the call is certain
      // to fail and records that a value was expected.
      return reader.expect('"', "a value");
  }
}

ReadResult<Value> parse_value(std::string_view text) {
  JsonReader reader(text);
  Value value;
  // The short circuit keeps finish() from running after a failed read, so the failure taken is
  // that of the read. After a good read finish() must succeed as well.
  if (!read_value(reader, value) || !reader.finish()) {
    return std::unexpected(reader.take_failure());
  }
  return value;
}

// Commas are placed before each item except the first, so empty containers come out as `[]` and
// `{}`. Members follow the iteration order of the object's container, which need not be the order
// of the text they were read from.
void write_value(JsonWriter& writer, const Value& value) {
  struct Write {
    JsonWriter& w;
    void operator()(std::nullptr_t) const { w.null(); }
    void operator()(bool b) const { w.boolean(b); }
    void operator()(std::uint64_t u) const { w.unsigned_int(u); }
    void operator()(Value::Negative n) const { w.signed_int(n.value); }
    void operator()(double d) const { w.floating(d); }
    void operator()(const std::string& s) const { w.string(s); }
    void operator()(const Value::Array& items) const {
      w.raw('[');
      bool first = true;
      for (const auto& item : items) {
        if (!first) w.raw(',');
        first = false;
        write_value(w, item);
      }
      w.raw(']');
    }
    void operator()(const Value::Object& members) const {
      w.raw('{');
      bool first = true;
      for (const auto& [key, member] : members) {
        if (!first) w.raw(',');
        first = false;
        w.key(key);
        write_value(w, member);
      }
      w.raw('}');
    }
  };
  // The visitor holds a reference to the writer, so nested calls append to the same output.
  std::visit(Write{writer}, value.data());
}

std::string write_value(const Value& value) {
  std::string out;
  JsonWriter writer(out);
  write_value(writer, value);
  return out;
}

}  // namespace zb::wire
