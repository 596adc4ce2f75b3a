/*
 * Turns a record's wire() declaration into a complete codec at compile time. Schema keeps one
 * Field per key in a tuple, and Codec<R> expands an index sequence over it, so the work for each
 * key is a call with a constant index; the reading folds stop at the first failure. Object reading
 * marks the keys it meets in a bitset and then settles the unseen ones, while array reading pairs
 * elements with fields by position. Both end in the codec of the member's type, which is how
 * records nest.
 */
#pragma once

// Declared records. A record type R lists its keys once, in writer order, in a static
// `wire()` function; reading (object and array form, text and parsed-value paths) and
// writing follow from that declaration:
//
//   struct Example {
//     Uuid id;
//     std::optional<std::string> note;
//     std::vector<std::uint8_t> data;
//     static constexpr auto wire() {
//       return wire::record<Example>("Example",
//           wire::required("id", &Example::id),
//           wire::optional("note", &Example::note, wire::Emit::null_if_absent),
//           wire::defaulted("data", &Example::data, wire::Emit::omit_if_default));
//     }
//   };

#include <fmt/format.h>

#include <bitset>
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "zb/wire/codec.hpp"

namespace zb::wire {

// Decides what a key missing from an object means: required fails, while optional and defaulted
// are treated alike when read and reset the member to M{}.
enum class Presence { required, optional, defaulted };

// What the writer does with a key.
enum class Emit {
  always,           // required and defaulted keys: always written
  null_if_absent,   // optional keys: null when there is no value
  omit_if_absent,   // optional keys: left out when there is no value
  omit_if_default,  // defaulted keys: left out when the value equals its default
};

// The binding of one key to one member. The modifiers return changed copies, so they can be
// chained inside a constexpr wire().
template <class R, class M>
struct Field {
  using Record = R;
  using Member = M;

  // A view, not a copy: the text must outlive the schema, as a string literal does.
  std::string_view key;
  M R::*member;
  Presence presence;
  Emit emit;
  std::string_view alias{};
  // Whether the array form may end before this key (then it takes its default or no value).
  bool may_end_before = false;

  // A second name under which the key is also read (never written).
  constexpr Field also_read_as(std::string_view second_name) const {
    Field f = *this;
    f.alias = second_name;
    return f;
  }
  // The array form must carry this element even though the key may be absent in an object.
  constexpr Field required_in_array() const {
    Field f = *this;
    f.may_end_before = false;
    return f;
  }
};

template <class R, class M>
constexpr Field<R, M> required(std::string_view key, M R::*member) {
  return {key, member, Presence::required, Emit::always, {}, false};
}

// Accepts only std::optional members. M is deduced as the inner type, but the Field's Member is
// the whole optional, so the optional's codec handles null.
template <class R, class M>
constexpr Field<R, std::optional<M>> optional(std::string_view key, std::optional<M> R::*member,
                                              Emit emit) {
  return {key, member, Presence::optional, emit, {}, true};
}

template <class R, class M>
constexpr Field<R, M> defaulted(std::string_view key, M R::*member, Emit emit = Emit::always) {
  return {key, member, Presence::defaulted, emit, {}, true};
}

template <class R, class... Fields>
struct Schema {
  std::string_view name;
  std::tuple<Fields...> fields;
  // The name used in failure texts, when it differs from the record's own.
  std::string_view text_name{};

  constexpr Schema texts_named(std::string_view other) const {
    Schema s = *this;
    s.text_name = other;
    return s;
  }
  constexpr std::string_view display_name() const { return text_name.empty() ? name : text_name; }
};

template <class R, class... Fields>
constexpr Schema<R, Fields...> record(std::string_view name, Fields... fields) {
  return {name, std::tuple<Fields...>(fields...), {}};
}

// A static wire() callable without arguments is all that marks a record.
template <class R>
concept WireRecord = requires { R::wire(); };

// "struct X" and "struct X with N elements".
template <WireRecord R>
std::string expected_type_text() {
  return fmt::format("struct {}", R::wire().display_name());
}
template <WireRecord R>
std::string expected_shape_text() {
  constexpr std::size_t n = std::tuple_size_v<decltype(R::wire().fields)>;
  return fmt::format("struct {} with {} element{}", R::wire().display_name(), n, n == 1 ? "" : "s");
}

template <WireRecord R>
struct Codec<R> {
  static constexpr auto schema = R::wire();
  static constexpr std::size_t N = std::tuple_size_v<decltype(schema.fields)>;
  static_assert(N <= 64, "records have at most 64 keys");
  using Indices = std::make_index_sequence<N>;

