/*
 * One table of links drives a single parameterised test that fixes which links may be opened and
 * in what exact text. Each row pairs a raw link with its expected normal form, or with nothing for
 * a refusal. The test body holds both normalized_external_url and is_safe_external_url to that one
 * expectation, so the two cannot disagree on a listed link. PrintTo gives each row a readable
 * ASCII form when GoogleTest prints it.
 */
#include "backend/text/safe_url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace zb::text {
namespace {

struct LinkCase {
  std::string link;
  std::optional<std::string> opens;  // nothing for a link that must not leave the program
};

// The link with its blanks, control and non-ASCII bytes as "\xNN", also in the test's name.
void PrintTo(const LinkCase& c, std::ostream* os) {
  // Hex digits are looked up by nibble: a tab, 0x09, has nibbles 0 and 9 and prints as \x09.
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : c.link) {
    // Plain char may be signed, and a byte such as 0xD0 would then be negative and index kHex out
    // of bounds.
    const auto byte = static_cast<unsigned char>(ch);
    // The backslash is escaped too, so a printed \x09 always means a byte and never those four
    // characters typed in the link.
    if (byte > 0x20 && byte < 0x7F && ch != '\\') {
      *os << ch;
    } else {
      *os << "\\x" << kHex[byte >> 4] << kHex[byte & 0x0F];
    }
  }
}

class SafeExternalUrl : public testing::TestWithParam<LinkCase> {};

TEST_P(SafeExternalUrl, OpensExactlyTheNormalisedFormOfASafeLink) {
  const LinkCase& c = GetParam();
  // Comparing optionals keeps a refusal apart from an empty string: a refused link has to give no
  // value at all.
  EXPECT_EQ(normalized_external_url(c.link), c.opens);
  EXPECT_EQ(is_safe_external_url(c.link), c.opens.has_value());
}

// Accepted rows show that the scheme and web host become lower case while the path keeps its case,
// and that escapes only gain upper-case digits: %7e becomes %7E, not a tilde. A non-ASCII web host
// turns into Punycode, but in a mailto address the domain is percent-encoded like the rest. Blanks
// are trimmed at the ends only.
INSTANTIATE_TEST_SUITE_P(
    Links, SafeExternalUrl,
    testing::Values(
        LinkCase{"https://example.org", "https://example.org"},
        LinkCase{"http://example.org/path?q=1#part", "http://example.org/path?q=1#part"},
        LinkCase{" https://example.org ", "https://example.org"},
        LinkCase{"\u3000\thttps://example.org/\u2028\n", "https://example.org/"},
        LinkCase{"HTTPS://EXAMPLE.ORG/PATH", "https://example.org/PATH"},
        LinkCase{"HTTPS://Example.ORG/a%2fb", "https://example.org/a%2Fb"},
        LinkCase{"https://example.org:8443/%e2%82%ac?x=%7e#%aa",
                 "https://example.org:8443/%E2%82%AC?x=%7E#%AA"},
        LinkCase{"https://[::1]:8080/", "https://[::1]:8080/"},
        LinkCase{"https://@host", "https://@host"},
        LinkCase{"https://пример.рф/путь",
                 "https://xn--e1afmkfd.xn--p1ai/%D0%BF%D1%83%D1%82%D1%8C"},
        LinkCase{"https://ПРИМЕР.рф:8080/?q=ж#ё",
                 "https://xn--e1afmkfd.xn--p1ai:8080/?q=%D0%B6#%D1%91"},
        LinkCase{"mailto:a@b.c", "mailto:a@b.c"},
        LinkCase{"MailTo:A@B.C?subject=hi", "mailto:A@B.C?subject=hi"},
        LinkCase{"mailto:почта@пример.рф",
                 "mailto:%D0%BF%D0%BE%D1%87%D1%82%D0%B0@%D0%BF%D1%80%D0%B8%D0%BC%D0%B5%D1%80."
                 "%D1%80%D1%84"},
        // Unsafe: credentials, control characters, no scheme or another scheme.
        LinkCase{"https://user@example.org", std::nullopt},
        LinkCase{"https://user:pw@example.org", std::nullopt},
        LinkCase{"https://:pw@example.org", std::nullopt},
        LinkCase{"https://пользователь@пример.рф", std::nullopt},
        LinkCase{"https://exam\tple.org", std::nullopt},
        LinkCase{"https://example.org/\u0085x", std::nullopt},
        LinkCase{"https://example.org/\x7f", std::nullopt},
        LinkCase{"https://example.org/\xff", std::nullopt}, LinkCase{"example.org", std::nullopt},
        LinkCase{"//example.org/path", std::nullopt}, LinkCase{"/relative/path", std::nullopt},
        LinkCase{"ftp://example.org/file", std::nullopt},
        LinkCase{"javascript:alert(1)", std::nullopt},
        LinkCase{"JavaScript://example.org/%0aalert(1)", std::nullopt},
        LinkCase{"file:///etc/passwd", std::nullopt},
        LinkCase{"data:text/html,<b>x</b>", std::nullopt},
        // Hosts: none, an empty one, or one that only a forgiving parser would find.
        LinkCase{"https://", std::nullopt}, LinkCase{"https://:443/", std::nullopt},
        LinkCase{"https:example.com", std::nullopt},
        LinkCase{"https:\\\\example.com", std::nullopt},
        LinkCase{"https://xn--zz.рф/", std::nullopt},
        LinkCase{"https://example.org/a b", std::nullopt},
        // mailto needs an address with "@".
        LinkCase{"mailto:", std::nullopt}, LinkCase{"mailto:abc", std::nullopt},
        LinkCase{"mailto:?to=a@b.c", std::nullopt}, LinkCase{"mailto://a@b.c", std::nullopt},
        LinkCase{"", std::nullopt}, LinkCase{" \u00a0 ", std::nullopt}));

}  // namespace
}  // namespace zb::text
