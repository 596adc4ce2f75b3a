// Generic values, the parsed-value path, conversion to values and the request-body setter.

#include <gtest/gtest.h>

#include <map>

#include "test_records.hpp"

namespace zb::wire::testing {
namespace {

// 18446744073709551615 is 2^64 - 1, which neither a signed 64-bit integer nor a double holds
// exactly, so equality with UINT64_MAX shows that the number was kept unsigned and unrounded.
TEST(GenericValue, KeepsNumberClassesAndLastDuplicate) {
  const auto value = parse_value(R"({"u":18446744073709551615,"n":-3,"f":2.5,"k":1,"k":2})").value();
  EXPECT_EQ(*value.find("u")->get_if<std::uint64_t>(), UINT64_MAX);
  // Integers below zero have a class of their own, apart from the uint64_t one, so a reader must
  // ask for both.
  EXPECT_EQ(value.find("n")->get_if<Value::Negative>()->value, -3);
  EXPECT_EQ(*value.find("f")->get_if<double>(), 2.5);
  // The key stands twice in the text, with 1 and then 2; the later value replaces the earlier one.
  EXPECT_EQ(*value.find("k")->get_if<std::uint64_t>(), 2u);
  EXPECT_EQ(value.find("missing"), nullptr);
  // A string value has no keys, and a lookup in it gives null just as a missing key does.
  EXPECT_EQ(Value("x").find("x"), nullptr);
}

TEST(ParsedPath, ReadsTheSameRecordAsTheTextPath) {
  // The text mixes forms that both paths must take alike: an id in capitals without hyphens, a
  // null, one record as an array and one as an object, and an unknown key with nested content.
  const std::string text =
      R"({"version":7,"id":"0189A3F27C4E4B1A9D2E5F6A7B8C9D0E","name":"n","note":null,)"
      R"("inner":[1,"a"],"items":[{"n":2,"s":"b"}],"flag":true,"unknown":{"x":[]}})";
  const auto from_text = read<Sample>(text);
  const auto from_value = read_from_value<Sample>(parse_value(text).value());
  ASSERT_TRUE(from_text);
  ASSERT_TRUE(from_value) << from_value.error().to_string();
  EXPECT_EQ(*from_text, *from_value);
}

// Here the two paths differ on purpose. The text reader meets both keys and refuses the second,
// while parse_value has already reduced them to the last one, 2, before the record is read.
TEST(ParsedPath, RepeatedKeyReadsWithTheLaterValue) {
  const std::string text = R"({"n":1,"s":"a","n":2})";
  EXPECT_EQ(failure_of<Inner>(text).kind, FailureKind::duplicate_key);
  EXPECT_EQ(read_from_value<Inner>(parse_value(text).value()).value(), (Inner{2, "a"}));
}

struct ParsedRefusal {
  const char* text;
  FailureKind kind;
  const char* message;
};

TEST(ParsedPath, FailuresCarryNoPosition) {
  // A negative integer is of the right type but out of range, hence invalid_value, while 1.5 is no
  // integer at all, hence invalid_type.
  const ParsedRefusal cases[] = {
      {R"([1,"a",3])", FailureKind::invalid_length, "invalid length 3, expected struct Inner with 2 elements"},
      {R"([1])", FailureKind::invalid_length, "invalid length 1, expected struct Inner with 2 elements"},
      {R"({"s":"a"})", FailureKind::missing_key, "missing key `n`"},
      {R"({"n":-1,"s":"a"})", FailureKind::invalid_value, "invalid value: integer `-1`, expected uint32"},
      {R"({"n":1.5,"s":"a"})", FailureKind::invalid_type, "expected uint32"},
      {R"({"n":1,"s":5})", FailureKind::invalid_type, "invalid type: integer `5`, expected a string"},
      {R"("x")", FailureKind::invalid_type, "invalid type: string \"x\", expected struct Inner"},
  };
  for (const auto& c : cases) {
    // Each text must itself parse, or value() throws; the refusals under test come only from
    // reading the record.
    const auto result = read_from_value<Inner>(parse_value(c.text).value());
    ASSERT_FALSE(result) << c.text;
    EXPECT_STREQ(kind_name(result.error().kind), kind_name(c.kind)) << c.text;
    EXPECT_NE(result.error().message.find(c.message), std::string::npos) << result.error().message;
    EXPECT_FALSE(result.error().position.has_value());
    // With no position to add, the printed form is the bare message.
    EXPECT_EQ(result.error().to_string(), result.error().message);
  }
  // The text path refuses one element too many as trailing characters instead.
  EXPECT_EQ(failure_of<Inner>(R"([1,"a",3])").kind, FailureKind::trailing_characters);
}

TEST(ParsedPath, ArrayFormMayEndBeforeAbsentKeys) {
  // The three elements fill version, id and name. The record may end there because the keys after
  // them can be absent, unlike Inner above, which refuses one element of two.
  const auto result = read_from_value<Sample>(
      parse_value(R"([1,"0189a3f2-7c4e-4b1a-9d2e-5f6a7b8c9d0e","n"])").value());
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_FALSE(result->note.has_value());
  EXPECT_TRUE(result->items.empty());
}

TEST(ToValue, GivesTheWrittenFormWithSortedKeys) {
  const Sample sample{1, Uuid{}, "n", std::nullopt, Inner{3, "x"}, {}, false};
  const Value value = to_value(sample);
  EXPECT_TRUE(value.find("note")->is_null());
  // An empty list is left out altogether, while the absent note above is written as null.
  EXPECT_EQ(value.find("items"), nullptr);
  EXPECT_EQ(write_value(value),
            R"({"flag":false,"id":"00000000-0000-0000-0000-000000000000","inner":{"n":3,"s":"x"},)"
            R"("name":"n","note":null,"version":1})");
}

// A request double with the operations the body setter needs.
struct FakeRequest {
  bool already_failed = false;
  // The transparent comparator lets contains() take a string_view without building a string.
  std::map<std::string, std::string, std::less<>> headers;
  std::string body;
  bool failed() const { return already_failed; }
  bool has_header(std::string_view name) const { return headers.contains(name); }
  void set_header(std::string_view name, std::string_view value) {
    headers.insert_or_assign(std::string(name), std::string(value));
  }
  void set_body(std::string bytes) { body = std::move(bytes); }
};

TEST(JsonBody, SetsCompactBodyAndContentTypeUnlessPresent) {
  FakeRequest plain;
  set_json_body(plain, Inner{1, "a"});
  EXPECT_EQ(plain.body, R"({"n":1,"s":"a"})");
  EXPECT_EQ(plain.headers.at("Content-Type"), "application/json");

  // A content type set beforehand is kept, yet the body is still written.
  FakeRequest typed;
  typed.set_header("Content-Type", "application/vnd.zembrik+json");
  set_json_body(typed, Inner{1, "a"});
  EXPECT_EQ(typed.headers.at("Content-Type"), "application/vnd.zembrik+json");
  EXPECT_EQ(typed.body, R"({"n":1,"s":"a"})");

  // A request that has already failed is left untouched, body and headers alike.
  FakeRequest failed;
  failed.already_failed = true;
  set_json_body(failed, Inner{1, "a"});
  EXPECT_TRUE(failed.body.empty());
  EXPECT_TRUE(failed.headers.empty());
}

}  // namespace
}  // namespace zb::wire::testing