  template <std::size_t I>
  static constexpr const auto& field() {
    return std::get<I>(schema.fields);
  }

  // --- text path ---------------------------------------------------------------------------

  static bool read(JsonReader& r, R& out) {
    const int c = r.peek();
    if (c == '{') return read_object(r, out);
    if (c == '[') return read_array(r, out);
    return r.fail_invalid_type(expected_type_text<R>());
  }

  static bool read_object(JsonReader& r, R& out) {
    if (!r.enter()) return false;
    r.advance();
    std::bitset<N> seen;
    if (r.peek() == '}') {
      r.advance();
    } else {
      for (;;) {
        if (r.peek() != '"') return r.expect('"', "a string key");
        // A nested record overwrites this shared buffer, so the key is turned into an index before
        // its value is read and is not used after that.
        std::string& key = r.key_buffer();
        if (!r.read_string(key) || !r.expect(':', "`:`")) return false;
        const int index = match_key(key, Indices{});
        if (index < 0) {
          // Unknown keys are ignored, but their value must still be well-formed JSON.
          if (!r.skip_value()) return false;
        } else {
          // The index is tested, not the spelling, so a key and its alias in one object count as a
          // duplicate.
          if (seen[static_cast<std::size_t>(index)]) {
            return r.fail(FailureKind::duplicate_key,
                          fmt::format("duplicate key `{}`", key_at(index, Indices{})));
          }
          seen.set(static_cast<std::size_t>(index));
          if (!read_at(index, r, out, Indices{})) return false;
        }
        const int n = r.peek();
        if (n == '}') {
          r.advance();
          break;
        }
        if (!r.expect(',', "`,` or `}`")) return false;
        if (r.peek() == '}') return r.fail(FailureKind::syntax, "trailing comma before `}`");
      }
    }
    r.leave();
    // Runs after the closing brace, so a missing key is reported only when the rest of the object
    // could be read.
    return settle_missing(r, out, seen, Indices{});
  }

  static bool read_array(JsonReader& r, R& out) {
    if (!r.enter()) return false;
    r.advance();
    // count is the number of elements read, kept for the failure text. closed is set once `]` has
    // been consumed; from then on the remaining fields are reset instead of read.
    std::size_t count = 0;
    bool closed = false;
    if (!read_elements(r, out, count, closed, Indices{})) return false;
    // Still open means that all N fields were read, so only `]` may follow. For a record of two
    // numbers, [1,2,3] fails here as too many elements and [1,2,] as a trailing comma.
    if (!closed) {
      const int c = r.peek();
      if (c == ',') {
        r.advance();
        if (r.peek() == ']') return r.fail(FailureKind::syntax, "trailing comma before `]`");
        return r.fail(FailureKind::trailing_characters,
                      fmt::format("trailing characters: more elements than {}",
                                  expected_shape_text<R>()));
      }
      if (!r.expect(']', "`]`")) return false;
    }
    r.leave();
    return true;
  }

  // --- parsed-value path ---------------------------------------------------------------------

  static bool from_value(ValueReader& r, Value& v, R& out) {
    if (auto* object = v.get_if<Value::Object>()) {
      std::bitset<N> seen;
      // Goes through the fields, not the object's members, so unknown keys are never looked at and
      // the first failure follows declaration order.
      if (!members_from_object(r, *object, out, seen, Indices{})) return false;
      return settle_missing(r, out, seen, Indices{});
    }
    if (auto* items = v.get_if<Value::Array>()) {
      // Only an array that is too long is refused here; one that is too short is found field by
      // field in element_from_array.
      if (items->size() > N) {
        return r.fail(FailureKind::invalid_length,
                      fmt::format("invalid length {}, expected {}", items->size(),
                                  expected_shape_text<R>()));
      }
      return elements_from_array(r, *items, out, Indices{});
    }
    return r.fail_invalid_type(v, expected_type_text<R>());
  }

