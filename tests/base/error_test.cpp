/*
 * Checks how an error gathers context on its way up: with_context wraps a failed Result and leaves
 * a successful one alone, the text runs from the outermost context to the cause, and a code
 * travels along outside the text.
 */
#include "zb/base/error.hpp"

#include <gtest/gtest.h>

namespace zb {
namespace {

Result<int> failing() {
  return fail("missing key `events`");
}

TEST(Error, ShowsTheOutermostContextFirst) {
  // The inner call runs first, so "sync pass" is added last and still comes first, both in the
  // text and in contexts().
  auto result = with_context(with_context(failing(), "decode v2 sync page"), "sync pass");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "sync pass: decode v2 sync page: missing key `events`");
  EXPECT_EQ(result.error().cause(), "missing key `events`");
  EXPECT_EQ(result.error().contexts(),
            (std::vector<std::string>{"sync pass", "decode v2 sync page"}));
}

TEST(Error, TheOutermostPhraseIsTheLastContextOrTheCause) {
  EXPECT_EQ(Error("missing key `events`").outermost_phrase(), "missing key `events`");
  auto result = with_context(with_context(failing(), "decode v2 sync page"), "sync pass");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().outermost_phrase(), "sync pass");
  // Setting a code adds no phrase.
  EXPECT_EQ(Error("refused").set_code({"test.domain", 1, 0}).wrap("send").outermost_phrase(), "send");
}

TEST(Error, ACodeSurvivesWrappingAndCopiesButNotTheText) {
  const ErrorCode code{"test.domain", 3, 404};
  EXPECT_FALSE(Error("plain").code().has_value());

  auto result = with_context(Result<int>(std::unexpected(Error("refused").set_code(code))), "send");
  ASSERT_FALSE(result);
  Error copy = result.error();
  // This puts a second context in front of "send". The code must still compare equal, and neither
  // 3 nor 404 shows up in the text.
  copy.wrap("outer");
  EXPECT_EQ(copy.code(), code);
  EXPECT_EQ(copy.to_string(), "outer: send: refused");
  // Two errors with the same text but different codes are different errors.
  EXPECT_NE(Error("refused").set_code(code), Error("refused").set_code({"test.domain", 4, 404}));
  EXPECT_NE(Error("refused").set_code(code), Error("refused"));
}

TEST(Error, SuccessPassesThroughUnchanged) {
  auto result = with_context(Result<int>(7), "unused");
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 7);
}

}  // namespace
}  // namespace zb
