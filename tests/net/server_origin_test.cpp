/*
 * Checks how the client picks its server origin: a value from the environment wins over the
 * built-in one, and the winner must be canonical. The first test passes both candidates to
 * `choose_server_origin` directly, as a table of accepted origins and exact error texts. The
 * second goes through `default_server_origin`, changing the real environment variable between
 * calls.
 */
#include "zb/net/server_origin.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "zb/device_trust/origin.hpp"

namespace zb::net {
namespace {

// Both error texts end with this reason; the prefix tells which of the two sources was at fault.
constexpr std::string_view kNotCanonical = "origin is not canonical MDTP v1 ASCII";

// Only the chosen origin is checked: a bad built-in passes unnoticed when a good override replaces
// it. A variable that is set but empty counts as an override and is refused, rather than falling
// back to the built-in origin.
TEST(ServerOrigin, TheEnvironmentOverridesTheBuiltInOriginAndBothMustBeCanonical) {
  struct Case {
    std::string name;
    std::optional<std::string> environment;
    std::string built_in;
    std::string expected;  // the origin, or the error text
    bool accepted;
  };
  const std::string env_error =
      "ZB_SERVER_ORIGIN must be a canonical https origin: " + std::string(kNotCanonical);
  const std::string built_in_error =
      "the built-in server origin must be canonical: " + std::string(kNotCanonical);
  const std::vector<Case> cases = {
      {"built-in origin", std::nullopt, "https://127.0.0.1:8443", "https://127.0.0.1:8443", true},
      {"override", "https://chat.example.test", "https://127.0.0.1:8443",
       "https://chat.example.test", true},
      {"override with a port", "https://localhost:9443", "https://127.0.0.1:8443",
       "https://localhost:9443", true},
      {"override replaces a bad built-in", "https://chat.example", "http://bad/",
       "https://chat.example", true},
      {"upper case", "https://Chat.example", "https://127.0.0.1:8443", env_error, false},
      {"trailing slash", "https://chat.example/", "https://127.0.0.1:8443", env_error, false},
      {"plain http", "http://127.0.0.1:8443", "https://127.0.0.1:8443", env_error, false},
      {"explicit default port", "https://chat.example:443", "https://127.0.0.1:8443", env_error,
       false},
      {"set but empty", "", "https://127.0.0.1:8443", env_error, false},
      {"bad built-in without override", std::nullopt, "https://127.0.0.1:8443/", built_in_error,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The conditional keeps "unset" (`nullopt`) apart from "set but empty" (an empty view).
    const auto chosen = choose_server_origin(
        c.environment ? std::optional<std::string_view>(*c.environment) : std::nullopt, c.built_in);
    test::ScopedEnv environment(std::string(kServerOriginVariable), c.environment);
    ASSERT_EQ(chosen.has_value(), c.accepted);
    EXPECT_EQ(chosen ? *chosen : chosen.error().to_string(), c.expected);
  }
}

TEST(ServerOrigin, TheDefaultReadsTheEnvironmentEachTime) {
  EXPECT_TRUE(device_trust::check_canonical_origin(built_in_server_origin()))
      << "ZB_DEFAULT_SERVER_ORIGIN must be canonical";
  {
    test::ScopedEnv unset(std::string(kServerOriginVariable), std::nullopt);
    EXPECT_EQ(default_server_origin(), std::string(built_in_server_origin()));
  }
  {
    // Differs from the value in the block before, so an origin remembered from the first call
    // would fail here.
    test::ScopedEnv set(std::string(kServerOriginVariable), "https://127.0.0.1:39001");
    EXPECT_EQ(default_server_origin(), "https://127.0.0.1:39001");
  }
  // The trailing slash must give an error, not a quiet return to the built-in origin.
  test::ScopedEnv bad(std::string(kServerOriginVariable), "https://127.0.0.1:39001/");
  EXPECT_FALSE(default_server_origin());
}

}  // namespace
}  // namespace zb::net
