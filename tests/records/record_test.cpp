// Declared records: object form, array form, presence words, aliases and the writer.

#include <gtest/gtest.h>

#include "test_records.hpp"

namespace zb::wire::testing {
namespace {

// Has to be the same id as kIdText, because the writer tests compare the output for this value
// with that text.
const Uuid kId = Uuid::parse("0189a3f2-7c4e-4b1a-9d2e-5f6a7b8c9d0e").value();
// The lower-case form with hyphens, which is also how the writer prints an id.
constexpr const char* kIdText = "0189a3f2-7c4e-4b1a-9d2e-5f6a7b8c9d0e";

// Gives every key a value that differs from its absent or default state, so that a reader or
// writer that drops a key is noticed. That is why flag is true: false is what it reads as when
// left out.
Sample full_sample() {
  return Sample{7, kId, "name", "note", Inner{1, "a"}, {Inner{2, "b"}, Inner{3, "c"}}, true};
}

// Compares whole texts, so the order of keys, the lack of white space and each key left out are
// checked together.
TEST(RecordWriter, WritesKeysInDeclarationOrderWithEachAbsentRule) {
  EXPECT_EQ(write(full_sample()),
            std::string(R"({"version":7,"id":")") + kIdText +
                R"(","name":"name","note":"note","inner":{"n":1,"s":"a"},)"
                R"("items":[{"n":2,"s":"b"},{"n":3,"s":"c"}],"flag":true})");
  // No note: null. No inner: left out. Empty items: left out. flag: always written.
  EXPECT_EQ(write(Sample{7, kId, "name", std::nullopt, std::nullopt, {}, false}),
            std::string(R"({"version":7,"id":")") + kIdText +
                R"(","name":"name","note":null,"flag":false})");
}

TEST(RecordReader, ReadsWhatItWritesAndKeysInAnyOrder) {
  const Sample sample = full_sample();
  EXPECT_EQ(read<Sample>(write(sample)).value(), sample);
  // The keys run exactly backwards, and those of the nested objects do too, so order is shown not
  // to matter on either level.
  const std::string reversed =
      std::string(R"({"flag":true,"items":[{"s":"b","n":2},{"s":"c","n":3}],"inner":{"s":"a","n":1},)"
                  R"("note":"note","name":"name","id":")") + kIdText + R"(","version":7})";
  EXPECT_EQ(read<Sample>(reversed).value(), sample);
}

TEST(RecordReader, AbsentKeysTakeNoValueOrTheirDefault) {
  // Holds just the three keys that have neither an absent state nor a default: version, id and
  // name.
  const std::string minimal =
      std::string(R"({"version":7,"id":")") + kIdText + R"(","name":"name"})";
  const Sample read_back = read<Sample>(minimal).value();
  EXPECT_EQ(read_back, (Sample{7, kId, "name", std::nullopt, std::nullopt, {}, false}));
  // For note and inner, null means the same as leaving the key out. items is not set to null here
  // because a key with a default refuses it, as the table of refusals below shows.
  const std::string nulls = std::string(R"({"version":7,"id":")") + kIdText +
                            R"(","name":"name","note":null,"inner":null})";
  EXPECT_EQ(read<Sample>(nulls).value(), read_back);
}

TEST(RecordReader, UnknownKeysOfAnyShapeAreIgnored) {
  // Unknown keys stand before, between and after the known ones, with an object, a string and a
  // nested array as their values.
  const std::string text = std::string(R"({"extra":{"a":[1,{"b":null}]},"version":7,"id":")") +
                           kIdText + R"(","more":"x","name":"name","last":[[]]})";
  EXPECT_TRUE(read<Sample>(text).has_value());
}

// One text that Sample must refuse. Unlike the document table, the message has to match in full,
// so a change to the reader's wording has to be made here as well.
struct RefusedRecord {
  const char* name;
  std::string text;
  FailureKind kind;
  std::string message;  // the whole message, without position
};

void PrintTo(const RefusedRecord& c, std::ostream* os) { *os << c.name; }

class RefusedSample : public ::testing::TestWithParam<RefusedRecord> {};

TEST_P(RefusedSample, NamesTheProblem) {
  const auto& c = GetParam();
  const auto failure = failure_of<Sample>(c.text);
  // The kind names are C strings, so they have to be compared by their characters and not by
  // address.
  EXPECT_STREQ(kind_name(failure.kind), kind_name(c.kind)) << failure.to_string();
  EXPECT_EQ(failure.message, c.message);
}

