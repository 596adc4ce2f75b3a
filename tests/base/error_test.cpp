#include "zb/base/error.hpp"

#include <gtest/gtest.h>

namespace zb {
namespace {

Result<int> failing() { return fail("missing key `events`"); }

TEST(Error, ShowsTheOutermostContextFirst) {
  auto result = with_context(with_context(failing(), "decode v2 sync page"), "sync pass");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "sync pass: decode v2 sync page: missing key `events`");
  EXPECT_EQ(result.error().cause(), "missing key `events`");
  EXPECT_EQ(result.error().contexts(), (std::vector<std::string>{"sync pass", "decode v2 sync page"}));
}

TEST(Error, SuccessPassesThroughUnchanged) {
  auto result = with_context(Result<int>(7), "unused");
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 7);
}

}  // namespace
}  // namespace zb
