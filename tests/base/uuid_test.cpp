/*
 * Checks that texts are read into a 16-byte Uuid, that it is written back in one canonical form,
 * and that random ones carry the right version bits. Accepted spellings are compared as values and
 * by their to_string result, refused ones by a fragment of the error's cause. The random test
 * draws from a seeded generator, so its values are the same in each run.
 */
#include "zb/base/uuid.hpp"

#include <gtest/gtest.h>

namespace zb {
namespace {

constexpr const char* kCanonical = "0189a3f2-7c4e-4b1a-9d2e-5f6a7b8c9d0e";

// Plain, upper-case hyphenated, braced and URN texts must give equal values. Each prints as the
// lower-case hyphenated form, so the spelling that was read is not kept.
TEST(Uuid, ReadsTheFourFormsAsOneValue) {
  const Uuid expected = Uuid::parse(kCanonical).value();
  for (const char* text : {"0189a3f27c4e4b1a9d2e5f6a7b8c9d0e", "0189A3F2-7C4E-4B1A-9D2E-5F6A7B8C9D0E",
                           "{0189a3f2-7c4e-4b1a-9d2e-5f6a7b8c9d0e}",
                           "urn:uuid:0189a3f2-7c4e-4b1a-9d2e-5f6a7b8c9d0e"}) {
    const auto parsed = Uuid::parse(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, expected) << text;
    EXPECT_EQ(parsed->to_string(), kCanonical);
  }
  // Bytes are stored in the order of the text: the first pair, 01, is byte 0 and the last pair,
  // 0e, is byte 15.
  EXPECT_EQ(expected.bytes[0], 0x01);
  EXPECT_EQ(expected.bytes[15], 0x0e);
}

struct BadUuid {
  const char* text;
  const char* reason;
};

// Only a part of the cause is compared, so the rest of its wording may change. Positions count
// from zero: the `g` is the last of 36 characters and is reported at 35.
TEST(Uuid, RefusesOtherTextsWithTheReason) {
  const BadUuid cases[] = {
      {"0189a3f2-7c4e-4b1a-9d2e-5f6a7b8c9d0", "invalid length"},
      {"0189a3f2-7c4e4-b1a-9d2e-5f6a7b8c9d0e", "invalid group separator"},
      {"0189a3f2-7c4e-4b1a-9d2e-5f6a7b8c9d0g", "found `g` at 35"},
      {"(0189a3f2-7c4e-4b1a-9d2e-5f6a7b8c9d0e)", "braces"},
      {"urn:uuix:0189a3f2-7c4e-4b1a-9d2e-5f6a7b8c9d0e", "urn:uuid:"},
      {"", "found 0"},
  };
  for (const auto& c : cases) {
    const auto parsed = Uuid::parse(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_NE(parsed.error().cause().find(c.reason), std::string::npos)
        << c.text << ": " << parsed.error().cause();
  }
}

// Both values come from one generator, whose state moves on between the calls, so they differ.
TEST(Uuid, RandomIsVersionFourVariantOne) {
  SeededRandom random(7);
  const Uuid a = Uuid::random(random);
  const Uuid b = Uuid::random(random);
  EXPECT_NE(a, b);
  // The version is the high half of byte 6, and the variant is the top two bits of byte 8. Binary
  // 10 reads as 2, so byte 8 lies between 0x80 and 0xBF.
  EXPECT_EQ(a.bytes[6] >> 4, 4);
  EXPECT_EQ(a.bytes[8] >> 6, 2);
  EXPECT_FALSE(a.is_nil());
  EXPECT_TRUE(Uuid{}.is_nil());
}

}  // namespace
}  // namespace zb