// An object with two of the three required keys, left open on purpose. A row either closes it at
// once, which leaves name missing, or adds more keys first.
const std::string kHead = std::string(R"({"version":7,"id":")") + kIdText + "\"";

// Several rows fix which failure comes first. {"id":5} lacks version, yet the bad id is reported,
// since missing keys are looked for only after the object has ended. The repeated version is
// refused before its value is read: the lone brace behind it would otherwise give another failure.
// In array form, two elements are too few because name is the third required key, and eight are
// one more than the table has. A comma after the third element is refused even though the array
// could have ended there.
INSTANTIATE_TEST_SUITE_P(
    Samples, RefusedSample,
    ::testing::Values(
        RefusedRecord{"empty_object_names_first_required_key", "{}", FailureKind::missing_key,
                      "missing key `version`"},
        RefusedRecord{"missing_later_key", kHead + "}", FailureKind::missing_key,
                      "missing key `name`"},
        RefusedRecord{"bad_value_before_missing_key", R"({"id":5})", FailureKind::invalid_type,
                      "invalid type: integer `5`, expected a formatted UUID string"},
        RefusedRecord{"duplicate_key_before_its_value", kHead + R"(,"version":{)",
                      FailureKind::duplicate_key, "duplicate key `version`"},
        RefusedRecord{"string_instead_of_record", R"("x")", FailureKind::invalid_type,
                      "invalid type: string \"x\", expected struct Sample"},
        RefusedRecord{"null_instead_of_record", "null", FailureKind::invalid_type,
                      "invalid type: null, expected struct Sample"},
        RefusedRecord{"defaulted_key_refuses_null", kHead + R"(,"name":"n","items":null})",
                      FailureKind::invalid_type, "invalid type: null, expected an array"},
        RefusedRecord{"nested_failure_fails_whole_record",
                      kHead + R"(,"name":"n","items":[{"n":1,"s":"a"},{"n":1}]})",
                      FailureKind::missing_key, "missing key `s`"},
        RefusedRecord{"array_one_short_of_required", R"([7,")" + std::string(kIdText) + R"("])",
                      FailureKind::invalid_length,
                      "invalid length 2, expected struct Sample with 7 elements"},
        RefusedRecord{"empty_array", "[]", FailureKind::invalid_length,
                      "invalid length 0, expected struct Sample with 7 elements"},
        RefusedRecord{"array_one_too_many",
                      R"([7,")" + std::string(kIdText) + R"(","n",null,null,[],false,1])",
                      FailureKind::trailing_characters,
                      "trailing characters: more elements than struct Sample with 7 elements"},
        RefusedRecord{"array_trailing_comma", R"([7,")" + std::string(kIdText) + R"(","n",])",
                      FailureKind::syntax, "trailing comma before `]`"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RecordArrayForm, ReadsTheSameAsTheObjectForm) {
  const Sample sample = full_sample();
  // Elements follow the order of declaration. Forms may be mixed at each level: inner is an array,
  // the first item an object and the second an array again.
  const std::string array = std::string(R"([7,")") + kIdText +
                            R"(","name","note",[1,"a"],[{"n":2,"s":"b"},[3,"c"]],true])";
  EXPECT_EQ(read<Sample>(array).value(), sample);
}

