#include "backend/text/mojibake.hpp"

#include <gtest/gtest.h>
#include <iconv.h>

#include <string>

#include "backend/text/windows_1251.hpp"
#include "zb/base/utf8.hpp"

namespace zb::text {
namespace {

TEST(RepairMojibake, RestoresCyrillicReadAsWindows1251AndLeavesOtherTextAlone) {
  const struct {
    std::string text;
    std::string repaired;
  } cases[] = {
      {"РџСЂРёРІРµС‚, РјРёСЂ", "Привет, мир"},
      {"Р° and Рµ", "а and е"},
      {"РЎРїР°СЃРёР±Рѕ вЂ” РґР°", "Спасибо — да"},
      {"вЂњРўРµРєСЃС‚вЂќ", "“Текст”"},
      // One sequence is not enough.
      {"Р”Р°", "Р”Р°"},
      // Two sequences, but the bytes are not UTF-8.
      {"Рёв Рёбер", "Рёв Рёбер"},
      // A character that windows-1251 cannot write.
      {"Р°Р° 😀", "Р°Р° 😀"},
      {"plain ASCII text", "plain ASCII text"},
      {"Привет, мир! Всё в порядке, спасибо", "Привет, мир! Всё в порядке, спасибо"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repair_mojibake(c.text), c.repaired) << c.text;
  }
}

TEST(RepairMojibake, CountsEverySequenceOnce) {
  EXPECT_EQ(count_misread_cyrillic("Р°Р°Р°"), 3u);
  EXPECT_EQ(count_misread_cyrillic("xР°yС‹zвЂ"), 3u);
  EXPECT_EQ(count_misread_cyrillic("Р С вЂ°"), 1u);
  EXPECT_EQ(count_misread_cyrillic("Рабочий стол"), 0u);
  EXPECT_EQ(count_misread_cyrillic("Р"), 0u);
}

// The table agrees with the system's converter on every byte the system knows; 0x98, which
// the code page leaves out, stands for U+0098 as in web browsers.
TEST(Windows1251, MatchesTheSystemConverter) {
  const iconv_t converter = iconv_open("UTF-8", "WINDOWS-1251");
  ASSERT_NE(converter, reinterpret_cast<iconv_t>(-1));
  for (int byte = 0; byte < 256; ++byte) {
    char in = static_cast<char>(byte);
    char out[8];
    char* in_ptr = &in;
    char* out_ptr = out;
    std::size_t in_left = 1;
    std::size_t out_left = sizeof out;
    std::string expected;
    if (iconv(converter, &in_ptr, &in_left, &out_ptr, &out_left) == std::size_t(-1)) {
      ASSERT_EQ(byte, 0x98) << "the system lacks byte " << byte;
      append_utf8(expected, 0x98);
    } else {
      expected.assign(out, out_ptr);
    }
    std::string decoded;
    append_utf8(decoded, windows_1251_code_point(static_cast<std::uint8_t>(byte)));
    EXPECT_EQ(decoded, expected) << "byte " << byte;
    EXPECT_EQ(encode_windows_1251(decoded), std::string(1, in)) << "byte " << byte;
  }
  iconv_close(converter);
}

TEST(Windows1251, RefusesWhatItCannotWrite) {
  EXPECT_EQ(encode_windows_1251("Ѐ"), std::nullopt);
  EXPECT_EQ(encode_windows_1251("\xD0"), std::nullopt);
  EXPECT_EQ(encode_windows_1251("Да"), std::string("\xC4\xE0"));
}

}  // namespace
}  // namespace zb::text
