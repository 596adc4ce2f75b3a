// Document-level rules of the reader: whitespace, trailing characters, strings, numbers,
// nesting, skipping of unknown values and failure positions.

#include <gtest/gtest.h>

#include "test_records.hpp"

namespace zb::wire::testing {
namespace {

// One text that must be refused, with the failure kind it must give and a fragment of the message.
// The fragment is looked up as a substring, so the wording around it may change without touching
// the table.
struct DocumentCase {
  // Becomes the last part of the test's name, so it has to be unique in the table and made of
  // letters, digits and underscores.
  const char* name;
  // The rows build this from a plain literal, which ends at the first zero byte. A row with an
  // embedded zero would need a string with an explicit length.
  std::string text;
  FailureKind kind;
  const char* message_part;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DocumentCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const DocumentCase& c, std::ostream* os) { *os << c.name; }

class RefusedDocument : public ::testing::TestWithParam<DocumentCase> {};

// Reads each text as the generic Value, so the failure comes from the rules of the document and
// not from the keys or types a record asks for.
TEST_P(RefusedDocument, FailsWithItsKind) {
  const auto& c = GetParam();
  const auto failure = failure_of<Value>(c.text);
  // The names are compared instead of the enumerators so that a mismatch prints words. Wrapping
  // one side in a string makes this a comparison of contents, not of pointers.
  EXPECT_EQ(kind_name(failure.kind), std::string(kind_name(c.kind))) << failure.to_string();
  EXPECT_NE(failure.message.find(c.message_part), std::string::npos) << failure.message;
  // Even the empty text, where nothing was read, must report where the reader stopped.
  EXPECT_TRUE(failure.position.has_value());
}

// A text that stops while more bytes could still complete it gives end_of_input: "-", "1." and
// "nul". A wrong byte at the same place gives syntax: in "[1.]" the bracket stands where a digit
// is needed. The UTF-8 rows each break another rule: C3 28 has no continuation byte after its
// lead, C0 AF is a two-byte form of the one-byte slash, ED A0 80 encodes the surrogate U+D800, and
// E2 82 lacks its third byte.
INSTANTIATE_TEST_SUITE_P(
    Documents, RefusedDocument,
    ::testing::Values(
        DocumentCase{"empty", "", FailureKind::end_of_input, "end of input"},
        DocumentCase{"only_whitespace", " \n\t\r", FailureKind::end_of_input, "end of input"},
        DocumentCase{"byte_order_mark", "\xEF\xBB\xBF{}", FailureKind::syntax, "0xef"},
        DocumentCase{"form_feed_is_no_whitespace", "\f1", FailureKind::syntax, "0x0c"},
        DocumentCase{"trailing_value", "{} {}", FailureKind::trailing_characters, "trailing"},
        DocumentCase{"trailing_letter", "1 x", FailureKind::trailing_characters, "trailing"},
        DocumentCase{"unterminated_array", "[1,2", FailureKind::end_of_input, "end of input"},
        DocumentCase{"trailing_comma_array", "[1,]", FailureKind::syntax, "trailing comma"},
        DocumentCase{"trailing_comma_object", "{\"a\":1,}", FailureKind::syntax, "trailing comma"},
        DocumentCase{"missing_colon", "{\"a\" 1}", FailureKind::syntax, "`:`"},
        DocumentCase{"missing_comma", "[1 2]", FailureKind::syntax, "`,` or `]`"},
        DocumentCase{"unquoted_key", "{a:1}", FailureKind::syntax, "string key"},
        DocumentCase{"single_quotes", "'a'", FailureKind::syntax, "expected a value"},
        DocumentCase{"leading_zero", "01", FailureKind::syntax, "leading zero"},
        DocumentCase{"minus_alone", "-", FailureKind::end_of_input, "end of input"},
        DocumentCase{"no_fraction_digit", "1.", FailureKind::end_of_input, "end of input"},
        DocumentCase{"no_fraction_digit_before_bracket", "[1.]", FailureKind::syntax,
                     "decimal point"},
        DocumentCase{"no_exponent_digit", "[1e]", FailureKind::syntax, "exponent"},
        DocumentCase{"plus_sign", "+1", FailureKind::syntax, "expected a value"},
        DocumentCase{"exponent_too_large", "1e400", FailureKind::syntax, "out of range"},
        DocumentCase{"negative_exponent_too_large", "-12.5e999", FailureKind::syntax,
                     "out of range"},
        DocumentCase{"unterminated_string", "\"abc", FailureKind::end_of_input, "unterminated"},
        DocumentCase{"raw_control_character", "\"a\x01\"", FailureKind::syntax, "control"},
        DocumentCase{"raw_line_break", "\"a\nb\"", FailureKind::syntax, "control"},
        DocumentCase{"unknown_escape", "\"\\x\"", FailureKind::syntax, "invalid escape"},
        DocumentCase{"short_unicode_escape", "\"\\u12g4\"", FailureKind::syntax, "\\u escape"},
        DocumentCase{"lone_trailing_surrogate", "\"\\ude00\"", FailureKind::syntax, "surrogate"},
        DocumentCase{"lone_leading_surrogate", "\"\\ud83d\"", FailureKind::syntax, "surrogate"},
        DocumentCase{"leading_surrogate_then_text", "\"\\ud83dx\"", FailureKind::syntax,
                     "surrogate"},
        DocumentCase{"leading_surrogate_then_other_escape", "\"\\ud83d\\u0041\"",
                     FailureKind::syntax, "surrogate"},
        DocumentCase{"invalid_utf8", "\"\xC3\x28\"", FailureKind::syntax, "UTF-8"},
        DocumentCase{"overlong_utf8", "\"\xC0\xAF\"", FailureKind::syntax, "UTF-8"},
        DocumentCase{"encoded_surrogate_utf8", "\"\xED\xA0\x80\"", FailureKind::syntax, "UTF-8"},
        DocumentCase{"truncated_utf8", "\"\xE2\x82\"", FailureKind::syntax, "UTF-8"},
        DocumentCase{"bad_literal", "nul", FailureKind::end_of_input, "end of input"},
        DocumentCase{"misspelt_literal", "trve", FailureKind::syntax, "literal `true`"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Document, WhitespaceAroundTheValueIsAccepted) {
  // White space stands before and after the value and on both sides of the comma. Whole numbers
  // without a sign are expected as unsigned 64-bit values, so the comparison checks the kind of
  // number too.
  EXPECT_EQ(read<Value>(" \t\r\n[ 1 ,\n2 ] \n\r\t ").value(),
            Value(Value::Array{Value(std::uint64_t{1}), Value(std::uint64_t{2})}));
}

TEST(Document, StringsDecodeEscapesAndSurrogatePairs) {
  // The raw literal hands the backslashes to the reader undecoded. The pair d83d de00 is 0x10000 +
  // (0x3d << 10) + 0x200 = 0x1f600, which is F0 9F 98 80 in UTF-8; two separately encoded halves
  // would not match.
  EXPECT_EQ(read<std::string>(R"("\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")").value(),
            "\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
  // Characters of three and four bytes that arrive unescaped come through byte for byte.
  EXPECT_EQ(read<std::string>("\"\xF0\x9F\x98\x80 \xE2\x82\xAC\"").value(),
            "\xF0\x9F\x98\x80 \xE2\x82\xAC");
  // The expected string needs an explicit length, since a literal holding only a zero byte would
  // convert to an empty string.
  EXPECT_EQ(read<std::string>(R"("\u0000")").value(), std::string(1, '\0'));
}

TEST(Document, PositionNamesLineAndColumnWhereTheReaderStopped) {
  const auto failure = failure_of<Sample>("{\n  \"version\": 1,\n  \"id\" 5\n}");
  // Stops the test here if there is no position, because the next lines dereference it.
  ASSERT_TRUE(failure.position);
  EXPECT_EQ(failure.position->line, 3u);
  EXPECT_EQ(failure.position->column, 8u);
  EXPECT_EQ(failure.to_string(), failure.message + " at line 3 column 8");
}

// Puts inner between depth opening and depth closing brackets: depth 2 with "1" gives [[1]], and
// an empty inner leaves [] in the middle. The depth must not be negative, as the cast would turn
// it into a huge length.
std::string nested_arrays(int depth, std::string_view inner = "") {
  return std::string(static_cast<std::size_t>(depth), '[') + std::string(inner) +
         std::string(static_cast<std::size_t>(depth), ']');
}

// Checks both sides of the limit, first with bare arrays and then inside a record, so that a
// change of one level in either direction fails.
TEST(Document, NestingOf127LevelsReadsAnd128IsRefused) {
  EXPECT_TRUE(parse_value(nested_arrays(127)).has_value());
  const auto refused = parse_value(nested_arrays(128));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, FailureKind::nesting);

  // A record's own object is the first level: 126 arrays inside a record key are 127 levels.
  using Deep = std::vector<Value>;
  // The outermost array under deep is the vector itself and the others lie inside its one element.
  // Both kinds count towards the same limit.
  struct Holder {
    Deep deep;
    static constexpr auto wire() { return record<Holder>("Holder", required("deep", &Holder::deep)); }
  };
  EXPECT_TRUE(read<Holder>("{\"deep\":" + nested_arrays(126) + "}").has_value());
  // One level for the record's object and 127 for the arrays make 128, the first depth that is
  // refused.
  const auto too_deep = read<Holder>("{\"deep\":" + nested_arrays(127) + "}");
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().kind, FailureKind::nesting);
}

TEST(Document, UnknownValuesOfAnyDepthAreSkippedWithoutTheNestingLimit) {
  // At 100000 levels, far above the limit of 127, a skip that called itself once per level would
  // risk running out of stack.
  const std::string deep_array = nested_arrays(100000, "1");
  std::string deep_object;
  for (int i = 0; i < 100000; ++i) deep_object += "{\"k\":";
  // The innermost value. Without it the last key would have none and the text would be malformed.
  deep_object += "[]";
  for (int i = 0; i < 100000; ++i) deep_object += "}";
  for (const auto& unknown : {deep_array, deep_object}) {
    // The known keys come after the unknown one, so they read correctly only if the skip ends
    // exactly behind the deep value.
    const auto inner = read<Inner>("{\"x\":" + unknown + ",\"n\":3,\"s\":\"t\"}");
    ASSERT_TRUE(inner) << inner.error().to_string();
    EXPECT_EQ(*inner, (Inner{3, "t"}));
  }
  // A skipped value must still be well-formed.
  for (const char* bad : {"[[1,]]", "{\"a\":{\"b\" 1}}", "[1 2]", "[{]", "[\"\\q\"]", "[[[", "{\"a\":}"}) {
    // The keys n and s are well-formed and present, so the refusal has to come from the value
    // under the unknown key x.
    const auto refused = read<Inner>(std::string("{\"x\":") + bad + ",\"n\":3,\"s\":\"t\"}");
    EXPECT_FALSE(refused) << bad;
  }
}

TEST(Document, BytesAndTextInputsBehaveTheSame) {
  const std::string text = R"({"n":1,"s":"a"})";
  const std::vector<std::uint8_t> bytes(text.begin(), text.end());
  EXPECT_EQ(read<Inner>(std::span<const std::uint8_t>(bytes)).value(), read<Inner>(text).value());
}

}  // namespace
}  // namespace zb::wire::testing