  // --- writing -------------------------------------------------------------------------------

  static void write(JsonWriter& w, const R& v) {
    w.raw('{');
    bool first = true;
    write_fields(w, v, first, Indices{});
    w.raw('}');
  }

 private:
  // The fold stops at the first field that matches and found keeps its index, or -1 if none does.
  // With the Example record above, "note" gives 1 and "size" gives -1.
  template <std::size_t... I>
  static int match_key(std::string_view key, std::index_sequence<I...>) {
    int found = -1;
    (void)((matches<I>(key) ? (found = static_cast<int>(I), true) : false) || ...);
    return found;
  }
  template <std::size_t I>
  static bool matches(std::string_view key) {
    const auto& f = field<I>();
    return f.key == key || (!f.alias.empty() && f.alias == key);
  }

  // Returns the main key even when the alias was the one read.
  template <std::size_t... I>
  static std::string_view key_at(int index, std::index_sequence<I...>) {
    std::string_view key;
    (void)((index == static_cast<int>(I) ? (key = field<I>().key, true) : false) || ...);
    return key;
  }

  template <std::size_t I>
  static bool read_field(JsonReader& r, R& out) {
    using M = typename std::remove_cvref_t<decltype(field<I>())>::Member;
    return Codec<M>::read(r, out.*(field<I>().member));
  }

  // Turns a run-time index into a compile-time one, which is needed because each field may have a
  // different member type. The `true` after the comma ends the fold once the field is found, even
  // if its read failed; the outcome is kept in ok.
  template <std::size_t... I>
  static bool read_at(int index, JsonReader& r, R& out, std::index_sequence<I...>) {
    bool ok = false;
    (void)((index == static_cast<int>(I) ? (ok = read_field<I>(r, out), true) : false) || ...);
    return ok;
  }

  // Missing keys, in declaration order: the first required one fails; the others take their
  // default or no value.
  template <class Reader, std::size_t... I>
  static bool settle_missing(Reader& r, R& out, const std::bitset<N>& seen,
                             std::index_sequence<I...>) {
    return (settle_one<I>(r, out, seen) && ...);
  }
  template <std::size_t I, class Reader>
  static bool settle_one(Reader& r, R& out, const std::bitset<N>& seen) {
    // A key that was read keeps its value; without this test the reset below would wipe it.
    if (seen[I]) return true;
    const auto& f = field<I>();
    if (f.presence == Presence::required) {
      return r.fail(FailureKind::missing_key, fmt::format("missing key `{}`", f.key));
    }
    reset_field<I>(out);
    return true;
  }
  // Assigns M{}, not the initialiser written in the record: a member declared as `std::uint32_t n
  // = 5` becomes 0 when its key is missing.
  template <std::size_t I>
  static void reset_field(R& out) {
    using M = typename std::remove_cvref_t<decltype(field<I>())>::Member;
    out.*(field<I>().member) = M{};
  }

  // Whether the array form may end before key I: every key from I on may be left out.
  template <std::size_t I>
  static constexpr bool may_end_before() {
    return []<std::size_t... J>(std::index_sequence<J...>) {
      return ((J < I || field<J>().may_end_before) && ...);
    }(Indices{});
  }

  template <class Reader>
  static bool fail_short(Reader& r, std::size_t count) {
    return r.fail(FailureKind::invalid_length,
                  fmt::format("invalid length {}, expected {}", count, expected_shape_text<R>()));
  }

