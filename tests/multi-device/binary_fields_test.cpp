/*
 * Checks that a binary field has exactly one accepted text: unpadded base64url that decodes to
 * exactly the expected number of bytes. Accepted texts are compared with counted byte patterns,
 * and refused ones are sorted into two kinds, text that is not valid base64url and valid text of
 * the wrong length. The kinds differ in the shape of the error as well as in its words.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "zb/multi_device/binary_fields.hpp"

namespace {

using zb::multi_device::decode_base64url_exact;
using zb::multi_device::decode_binary32;

// The cast wraps values modulo 256, so a long run restarts at 0: with start 9, index 247 gives 256
// and is stored as 0.
zb::Bytes counting(std::uint8_t start, std::size_t n) {
  zb::Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(start + i);
  return out;
}

TEST(BinaryFields, DecodesTheOneSpelling) {
  const auto low = decode_binary32("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8");
  ASSERT_TRUE(low);
  EXPECT_EQ(zb::Bytes(low->begin(), low->end()), counting(0, 32));
  // Both characters of the URL alphabet that differ from standard base64.
  const auto high = decode_binary32("4OHi4-Tl5ufo6err7O3u7_Dx8vP09fb3-Pn6-_z9_v8");
  ASSERT_TRUE(high);
  EXPECT_EQ(zb::Bytes(high->begin(), high->end()), counting(0xe0, 32));

  const zb::Bytes signature = counting(3, 64), transition = counting(9, 279);
  EXPECT_EQ(decode_base64url_exact(zb::base64_encode(signature, zb::Base64::url_unpadded), 64), signature);
  const std::string transition_text = zb::base64_encode(transition, zb::Base64::url_unpadded);
  // 279 bytes are 93 groups of three, each written as four characters, which makes 372 with no
  // unused bits. The 64-byte signature is the other case: its last character has bits left over.
  EXPECT_EQ(transition_text.size(), 372u);
  EXPECT_EQ(decode_base64url_exact(transition_text, 279), transition);
  EXPECT_EQ(decode_base64url_exact("", 0), zb::Bytes{});
}

TEST(BinaryFields, RefusalsNameTheirRule) {
  const std::string valid = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
  struct Case {
    const char* name;
    std::string text;
    std::size_t length;
    bool bad_text;  // "invalid unpadded base64url" over the decoder's error, else non-canonical
  };
  // The 43 characters of the valid text hold 258 bits for 256, so the last has two unused bits.
  // Ending in "9" instead of "8" sets one of them and is refused. Adding "AA" gives 45 characters,
  // a length no byte count produces, while adding one "A" gives 44, a well-formed 33 bytes that
  // fails only on length.
  const std::vector<Case> cases = {
      {"padding appended", valid + "=", 32, true},
      {"standard alphabet +", "+" + valid.substr(1), 32, true},
      {"standard alphabet /", valid.substr(0, 42) + "/", 32, true},
      {"non-zero unused bits", valid.substr(0, 42) + "9", 32, true},
      {"one character over", valid + "AA", 32, true},
      {"white space", valid.substr(0, 20) + " " + valid.substr(20), 32, true},
      {"a single character for no bytes", "A", 0, true},
      {"31 bytes for 32", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg", 32, false},
      {"33 bytes for 32", valid + "A", 32, false},
      {"one byte for no bytes", "AA", 0, false},
      {"32 bytes for 64", valid, 64, false},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_base64url_exact(c.text, c.length);
    ASSERT_FALSE(decoded) << c.name;
    if (c.bad_text) {
      ASSERT_EQ(decoded.error().contexts(), std::vector<std::string>{"invalid unpadded base64url"}) << c.name;
      EXPECT_FALSE(decoded.error().cause().empty()) << c.name;
    } else {
      // A wrong length is a bare cause with no context around it, unlike bad text, where the
      // phrase is a context over the decoder's error.
      EXPECT_EQ(decoded.error().cause(), "non-canonical binary field") << c.name;
      EXPECT_TRUE(decoded.error().contexts().empty()) << c.name;
    }
  }
  const auto short_field = decode_binary32("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg");
  ASSERT_FALSE(short_field);
  EXPECT_EQ(short_field.error().to_string(), "non-canonical binary field");
}

}  // namespace