TEST(RecordArrayForm, MayEndBeforeKeysThatCanBeAbsent) {
  const Sample expected{7, kId, "n", std::nullopt, std::nullopt, {}, false};
  // Each tail adds one more element: null for note, null for inner, [] for items and false for
  // flag. All five lengths, from three elements to seven, must give the same record.
  for (const char* tail : {"", R"(,null)", R"(,null,null)", R"(,null,null,[])", R"(,null,null,[],false)"}) {
    const std::string array = std::string(R"([7,")") + kIdText + R"(","n")" + tail + "]";
    const auto result = read<Sample>(array);
    // Stops before the result is dereferenced and shows the array that failed.
    ASSERT_TRUE(result) << array << ": " << result.error().to_string();
    EXPECT_EQ(*result, expected) << array;
  }
}

TEST(RecordArrayForm, AnElementMarkedRequiredInArrayCannotBeLeftOut) {
  // A null element counts as present and reads as no value, so [null] is accepted where [] is
  // refused.
  EXPECT_EQ(read<Single>("[null]").value(), Single{});
  const auto failure = failure_of<Single>("[]");
  EXPECT_EQ(failure.kind, FailureKind::invalid_length);
  // The message uses the name given in the record's table, Response, and not the C++ type's name.
  // With a single key it says element, not elements.
  EXPECT_EQ(failure.message, "invalid length 0, expected struct Response with 1 element");
  EXPECT_EQ(failure_of<Single>("5").message, "invalid type: integer `5`, expected struct Response");
  // Its object form still treats the key as optional.
  EXPECT_EQ(read<Single>("{}").value(), Single{});
}

TEST(RecordAliases, ReadUnderEitherNameButNotBoth) {
  // The number of milliseconds is the instant 2023-11-14T22:13:20Z, so the text form under
  // created_at below must give the same value. The state incomplete is likewise read from two
  // words, and the last check shows which one is written.
  const Aliased expected{DeviceState::incomplete, {1700000000000}, std::nullopt};
  EXPECT_EQ(read<Aliased>(R"({"state":"incomplete","added_at_ms":1700000000000})").value(), expected);
  EXPECT_EQ(read<Aliased>(R"({"state":"pending_key_setup","created_at":"2023-11-14T22:13:20Z"})").value(),
            expected);
  // Both names fill the same place in the record, so the second one counts as a repeat. The
  // message names the main key.
  const auto both = failure_of<Aliased>(
      R"({"state":"active","created_at":1,"added_at_ms":2})");
  EXPECT_EQ(both.kind, FailureKind::duplicate_key);
  EXPECT_EQ(both.message, "duplicate key `added_at_ms`");
  // A missing key is also reported under its main name, never under the alias.
  EXPECT_EQ(failure_of<Aliased>(R"({"state":"active"})").message, "missing key `added_at_ms`");
  // Aliases are never written; the main key is.
  EXPECT_EQ(write(expected), R"({"state":"incomplete","added_at_ms":1700000000000,"seen_at_ms":null})");
}

TEST(RecordReader, KeysMatchAfterTheirEscapesAreDecoded) {
  // The escapes stand for n and s, so comparing the raw text of a key with the table would miss
  // both.
  EXPECT_EQ(read<Inner>(R"({"\u006e":4,"\u0073":"x"})").value(), (Inner{4, "x"}));
  // Matching is exact and case-sensitive: "N" is an unknown key.
  EXPECT_EQ(failure_of<Inner>(R"({"N":4,"s":"x"})").message, "missing key `n`");
}

// The look before a read says no only to texts that no record reads from, and yes to the two
// forms after any of JSON's white space.
TEST(RecordPrefilter, RefusesOnlyTextsThatNoRecordReads) {
  // One text and the answer expected of the quick look. True promises nothing about the read that
  // follows: a lone opening brace passes the look and then fails.
  struct Case {
    std::string text;
    bool may_hold;
  };
  // In these rows the first byte after white space decides: an opening brace or bracket means yes,
  // and anything else, or no byte at all, means no. A brace inside a string does not count.
  const std::vector<Case> cases = {
      {R"({"n":1,"s":"a"})", true},
      {R"([1,"a"])", true},
      {" \t\r\n{\"n\":1,\"s\":\"a\"}", true},
      {"\n[1,\"a\"]", true},
      {"{", true},  // reads and fails, as it would without the look
      {"", false},
      {" \n\t", false},
      {"Сообщение 12", false},
      {"\"{}\"", false},
      {"5", false},
      {"null", false},
      {"\f{\"n\":1,\"s\":\"a\"}", false},        // form feed is no JSON white space
      {"\xEF\xBB\xBF{\"n\":1,\"s\":\"a\"}", false},  // neither is a byte-order mark
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(may_hold_record(c.text), c.may_hold);
    // The overload for bytes must give the same answer as the one for text.
    const std::vector<std::uint8_t> bytes(c.text.begin(), c.text.end());
    EXPECT_EQ(may_hold_record(std::span<const std::uint8_t>(bytes)), c.may_hold);
    // Checked in one direction only. A wrong no would lose a record that can be read, while a
    // wrong yes costs just a read that fails.
    if (!c.may_hold) {
      EXPECT_FALSE(read<Inner>(c.text)) << "a record read from it after all";
    }
  }
}

}  // namespace
}  // namespace zb::wire::testing