  template <std::size_t... I>
  static bool read_elements(JsonReader& r, R& out, std::size_t& count, bool& closed,
                            std::index_sequence<I...>) {
    return (read_element<I>(r, out, count, closed) && ...);
  }
  template <std::size_t I>
  static bool read_element(JsonReader& r, R& out, std::size_t& count, bool& closed) {
    if (!closed) {
      if (r.peek() == ']') {
        // Asked only at the field where the array closes; the answer covers all later fields, so
        // they need no check of their own.
        if (!may_end_before<I>()) return fail_short(r, count);
        r.advance();
        closed = true;
      } else {
        // The first element has no comma before it. For the others a closing bracket was ruled out
        // above, so a comma is the only byte that can follow.
        if constexpr (I > 0) {
          if (!r.expect(',', "`,` or `]`")) return false;
          if (r.peek() == ']') return r.fail(FailureKind::syntax, "trailing comma before `]`");
        }
        if (!read_field<I>(r, out)) return false;
        ++count;
        // Returns before the reset below, which would overwrite the value just read.
        return true;
      }
    }
    // Reached only once the array is closed, for this field and each one after it.
    reset_field<I>(out);
    return true;
  }

  template <std::size_t... I>
  static bool members_from_object(ValueReader& r, Value::Object& object, R& out,
                                  std::bitset<N>& seen, std::index_sequence<I...>) {
    return (member_from_object<I>(r, object, out, seen) && ...);
  }
  template <std::size_t I>
  static bool member_from_object(ValueReader& r, Value::Object& object, R& out,
                                 std::bitset<N>& seen) {
    const auto& f = field<I>();
    auto it = object.find(f.key);
    // The alias is looked up only when the main key is absent, so with both present the main key's
    // value is used.
    if (it == object.end() && !f.alias.empty()) it = object.find(f.alias);
    // Absence is no failure here: the bit stays unset and settle_missing decides by the key's
    // presence.
    if (it == object.end()) return true;
    seen.set(I);
    using M = typename std::remove_cvref_t<decltype(f)>::Member;
    return Codec<M>::from_value(r, it->second, out.*(f.member));
  }

  template <std::size_t... I>
  static bool elements_from_array(ValueReader& r, Value::Array& items, R& out,
                                  std::index_sequence<I...>) {
    return (element_from_array<I>(r, items, out) && ...);
  }
  template <std::size_t I>
  static bool element_from_array(ValueReader& r, Value::Array& items, R& out) {
    if (I >= items.size()) {
      // Only the first field past the end needs the check. With one item and three fields, field 1
      // asks whether the array may end there and field 2 is just reset.
      if (I == items.size() && !may_end_before<I>()) return fail_short(r, items.size());
      reset_field<I>(out);
      return true;
    }
    using M = typename std::remove_cvref_t<decltype(field<I>())>::Member;
    return Codec<M>::from_value(r, items[I], out.*(field<I>().member));
  }

  // The comma fold runs from left to right, so keys come out in declaration order, and the shared
  // first tells each call whether a key was already written.
  template <std::size_t... I>
  static void write_fields(JsonWriter& w, const R& v, bool& first, std::index_sequence<I...>) {
    (write_field<I>(w, v, first), ...);
  }
  template <std::size_t I>
  static void write_field(JsonWriter& w, const R& v, bool& first) {
    const auto& f = field<I>();
    using M = typename std::remove_cvref_t<decltype(f)>::Member;
    const M& value = v.*(f.member);
    // emit is tested at run time, so this comparison is compiled for every field: each member type
    // needs operator== and a default value, even where omit_if_default is not used.
    if (f.emit == Emit::omit_if_default && value == M{}) return;
    // Types without has_value drop this test at compile time, so omit_if_absent has no effect on
    // them.
    if constexpr (requires { value.has_value(); }) {
      if (f.emit == Emit::omit_if_absent && !value.has_value()) return;
    }
    // first changes only when a key is really written, so omitted leading keys leave no stray
    // comma: if a is left out before b, the result is {"b":1}.
    if (!first) w.raw(',');
    first = false;
    w.key(f.key);
    Codec<M>::write(w, value);
  }
};

}  // namespace zb::wire
