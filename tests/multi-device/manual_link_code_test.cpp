/*
 * Checks the text form of a link code in both directions, against a known code and against codes
 * built byte by byte by the fixture. Formatting packs the version, origin length, origin, two IDs
 * and capability into Base32 groups after "MD1-", and parsing must give the same fields back. The
 * parser forgives case and dashes in the body but no other change of spelling. Each kind of bad
 * input has its own message, which the tests compare in full.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "link_code_fixture.hpp"
#include "zb/multi_device/manual_link_code.hpp"

namespace {

using namespace link_code_test;
using zb::multi_device::format_manual_link_code;
using zb::multi_device::ManualLinkCode;
using zb::multi_device::parse_manual_link_code;

// Computed with an independent Base32 writer for "https://a" and the sample fields.
constexpr std::string_view kShortCode =
    "MD1-000G-02B8-EHT7-0WST-5WQP-2082-0C20-A1G7-104G-M2RC-1M70-Y40H-289H-858P-2WC1-J6GV-3GEH-"
    "W7S0-R30W-5GY4-RQ3C-FJ69-SB5W-SKEE-SZ8D-3MPK-TKAX-DNYR-V7DD-QQ6X-VVFG";

ManualLinkCode sample(std::string origin) { return {std::move(origin), kAccount, kLink, kCapability}; }

// ASSERT macros need a void function, so a failure is only recorded here and an empty string is
// returned instead of reading a missing value.
std::string format(const ManualLinkCode& code) {
  const auto text = format_manual_link_code(code.origin, code.account_id, code.link_id, code.capability);
  EXPECT_TRUE(text) << code.origin;
  return text.value_or("");
}

TEST(ManualLinkCode, KnownAnswer) {
  EXPECT_EQ(format(sample("https://a")), kShortCode);
  // The fixture writes no group dashes, so they are stripped from the known code as well. That
  // also removes the dash after "MD1", which is put back at index 3.
  EXPECT_EQ(crockford_code(binary_form(1, 9, "https://a")), without_dashes(std::string(kShortCode)).insert(3, "-"));
  EXPECT_EQ(parse_manual_link_code(kShortCode), sample("https://a"));
}

TEST(ManualLinkCode, SizeOfTheNineteenByteOriginExample) {
  const std::string code = format(sample("https://chat.exampl"));
  // 4 header bytes, 19 of origin and 64 of fields make 87 bytes, or 696 bits, which need 140
  // characters. Those form 35 groups with 34 dashes between them, and with the four-character
  // prefix the total is 178.
  EXPECT_EQ(code.size(), 178u);
  EXPECT_EQ(std::count(code.begin(), code.end(), '-'), 35);  // the prefix's and 34 separators
  EXPECT_EQ(code.substr(code.rfind('-') + 1).size(), 4u);
}

TEST(ManualLinkCode, RoundTripsShortestAndLongestOrigins) {
  const std::string longest = "https://" + std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                              std::string(63, 'c') + "." + std::string(50, 'd') + ":8443";
  ASSERT_EQ(longest.size(), 255u);
  for (const std::string& origin : {std::string("https://a"), longest, std::string("https://10.0.0.1:1")}) {
    ManualLinkCode code = sample(origin);
    // Runs of all-one and all-zero bytes would show a bit lost or shifted where the 5-bit
    // characters cross byte boundaries.
    code.capability.bytes.fill(0xff);
    code.account_id.bytes.fill(0);
    const std::string text = format(code);
    EXPECT_TRUE(text.starts_with("MD1-"));
    EXPECT_EQ(parse_manual_link_code(text), code) << origin;
  }
}

TEST(ManualLinkCode, AcceptsOtherCaseAndDashes) {
  const std::string canonical(kShortCode);
  // The prefix is cut off because only the body may change case; "md1-" is refused in ParseErrors.
  const std::string body = canonical.substr(4);
  std::string lower = body, spread;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
  for (const char c : without_dashes(body)) spread += std::string("-") + c + "--";
  const std::vector<std::pair<const char*, std::string>> spellings = {
      {"lower case", "MD1-" + lower},
      {"no dashes", "MD1-" + without_dashes(body)},
      {"dashes everywhere", "MD1-" + spread},
      {"mixed case, groups of two", [&] {
         std::string out = "MD1-";
         const std::string flat = without_dashes(body);
         // A dash goes before every second character and every third character is lowered, so the
         // dashes do not line up with the usual groups of four.
         for (std::size_t i = 0; i < flat.size(); ++i) {
           if (i % 2 == 0 && i > 0) out += '-';
           out += i % 3 == 0 ? static_cast<char>(std::tolower(flat[i])) : flat[i];
         }
         return out;
       }()},
  };
  for (const auto& [name, text] : spellings) {
    EXPECT_EQ(parse_manual_link_code(text), sample("https://a")) << name;
  }
}

TEST(ManualLinkCode, ParseErrors) {
  const std::string good(kShortCode);
  // Index 10 falls on a code character, not on a group dash, so the new character takes part in
  // decoding.
  auto replaced = [&](std::size_t at, char c) {
    std::string text = good;
    text[at] = c;
    return text;
  };
  // The search starts after the prefix, whose own "1" must not be the one replaced.
  const std::size_t first_zero = good.find('0', 4);
  const std::size_t first_one = good.find('1', 4);
  // The replacement indexes the text unchecked, so a missing "1" has to stop the test here.
  ASSERT_NE(first_one, std::string::npos);
  const std::string version = "unsupported manual link code version";
  const std::string character = "invalid Crockford Base32 character";
  const std::string padding = "manual link code has invalid length or padding";
  const std::string protocol = "unsupported manual link protocol version";
  const std::string length = "manual link code has invalid length";
  const std::string utf8 = "manual link origin is not UTF-8";
  const std::string origin = "origin is not canonical MDTP v1 ASCII";
  const std::string canonical = "manual link code is not canonical";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", version},
      {"MD1", version},
      {"md1-" + good.substr(4), version},
      {"Md1-" + good.substr(4), version},
      {"MD2-" + good.substr(4), version},
      {"MD1_" + good.substr(4), version},
      {replaced(10, 'U'), character},
      {replaced(10, ' '), character},
      {replaced(10, '*'), character},
      {good.substr(0, 10) + "\xc3\xa9" + good.substr(12), character},
      {"MD1-", padding},
      {"MD1-0000-0000", padding},
      {good.substr(0, good.size() - 1) + "H", padding},  // the last four bits are not zero
      {good + "0", length},                              // five zero bits more make a 78th byte
      {crockford_code(binary_form(2, 9, "https://a")), protocol},
      {crockford_code(binary_form(0, 9, "https://a")), protocol},
      {crockford_code(binary_form(1, 10, "https://a")), length},
      {crockford_code(binary_form(1, 8, "https://a")), length},
      {crockford_code(binary_form(1, 9, "https://\xff")), utf8},
      {crockford_code(binary_form(1, 9, "https://\xc3")), utf8},
      {crockford_code(binary_form(1, 10, "https://\xc3\xbc")), origin},  // well-formed, not ASCII
      {crockford_code(binary_form(1, 10, "https://a/")), origin},
      {crockford_code(binary_form(1, 9, "https://A")), origin},
      {replaced(first_zero, 'O'), canonical},
      {replaced(first_zero, 'o'), canonical},
      {replaced(first_one, 'I'), canonical},
      {replaced(first_one, 'L'), canonical},
      {replaced(first_one, 'l'), canonical},
  };
  for (const auto& [text, message] : cases) {
    const auto parsed = parse_manual_link_code(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().to_string(), message) << text;
  }
}

TEST(ManualLinkCode, ACodeCutShortNeverYieldsFields) {
  const std::string good(kShortCode);
  // Five characters are one group and its dash, so each cut leaves whole groups. The first leaves
  // 120 characters, 75 bytes where 77 are due, and the last leaves a single group after the
  // prefix.
  for (std::size_t cut = 5; cut + 4 <= good.size(); cut += 5) {
    const auto parsed = parse_manual_link_code(good.substr(0, good.size() - cut));
    ASSERT_FALSE(parsed) << cut;
    const std::string message = parsed.error().to_string();
    // Which of the two length messages appears depends on where the cut falls, so either one is
    // accepted.
    EXPECT_TRUE(message == "manual link code has invalid length or padding" ||
                message == "manual link code has invalid length")
        << cut << ": " << message;
  }
}

// The formatter applies the origin rule itself and gives the same text as the parser, so it does
// not hand out a code that parsing would refuse for its origin.
TEST(ManualLinkCode, FormatRefusesANonCanonicalOrigin) {
  for (const char* origin : {"https://a/", "https://A", "http://a", "https://a:443"}) {
    const auto text = format_manual_link_code(origin, kAccount, kLink, kCapability);
    ASSERT_FALSE(text) << origin;
    EXPECT_EQ(text.error().cause(), "origin is not canonical MDTP v1 ASCII");
    EXPECT_TRUE(text.error().contexts().empty());
  }
}

}  // namespace
