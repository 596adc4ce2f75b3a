/*
 * Calls parse_options directly on argument lists and compares the resulting options or the exact
 * error text, with no server started. A table covers the basic options, their defaults and the
 * refusals, and separate tests cover the update package, the connection limits and the TURN
 * server. Only the TURN test touches the disk, for the file that holds the secret.
 */
#include "zb/devserver/options.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string_view>
#include <vector>

namespace zb::devserver {
namespace {

TEST(DevserverOptions, ReadsPortDataFolderInvitationsAndTheHookSwitch) {
  struct Case {
    std::vector<std::string_view> arguments;
    std::optional<Options> expected;
    std::string error;
  };
  // Options may come in any order, and repeated invitations add up in the order given. A value
  // must be a number as a whole, so 8443x and 5s are refused, and 65536 is one past the highest
  // port. An empty value is reported like a missing one.
  const std::vector<Case> cases = {
      {{}, Options{8443, "devserver-data", false, {}}, ""},
      {{"--port", "0", "--data-dir", "/tmp/d", "--test-hooks"}, Options{0, "/tmp/d", true, {}}, ""},
      {{"--test-hooks", "--port", "65535"}, Options{65535, "devserver-data", true, {}}, ""},
      {{"--invite", "first", "--port", "1", "--invite", "second"},
       Options{1, "devserver-data", false, {"first", "second"}},
       ""},
      {{"--invite"}, std::nullopt, "--invite needs a value"},
      {{"--invite", ""}, std::nullopt, "--invite needs a value"},
      {{"--port"}, std::nullopt, "--port needs a value"},
      {{"--port", "65536"}, std::nullopt, "--port `65536` is not a number from 0 to 65535"},
      {{"--port", "-1"}, std::nullopt, "--port `-1` is not a number from 0 to 65535"},
      {{"--port", "8443x"}, std::nullopt, "--port `8443x` is not a number from 0 to 65535"},
      {{"--data-dir", ""}, std::nullopt, "--data-dir needs a value"},
      {{"--update-package"}, std::nullopt, "--update-package needs a value"},
      {{"--update-package", ""}, std::nullopt, "--update-package needs a value"},
      {{"--hooks"}, std::nullopt, "unknown argument `--hooks`"},
      {{"--max-connections", "0"},
       std::nullopt,
       "--max-connections `0` is not a number from 1 to 4294967295"},
      {{"--idle-timeout-ms", "5s"},
       std::nullopt,
       "--idle-timeout-ms `5s` is not a number from 1 to 4294967295"},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_options(c.arguments);
    if (c.expected) {
      ASSERT_TRUE(parsed) << parsed.error().to_string();
      EXPECT_EQ(parsed->port, c.expected->port);
      EXPECT_EQ(parsed->data_dir, c.expected->data_dir);
      EXPECT_EQ(parsed->test_hooks, c.expected->test_hooks);
      EXPECT_EQ(parsed->invitations, c.expected->invitations);
      // None of the accepted cases sets the two limits, so the defaults are checked here for all
      // of them.
      EXPECT_EQ(parsed->max_connections, 256U);
      EXPECT_EQ(parsed->idle_timeout_ms, 30'000U);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().to_string(), c.error);
    }
  }
}

TEST(DevserverOptions, ReadsTheUpdatePackage) {
  const std::vector<std::string_view> arguments = {"--update-package",
                                                   "build-package/Zembrik-0.3.0-linux-x86_64.deb"};
  const auto parsed = parse_options(arguments);
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  // The path is kept as written, still relative.
  EXPECT_EQ(parsed->update_package,
            std::filesystem::path("build-package/Zembrik-0.3.0-linux-x86_64.deb"));
  EXPECT_FALSE(parse_options(std::vector<std::string_view>{}).value().update_package);
}

TEST(DevserverOptions, ReadsTheConnectionLimits) {
  // Both values differ from the defaults of 256 and 30000, so they can only have come from the
  // arguments.
  const std::vector<std::string_view> arguments = {"--max-connections", "40", "--idle-timeout-ms",
                                                   "750"};
  const auto parsed = parse_options(arguments);
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  EXPECT_EQ(parsed->max_connections, 40U);
  EXPECT_EQ(parsed->idle_timeout_ms, 750U);
}

TEST(DevserverOptions, ReadsTheTurnServerAndItsSecretFromAFile) {
  // The process id in the name keeps test runs at the same time from sharing the file.
  const std::filesystem::path secret =
      std::filesystem::temp_directory_path() / fmt::format("turn-secret-{}", ::getpid());
  // The temporary stream closes at the end of this statement, so the text is on disk before it is
  // parsed. The blanks in front and the line end must not appear in the secret read back.
  std::ofstream(secret) << "  s3cret\n";
  // The arguments are string views, so the string needs a name that outlives them; a view of a
  // temporary would dangle.
  const std::string secret_path = secret.string();
  // The brackets of an IPv6 address only separate it from the port and are dropped: [::1]:3478
  // gives host ::1 and port 3478.
  for (const auto& [address, host] :
       {std::pair{"[::1]:3478", "::1"}, std::pair{"127.0.0.1:3478", "127.0.0.1"},
        std::pair{"turn.test:3478", "turn.test"}}) {
    SCOPED_TRACE(address);
    // The secret file is named before the server, so the secret must be accepted while no address
    // is known yet.
    const std::vector<std::string_view> arguments = {"--turn-secret-file", secret_path, "--turn",
                                                     address};
    const auto parsed = parse_options(arguments);
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    ASSERT_TRUE(parsed->turn);
    EXPECT_EQ(parsed->turn->host, host);
    EXPECT_EQ(parsed->turn->port, 3478);
    EXPECT_EQ(parsed->turn->secret, "s3cret");
  }
  std::filesystem::remove(secret);
  EXPECT_FALSE(parse_options(std::vector<std::string_view>{}).value().turn);
}

}  // namespace
}  // namespace zb::devserver
