// The update manifest checks: semantic-version order, the installer URL allowlist on the
// parsed URL, the digest form, and the order in which they are applied.

#include <gtest/gtest.h>

#include "records_test_support.hpp"
#include "zb/wire/records/update_check.hpp"

namespace zb::wire::records_test {
namespace {

constexpr std::string_view kOrigin = "https://zembrik.example";
const std::string kUpdateSha(64, 'a');
const std::string kUrl = "https://zembrik.example/downloads/Zembrik-0.3.0-linux-x86_64.deb";

TEST(SemanticVersion, ParsesStrictlyAndKeepsItsText) {
  for (const std::string_view text : {"0.2.28", "1.0.0-alpha.1", "1.0.0+build.007",
                                      "1.0.0-x-y.0+a-b", "18446744073709551615.0.0"}) {
    const auto version = parse_semantic_version(text);
    ASSERT_TRUE(version.has_value()) << text << ": " << version.error().to_string();
    EXPECT_EQ(version->text(), text);
  }
  EXPECT_EQ(parse_semantic_version("1.2.3-rc.1+b5").value(),
            (SemanticVersion{1, 2, 3, {"rc", "1"}, {"b5"}}));
  for (const std::string_view text :
       {"v0.3.0", "0.3", "0.3.0.1", " 0.2.29", "0.2.29 ", "0.03.0", "0.2.29-01", "0.2.29-",
        "0.2.29+", "0.2.29-a..b", "0.2.29+a_b", "1.-2.3", "", "18446744073709551616.0.0"}) {
    EXPECT_FALSE(parse_semantic_version(text).has_value()) << "accepted: " << text;
  }
  EXPECT_EQ(parse_semantic_version("0.03.0").error().to_string(),
            "invalid semantic version `0.03.0`: `03` has a leading zero");
}

// Each version of a row is less than the next one.
void expect_ascending(const std::vector<std::string_view>& ascending) {
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    const auto a = parse_semantic_version(ascending[i]).value();
    const auto b = parse_semantic_version(ascending[i + 1]).value();
    EXPECT_EQ(compare_versions(a, b), std::strong_ordering::less)
        << ascending[i] << " < " << ascending[i + 1];
    EXPECT_EQ(compare_versions(b, a), std::strong_ordering::greater)
        << ascending[i + 1] << " > " << ascending[i];
  }
}

TEST(SemanticVersion, OrdersByPrecedence) {
  expect_ascending({
      "0.2.27",      "0.2.28-rc.1", "0.2.28",       "0.2.29-1",       "0.2.29-2",
      "0.2.29-10",   "0.2.29-alpha", "0.2.29-alpha.1", "0.2.29-alpha.beta", "0.2.29-beta",
      "0.2.29-rc.1", "0.2.29",       "0.2.100",     "0.3.0",          "1.0.0",
      "18446744073709551615.0.0",
  });
}

TEST(SemanticVersion, BuildMetadataDecidesAtEqualPrecedence) {
  expect_ascending({"0.2.28", "0.2.28+1", "0.2.28+01", "0.2.28+001", "0.2.28+2", "0.2.28+10",
                    "0.2.28+10.0", "0.2.28+10.a", "0.2.28+1a", "0.2.28+a", "0.2.28+a.b",
                    "0.2.28+b"});
  // Precedence still comes first.
  expect_ascending({"0.2.28-rc.1", "0.2.28-rc.1+x", "0.2.28", "0.2.28+zzz", "0.2.29-0"});
  for (const std::string_view text : {"0.2.28", "0.2.28+01", "1.0.0-rc.1+7.b"}) {
    const auto version = parse_semantic_version(text).value();
    EXPECT_EQ(compare_versions(version, version), std::strong_ordering::equal) << text;
  }
}

Result<std::optional<ApprovedUpdate>> check(std::string version, std::string url, std::string sha) {
  return check_update_manifest(
      WindowsUpdateManifest{std::move(version), std::move(url), std::move(sha)}, kRunningVersion,
      kOrigin);
}

TEST(UpdateManifestCheck, OnlyAGreaterVersionIsAnUpdate) {
  struct Case {
    std::string_view version;
    bool update;
  };
  for (const Case c : std::vector<Case>{{"0.2.28", false},
                                        {"0.2.27", false},
                                        {"0.2.28-rc.1", false},
                                        {"0.2.29-rc.1", true},
                                        {"0.2.29", true},
                                        {"0.2.100", true},
                                        {"0.3.0", true},
                                        {"0.2.28+1", true},
                                        {"0.2.28+build.1", true},
                                        {"0.2.29+build.1", true}}) {
    const auto result = check(std::string(c.version), kUrl, kUpdateSha);
    ASSERT_TRUE(result.has_value()) << c.version << ": " << result.error().to_string();
    EXPECT_EQ(result->has_value(), c.update) << c.version;
    if (*result) {
      EXPECT_EQ((*result)->version.text(), c.version);
    }
  }
}

TEST(UpdateManifestCheck, LooksAtNothingElseWhenThereIsNoUpdate) {
  const auto result = check("0.2.28", "not a url", "no digest");
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_FALSE(result->has_value());
  EXPECT_EQ(check("v0.3.0", kUrl, kUpdateSha).error().to_string(),
            "invalid semantic version `v0.3.0`: `v0` is not a number");
}

TEST(UpdateManifestCheck, HoldsTheParsedUrlAgainstTheAllowlist) {
  struct Case {
    const char* name;
    std::string url;
    std::string normalised;  // empty: refused as not allowlisted
  };
  const std::string path = "/downloads/Zembrik-0.3.0-linux-x86_64.deb";
  const std::vector<Case> cases = {
      {"allowed", kUrl, kUrl},
      {"host_in_capitals", "HTTPS://Zembrik.EXAMPLE" + path, kUrl},
      {"shortest_path", "https://zembrik.example/downloads/Zembrik-linux-x86_64.deb",
       "https://zembrik.example/downloads/Zembrik-linux-x86_64.deb"},
      {"query_ignored", kUrl + "?channel=stable", kUrl + "?channel=stable"},
      {"dot_segments_resolved", "https://zembrik.example/x/.." + path, kUrl},
      {"origin_port_written_out", "https://zembrik.example:443" + path,
       "https://zembrik.example:443" + path},
      {"other_port", "https://zembrik.example:8443" + path, ""},
      {"empty_port", "https://zembrik.example:" + path, ""},
      {"user_name", "https://user@zembrik.example" + path, ""},
      {"user_and_password", "https://user:secret@zembrik.example" + path, ""},
      {"empty_user_info", "https://@zembrik.example" + path, ""},
      {"http", "http://zembrik.example" + path, ""},
      {"other_host", "https://zembrik.example.evil" + path, ""},
      {"host_as_user_name", "https://zembrik.example@evil.example" + path, ""},
      {"no_host", "https://" + path, ""},
      {"other_prefix", "https://zembrik.example/files/Zembrik-0.3.0-linux-x86_64.deb", ""},
      {"other_suffix", "https://zembrik.example/downloads/Zembrik-0.3.0-linux-x86_64.rpm", ""},
      {"windows_suffix",
       "https://zembrik.example/downloads/Zembrik-0.3.0-windows-x86_64-setup.exe", ""},
      // The text begins with the allowed path, but the parsed path leaves it.
      {"dot_segments_escape_prefix",
       "https://zembrik.example/downloads/Zembrik-/../../evil-linux-x86_64.deb", ""},
      {"encoded_dot_segments_escape_prefix",
       "https://zembrik.example/downloads/Zembrik-/%2e%2E/%2E%2e/evil-linux-x86_64.deb",
       ""},
      {"suffix_only_in_query",
       "https://zembrik.example/downloads/Zembrik-x?-linux-x86_64.deb", ""},
  };
  for (const auto& c : cases) {
    const auto result = check("0.3.0", c.url, kUpdateSha);
    if (c.normalised.empty()) {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().to_string(), "update installer URL is not allowlisted") << c.name;
    } else {
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().to_string();
      ASSERT_TRUE(result->has_value()) << c.name;
      EXPECT_EQ((*result)->installer_url, c.normalised) << c.name;
    }
  }
}

