// An outside text made fit for one log line: what is escaped, where it is cut, and that a cut
// never splits a character or an escape.

#include "zb/base/log_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zb {
namespace {

TEST(LogText, EscapesWhatCouldForgeALineAndCutsWhatIsLong) {
  struct Case {
    const char* name;
    std::string text;
    std::string logged;
  };
  // The limit of 64 bytes applies to the escaped form. 61 letters and a line feed are only 62
  // bytes, but the four-byte escape would bring them to 65, so it is dropped whole. After 63
  // letters one byte is left, too little for the two-byte "ж". The count in the suffix is that of
  // the text as it came in.
  const std::vector<Case> cases = {
      {"plain", "ice_candidate", "ice_candidate"},
      {"empty", "", ""},
      {"Cyrillic kept", "звонок", "звонок"},
      {"a line feed and a carriage return", "a\nb\rc", "a\\x0Ab\\x0Dc"},
      {"tab, escape and delete", "\t\x1b[31m\x7f", "\\x09\\x1B[31m\\x7F"},
      {"a backslash, so that no escape is forged", "\\x0A", "\\\\x0A"},
      {"a malformed unit", "a\xC3(b\xFF", "a\\xC3(b\\xFF"},
      {"exactly 64 bytes", std::string(64, 'k'), std::string(64, 'k')},
      {"65 bytes", std::string(65, 'k'), std::string(64, 'k') + "… (65 bytes)"},
      {"no character split", std::string(63, 'k') + "ж", std::string(63, 'k') + "… (65 bytes)"},
      {"no escape split", std::string(61, 'k') + "\n", std::string(61, 'k') + "… (62 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(log_text(c.text), c.logged);
  }
}

TEST(LogText, ALongTextWithLineFeedsMakesOneShortLine) {
  std::string kind;
  while (kind.size() < 10 * 1024) kind += "offer\nWebRTC signal received: hangup\n";
  const std::string logged = log_text(kind);
  EXPECT_EQ(logged.find('\n'), std::string::npos);
  // The 20 bytes are room for the suffix: a three-byte ellipsis, a space and "(10249 bytes)" make
  // 17.
  EXPECT_LE(logged.size(), kMostLoggedTextBytes + 20);
  EXPECT_TRUE(logged.starts_with("offer\\x0AWebRTC signal received: hangup\\x0Aoffer"));
  EXPECT_TRUE(logged.ends_with("… (" + std::to_string(kind.size()) + " bytes)"));
}

}  // namespace
}  // namespace zb
