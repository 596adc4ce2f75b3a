// Reading and writing of the value kinds: integers, booleans, texts, byte arrays, UUIDs.

#include <gtest/gtest.h>

#include "test_records.hpp"

namespace zb::wire::testing {
namespace {

// Runs the reader and writer over tables of JSON documents, one table for each group of value
// kinds. Every row goes to check, whose type argument is the record that holds the kinds under
// test. A row with written text must read and come back as exactly that text; a row with nullptr
// there must fail with the given kind and a message containing the given part. Rows hold bare
// pointers, so strings built at run time must outlive their table.
struct KindCase {
  const char* document;   // one Numbers, Sample or Single document
  const char* written;    // the record written back when it reads, else nullptr
  FailureKind kind;       // the failure when it does not
  const char* message_part;
};

// The fatal assertions guard the access to the value or the error that follows. They leave only
// this function, so the caller's loop goes on to the next row.
template <class T>
void check(const KindCase& c) {
  const auto result = read<T>(c.document);
  if (c.written != nullptr) {
    ASSERT_TRUE(result) << c.document << ": " << result.error().to_string();
    EXPECT_EQ(write(*result), c.written) << c.document;
  } else {
    ASSERT_FALSE(result) << c.document;
    // Comparing names and not enumerators makes a mismatch print readable words.
    EXPECT_STREQ(kind_name(result.error().kind), kind_name(c.kind))
        << c.document << ": " << result.error().to_string();
    EXPECT_NE(result.error().message.find(c.message_part), std::string::npos)
        << c.document << ": " << result.error().message;
  }
}

constexpr auto ok = FailureKind::syntax;  // unused for accepted rows

// Every member of Numbers defaults to zero and is written back, so a row names only the keys it
// tests. An integer out of range gives invalid_value. Any other form gives invalid_type, even
// `1.0` and `1e2`, whose values are whole, and `-0`.
TEST(IntegerKinds, AcceptRangesAndRefuseOtherForms) {
  // For i64 the two overflows differ: 9223372036854775808 still fits an unsigned 64-bit integer
  // and is merely out of range, while -9223372036854775809 fits no 64-bit integer and counts as
  // floating point.
  const KindCase cases[] = {
      {R"({"u8":255})", R"({"u8":255,"u16":0,"u32":0,"u64":0,"i64":0})", ok, ""},
      {R"({"u8":256})", nullptr, FailureKind::invalid_value, "integer `256`, expected uint8"},
      {R"({"u8":-1})", nullptr, FailureKind::invalid_value, "integer `-1`, expected uint8"},
      {R"({"u8":1.0})", nullptr, FailureKind::invalid_type, "`1.0`, expected uint8"},
      {R"({"u8":1e2})", nullptr, FailureKind::invalid_type, "`1e2`, expected uint8"},
      {R"({"u8":-0})", nullptr, FailureKind::invalid_type, "`-0`, expected uint8"},
      {R"({"u8":"5"})", nullptr, FailureKind::invalid_type, "string \"5\", expected uint8"},
      {R"({"u8":true})", nullptr, FailureKind::invalid_type, "boolean `true`, expected uint8"},
      {R"({"u8":null})", nullptr, FailureKind::invalid_type, "null, expected uint8"},
      {R"({"u8":[1]})", nullptr, FailureKind::invalid_type, "array, expected uint8"},
      {R"({"u16":65535,"u32":4294967295})",
       R"({"u8":0,"u16":65535,"u32":4294967295,"u64":0,"i64":0})", ok, ""},
      {R"({"u16":65536})", nullptr, FailureKind::invalid_value, "expected uint16"},
      {R"({"u32":4294967296})", nullptr, FailureKind::invalid_value, "expected uint32"},
      {R"({"u64":18446744073709551615})",
       R"({"u8":0,"u16":0,"u32":0,"u64":18446744073709551615,"i64":0})", ok, ""},
      // Beyond 64 bits the number is floating point.
      {R"({"u64":18446744073709551616})", nullptr, FailureKind::invalid_type, "expected uint64"},
      {R"({"i64":-9223372036854775808})",
       R"({"u8":0,"u16":0,"u32":0,"u64":0,"i64":-9223372036854775808})", ok, ""},
      {R"({"i64":9223372036854775807})",
       R"({"u8":0,"u16":0,"u32":0,"u64":0,"i64":9223372036854775807})", ok, ""},
      {R"({"i64":9223372036854775808})", nullptr, FailureKind::invalid_value, "expected int64"},
      {R"({"i64":-9223372036854775809})", nullptr, FailureKind::invalid_type, "expected int64"},
      {R"({"i64":-0})", nullptr, FailureKind::invalid_type, "`-0`, expected int64"},
      {R"({"i64":-5})", R"({"u8":0,"u16":0,"u32":0,"u64":0,"i64":-5})", ok, ""},
  };
  for (const auto& c : cases) check<Numbers>(c);
}

// A bare member without comma or braces; whoever joins it supplies both.
constexpr const char* kIdMember = R"("id":"0189a3f2-7c4e-4b1a-9d2e-5f6a7b8c9d0e")";

// Puts extra members after the three required ones, and adds the joining comma only when there are
// some.
std::string sample_with(std::string_view members) {
  return std::string(R"({"version":1,)") + kIdMember + R"(,"name":"n")" +
         (members.empty() ? "" : ",") + std::string(members) + "}";
}

TEST(TextBoolAndUuidKinds, AcceptTheirFormAndRefuseOthers) {
  // Ends in a comma, ready for the flag. An absent note is written as null, whereas inner and
  // items are left out, which is why neither appears in the written texts.
  const std::string written_base =
      std::string(R"({"version":1,)") + kIdMember + R"(,"name":"n","note":null,)";
  const std::string a = sample_with(R"("flag":true)");
  // The raw string passes the escape to the reader undecoded; it comes back as a plain `A`.
  const std::string b = sample_with(R"("note":"x\u0041")");
  // Braces and capitals are accepted in a UUID, but it is written back in lower case without
  // braces.
  const std::string upper = std::string(R"({"version":1,"id":"{0189A3F2-7C4E-4B1A-9D2E-5F6A7B8C9D0E}","name":"n"})");
  const std::string w_a = written_base + R"("flag":true})";
  const std::string w_b =
      std::string(R"({"version":1,)") + kIdMember + R"(,"name":"n","note":"xA","flag":false})";
  const std::string w_upper = written_base + R"("flag":false})";
  const std::string bad_flag = sample_with(R"("flag":1)");
  const std::string bad_name = R"({"version":1,)" + std::string(kIdMember) + R"(,"name":true})";
  const std::string uuid_number = R"({"version":1,"id":5,"name":"n"})";
  // The last group has eleven digits where twelve are needed.
  const std::string uuid_short = R"({"version":1,"id":"0189a3f2-7c4e-4b1a-9d2e-5f6a7b8c9d0","name":"n"})";
  // The first dash sits one place late. The total length is still 36, so the separator check must
  // catch it, not the length check.
  const std::string uuid_dash = R"({"version":1,"id":"0189a3f27-c4e-4b1a-9d2e-5f6a7b8c9d0e","name":"n"})";
  const std::string note_array = sample_with(R"("note":["x"])");
  // The pointers stay valid because the strings above live until the test ends; a temporary built
  // inside a row would be gone before the loop reads it.
  const KindCase cases[] = {
      {a.c_str(), w_a.c_str(), ok, ""},
      {b.c_str(), w_b.c_str(), ok, ""},
      {upper.c_str(), w_upper.c_str(), ok, ""},
      {bad_flag.c_str(), nullptr, FailureKind::invalid_type, "integer `1`, expected a boolean"},
      {bad_name.c_str(), nullptr, FailureKind::invalid_type, "boolean `true`, expected a string"},
      {uuid_number.c_str(), nullptr, FailureKind::invalid_type,
       "integer `5`, expected a formatted UUID string"},
      {uuid_short.c_str(), nullptr, FailureKind::uuid, "invalid length"},
      {uuid_dash.c_str(), nullptr, FailureKind::uuid, "group separator"},
      {note_array.c_str(), nullptr, FailureKind::invalid_type, "array, expected a string"},
  };
  for (const auto& c : cases) check<Sample>(c);
}

TEST(ByteArrayKind, ReadsNumbersOnly) {
  // Null is accepted because the member is optional, and it is written back as null. Spaces
  // between numbers are dropped on writing. Text is refused by its type and is not decoded into
  // bytes.
  const KindCase cases[] = {
      {R"({"data":[]})", R"({"data":[]})", ok, ""},
      {R"({"data":[0, 17 ,255]})", R"({"data":[0,17,255]})", ok, ""},
      {R"({"data":null})", R"({"data":null})", ok, ""},
      {R"({"data":[256]})", nullptr, FailureKind::invalid_value, "expected uint8"},
      {R"({"data":[1,]})", nullptr, FailureKind::syntax, "trailing comma"},
      {R"({"data":"AAE"})", nullptr, FailureKind::invalid_type, "string \"AAE\", expected a byte array"},
      {R"({"data":{"0":1}})", nullptr, FailureKind::invalid_type, "object, expected a byte array"},
  };
  for (const auto& c : cases) check<Single>(c);
}

}  // namespace
}  // namespace zb::wire::testing
