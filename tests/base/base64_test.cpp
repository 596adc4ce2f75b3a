/*
 * Holds a strict Base64 codec to fixed texts, then holds a second codec, for public bytes, to the
 * strict one. The strict decoder must accept only what its encoder would write, so accepted texts
 * are encoded again and compared. The tests of the public codec take their expected results from
 * the strict one, so they prove agreement and lean on the earlier tests for correctness. Tables
 * cover the edge cases of each form, and a last test damages encoded random data one character at
 * a time.
 */
#include "zb/base/base64.hpp"

#include <gtest/gtest.h>

#include <sodium.h>

#include <algorithm>

#include "zb/base/random.hpp"

namespace zb {
namespace {

// Takes ints so that cases can be written without casts. Values should be 0 to 255, as the cast
// keeps only the low eight bits.
Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

TEST(Base64, EncodesEachFormAsRfc4648Says) {
  // The first three bytes split into the six-bit values 62, 63, 62, 63, the only two on which the
  // alphabets differ: "-_-_" or "+/+/". The single byte left over gives "AQ" and, in the padded
  // form, two "=".
  const Bytes data = bytes({0xFB, 0xFF, 0xBF, 0x01});
  EXPECT_EQ(base64_encode(data, Base64::url_unpadded), "-_-_AQ");
  EXPECT_EQ(base64_encode(data, Base64::std_unpadded), "+/+/AQ");
  EXPECT_EQ(base64_encode(data, Base64::std_padded), "+/+/AQ==");
  EXPECT_EQ(base64_encode(Bytes{}, Base64::std_padded), "");
}

struct Base64DecodeCase {
  const char* text;
  Base64 form;
  bool accepted;
};

// Has no state of its own; it ties the parameter type to the suite.
class Base64Decode : public testing::TestWithParam<Base64DecodeCase> {};

TEST_P(Base64Decode, AcceptsOnlyTheStrictForm) {
  const auto& c = GetParam();
  const auto decoded = base64_decode(c.text, c.form);
  EXPECT_EQ(decoded.has_value(), c.accepted) << c.text;
  if (c.accepted) {
    // Encoding must give back the same text, so no second spelling of the same bytes gets through.
    EXPECT_EQ(base64_encode(*decoded, c.form), c.text);
  }
}

// After a lone last byte, the final character carries four unused bits that must be zero: "Q" is
// 010000 and passes, "R" is 010001 and does not. Five characters are impossible because the fifth
// brings six bits, less than a byte.
INSTANTIATE_TEST_SUITE_P(
    Forms, Base64Decode,
    testing::Values(Base64DecodeCase{"-_-_AQ", Base64::url_unpadded, true},
                    Base64DecodeCase{"-_-_AQ==", Base64::url_unpadded, false},  // padding
                    Base64DecodeCase{"+/+/AQ", Base64::url_unpadded, false},    // other alphabet
                    Base64DecodeCase{"-_-_AR", Base64::url_unpadded, false},    // trailing bits
                    Base64DecodeCase{"-_-_A", Base64::url_unpadded, false},     // impossible length
                    Base64DecodeCase{"+/+/AQ", Base64::std_unpadded, true},
                    Base64DecodeCase{"+/+/AQ=", Base64::std_unpadded, false},
                    Base64DecodeCase{"-_-_AQ", Base64::std_unpadded, false},
                    Base64DecodeCase{"+/+/AQ==", Base64::std_padded, true},
                    Base64DecodeCase{"+/+/AQ", Base64::std_padded, false},   // padding missing
                    Base64DecodeCase{"+/+/AQ=", Base64::std_padded, false},  // padding short
                    Base64DecodeCase{"+/+/AR==", Base64::std_padded, false},
                    Base64DecodeCase{"+/+/ AQ==", Base64::std_padded, false},
                    Base64DecodeCase{"\xC0Q==", Base64::std_padded, false},  // not ASCII
                    Base64DecodeCase{"-_-\xFF", Base64::url_unpadded, false},
                    Base64DecodeCase{"", Base64::std_padded, true}));

TEST(Base64, PaddingOptionalReadsBothFormsButKeepsTheOtherRules) {
  // 32 bytes are 256 bits, which need 43 characters of six bits, and one "=" brings the text to
  // 44.
  const Bytes key(32, 0xAB);
  const std::string unpadded = base64_encode(key, Base64::std_unpadded);
  const std::string padded = base64_encode(key, Base64::std_padded);
  ASSERT_EQ(unpadded.size(), 43u);
  ASSERT_EQ(padded.size(), 44u);
  EXPECT_EQ(base64_decode_padding_optional(unpadded).value(), key);
  EXPECT_EQ(base64_decode_padding_optional(padded).value(), key);
  EXPECT_FALSE(base64_decode_padding_optional(padded + "=").has_value());
  // 42 characters and one "=" make 43, the right length for the unpadded form, so a check of the
  // length alone would let this through.
  EXPECT_FALSE(base64_decode_padding_optional(unpadded.substr(0, 42) + "=").has_value());
  std::string bad_bits = unpadded;
  // The key ends in two bytes 0xAB, whose last four bits give 101100, the letter "s". The letter
  // "t" is 101101, so only an unused bit differs.
  bad_bits.back() = 't';  // sets bits beyond the last byte
  EXPECT_FALSE(base64_decode_padding_optional(bad_bits).has_value());
}

TEST(Base64, RoundTripsEveryLengthUpToThreeBlocks) {
  // Lengths 0 to 11 meet each remainder of a division by three, the group size, including the
  // empty input.
  for (std::size_t n = 0; n < 12; ++n) {
    Bytes data(n);
    // The cast wraps values above 255: index 7 gives 270, stored as 14.
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 37 + 11);
    for (auto form : {Base64::url_unpadded, Base64::std_unpadded, Base64::std_padded}) {
      EXPECT_EQ(base64_decode(base64_encode(data, form), form).value(), data) << n;
    }
  }
}

// The fast codec for public bytes must accept and give exactly what the strict one does, in
// each form.
struct PublicBase64Case {
  const char* text;
  Base64 form;
};

class PublicBase64 : public testing::TestWithParam<PublicBase64Case> {};

TEST_P(PublicBase64, DecodesExactlyWhatTheStrictCodecDecodes) {
  const std::string text = GetParam().text;
  const auto strict = base64_decode(text, GetParam().form);
  const auto fast = base64_decode_public(text, GetParam().form);
  // Has to be an ASSERT, because the comparison below dereferences `fast` on the strength of
  // `strict` alone.
  ASSERT_EQ(fast.has_value(), strict.has_value()) << text;
  if (strict) {
    EXPECT_EQ(*fast, *strict) << text;
  } else {
    // The two codecs must also refuse with the same message, so that a caller can change from one
    // to the other unnoticed.
    EXPECT_EQ(fast.error().to_string(), strict.error().to_string());
  }
}

constexpr Base64 kPadded = Base64::std_padded;
constexpr Base64 kUnpadded = Base64::std_unpadded;
constexpr Base64 kUrl = Base64::url_unpadded;

// The rows carry no verdict because the strict decoder supplies it. Near twins differ in one rule:
// "QUI" leaves its two unused bits zero, while "QUJ" sets one.
INSTANTIATE_TEST_SUITE_P(
    Texts, PublicBase64,
    testing::Values(
        PublicBase64Case{"", kPadded}, PublicBase64Case{"+/+/AQ==", kPadded},
        PublicBase64Case{"QUFB", kPadded}, PublicBase64Case{"QUI=", kPadded},
        PublicBase64Case{"QQ==", kPadded},
        PublicBase64Case{"QQ==QUFB", kPadded},  // padding inside the text
        PublicBase64Case{"+/+/AR==", kPadded},  // unused bits set
        PublicBase64Case{"QUI", kPadded}, PublicBase64Case{"QQ=", kPadded},
        PublicBase64Case{"Q===", kPadded}, PublicBase64Case{"====", kPadded},
        PublicBase64Case{"=QUF", kPadded}, PublicBase64Case{" QUFB", kPadded},
        PublicBase64Case{"QUFB    ", kPadded}, PublicBase64Case{"QU B", kPadded},
        PublicBase64Case{"QUFB\n", kPadded}, PublicBase64Case{"QUF*", kPadded},
        PublicBase64Case{"-_-_AQ==", kPadded}, PublicBase64Case{"QQ=A", kPadded},
        PublicBase64Case{"    QUFB", kPadded},  // white space cut off at the start
        PublicBase64Case{"QUFB----", kPadded},  // end-of-text marks cut off at the end
        PublicBase64Case{"QU=BQUFB", kPadded},  // "=" inside a text without padding
        PublicBase64Case{"QUFBQR==", kPadded},  // unused bits set behind whole groups
        PublicBase64Case{"", kUrl}, PublicBase64Case{"-_-_AQ", kUrl},
        PublicBase64Case{"-_-_AQ==", kUrl},  // padding
        PublicBase64Case{"+/+/AQ", kUrl},    // the other alphabet
        PublicBase64Case{"-_-_AR", kUrl},    // unused bits set
        PublicBase64Case{"-_-_A", kUrl},     // impossible length
        PublicBase64Case{"QUFB", kUrl}, PublicBase64Case{"QUI", kUrl},
        PublicBase64Case{"QUJ", kUrl}, PublicBase64Case{"QUFB ", kUrl},
        PublicBase64Case{"QU\nB", kUrl}, PublicBase64Case{"-_-\xFF", kUrl},
        PublicBase64Case{"QUFB----", kUrl}, PublicBase64Case{"", kUnpadded},
        PublicBase64Case{"+/+/AQ", kUnpadded},
        PublicBase64Case{"+/+/AQ=", kUnpadded},  // padding
        PublicBase64Case{"-_-_AQ", kUnpadded},   // the other alphabet
        PublicBase64Case{"+/+/AR", kUnpadded}, PublicBase64Case{"Q", kUnpadded},
        PublicBase64Case{"QQ", kUnpadded}, PublicBase64Case{"QR", kUnpadded},
        PublicBase64Case{"\xC0QQ", kUnpadded}));

TEST(PublicBase64, AgreesWithTheStrictCodecOnRandomBytesAndTheirSpoiltTexts) {
  SeededRandom random(11);
  for (const Base64 form : {kPadded, kUnpadded, kUrl}) {
    // 1, 2 and 3 cover the possible last groups. 3072 bytes encode to exactly 4096 characters, and
    // its neighbours fall just short of that and just past it.
    for (const std::size_t size : {1, 2, 3, 1000, 3071, 3072, 3073, 100'000}) {
      Bytes data(size);
      random.fill(data);
      const std::string text = base64_encode_public(data, form);
      ASSERT_EQ(text, base64_encode(data, form)) << size;
      ASSERT_EQ(base64_decode_public(text, form).value(), data) << size;

      for (int spoil = 0; spoil < 50; ++spoil) {
        // Each round starts from the intact text, so at most one character is wrong. Capping the
        // distance from the end at the text's length matters for one unpadded byte, whose text has
        // only two characters.
        std::string spoilt = text;
        // Half of the spoils fall on the last characters, where padding and unused bits live.
        const std::size_t at =
            spoil % 2 == 0
                ? uniform_index(random, spoilt.size())
                : spoilt.size() - 1 - uniform_index(random, std::min<std::size_t>(4, spoilt.size()));
        // The new byte may be another valid character or even the old one, so the spoilt text can
        // still decode; that is why the codecs are compared instead of a refusal being expected.
        spoilt[at] = static_cast<char>(uniform_index(random, 256));
        const auto strict = base64_decode(spoilt, form);
        const auto fast = base64_decode_public(spoilt, form);
        ASSERT_EQ(fast.has_value(), strict.has_value()) << size << " at " << at;
        if (strict) {
          EXPECT_EQ(*fast, *strict);
        }
      }
    }
  }
}

}  // namespace
}  // namespace zb