// An origin with a port of its own allows that port only; a host alone is no origin.
TEST(UpdateManifestCheck, TheOriginsPortIsTheOnlyPortAllowed) {
  const std::string path = "/downloads/Zembrik-0.3.0-linux-x86_64.deb";
  struct Case {
    std::string_view origin;
    std::string url;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"https://127.0.0.1:8443", "https://127.0.0.1:8443" + path, true},
      {"https://127.0.0.1:8443", "https://127.0.0.1" + path, false},
      {"https://127.0.0.1:8443", "https://127.0.0.1:8444" + path, false},
      {"zembrik.example", kUrl, false},
      {"", kUrl, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.origin) + " " + c.url);
    const auto result = check_update_manifest(WindowsUpdateManifest{"0.3.0", c.url, kUpdateSha},
                                              kRunningVersion, c.origin);
    if (c.allowed) {
      ASSERT_TRUE(result.has_value()) << result.error().to_string();
      EXPECT_TRUE(result->has_value());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().to_string(), "update installer URL is not allowlisted");
    }
  }
}

TEST(UpdateManifestCheck, ARelativeUrlFailsWithTheParsersText) {
  for (const std::string url : {"/downloads/Zembrik-0.3.0-linux-x86_64.deb",
                                "zembrik.example/x", "https://zembrik.example/a b"}) {
    const auto result = check("0.3.0", url, kUpdateSha);
    ASSERT_FALSE(result.has_value()) << url;
    EXPECT_EQ(result.error().contexts(), std::vector<std::string>{"parse update installer URL"})
        << url;
  }
}

TEST(UpdateManifestCheck, ChecksTheDigestFormLast) {
  const std::string upper(64, 'F');
  const auto passed = check("0.3.0", kUrl, upper);
  ASSERT_TRUE(passed.has_value() && passed->has_value());
  EXPECT_EQ((*passed)->sha256, upper);
  for (const std::string& sha :
       {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g", std::string()}) {
    EXPECT_EQ(check("0.3.0", kUrl, sha).error().to_string(), "update SHA-256 is invalid") << sha;
  }
  // With both bad, the URL's failure is the one reported.
  EXPECT_EQ(check("0.3.0", "http://zembrik.example/x", "g").error().to_string(),
            "update installer URL is not allowlisted");
}

}  // namespace
}  // namespace zb::wire::records_test
