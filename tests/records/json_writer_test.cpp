// The compact writer: escapes, numbers and the byte order of generic objects.

#include <gtest/gtest.h>

#include "test_records.hpp"

namespace zb::wire::testing {
namespace {

TEST(JsonWriter, EscapesOnlyWhatJsonRequires) {
  // The backslash followed by a t and the real tab after it must not be confused: the first
  // becomes an escaped backslash and a plain t, the second the short tab escape. The zero byte is
  // added by count because it would end a literal.
  const std::string text = std::string("q\"b\\t\tc") + '\x01' + "/\xC3\xA9" + '\x1F' + "\b\f\n\r" +
                           std::string(1, '\0') + "\x7F";
  const std::string written = write(text);
  EXPECT_EQ(written, "\"q\\\"b\\\\t\\tc\\u0001/\xC3\xA9\\u001f\\b\\f\\n\\r\\u0000\x7F\"");
  EXPECT_EQ(read<std::string>(written).value(), text);
}

TEST(JsonWriter, NeverWritesWhitespace) {
  // The spaces in "a b" and " " are content and must not be counted below.
  const Sample sample{1, Uuid{}, "a b", "x", Inner{1, " "}, {Inner{2, "c"}}, true};
  const std::string written = write(sample);
  std::size_t outside_strings = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < written.size(); ++i) {
    // A quote after a backslash does not end a string. Looking back one character is enough
    // because the sample's strings hold no backslash of their own.
    if (written[i] == '"' && (i == 0 || written[i - 1] != '\\')) in_string = !in_string;
    if (!in_string && (written[i] == ' ' || written[i] == '\n')) ++outside_strings;
  }
  EXPECT_EQ(outside_strings, 0u) << written;
}

TEST(JsonWriter, GenericValuesWriteObjectsInByteOrderOfKeys) {
  const auto value = parse_value(
      "{\"b\":1,\"a\":{\"z\":null,\"\xC3\xA9\":true,\"A\":[1.5,-2,0.0]},\"\":\"e\",\"aa\":-0}");
  ASSERT_TRUE(value);
  // Bytes compare as unsigned: A (41) comes before z (7A), and C3 A9 after both. The -0 comes back
  // as -0.0, since an integer cannot keep the sign of zero.
  EXPECT_EQ(write_value(*value),
            "{\"\":\"e\",\"a\":{\"A\":[1.5,-2,0.0],\"z\":null,\"\xC3\xA9\":true},\"aa\":-0.0,\"b\":1}");
}

TEST(JsonWriter, FloatingPointStaysFloatingPointWhenReadBack) {
  // 1.0 and 1e3 are whole but written as fractions or with an exponent, the 23 digits do not fit
  // 64 bits, and 1e-400 is too small for a double yet reads, unlike 1e400.
  for (const char* text : {"1.0", "1e3", "-0", "12345678901234567890123", "1e-400", "0.1"}) {
    const auto value = parse_value(text).value();
    ASSERT_TRUE(value.is<double>()) << text;
    const auto again = parse_value(write_value(value)).value();
    EXPECT_TRUE(again.is<double>()) << text << " -> " << write_value(value);
    EXPECT_EQ(*again.get_if<double>(), *value.get_if<double>()) << text;
  }
}

}  // namespace
}  // namespace zb::wire::testing
