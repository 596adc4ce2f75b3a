// Session records: the activation body and reply, the stored session with its loader fallback,
// refresh and link replies, and the update manifest.

#include <gtest/gtest.h>

#include "records_test_support.hpp"
#include "zb/wire/records/session.hpp"

namespace zb::wire::records_test {
namespace {

static_assert(!WireRecord<ActivateRequest>, "the activation body has no reader");
static_assert(!Writable<ActivateResponse> && !Writable<RefreshedSession> &&
                  !Writable<BootstrapCredential> && !Writable<LinkedDeviceCredentials> &&
                  !Writable<WindowsUpdateManifest>,
              "replies the program only reads have no writer");

TEST(ActivateRequest, WritesThreeKeysWithTheKeyAsNumbers) {
  ActivateRequest request{"INV-1", "Ann \"A\"", {}};
  for (std::size_t i = 0; i < 32; ++i)
    request.device_public_key[i] = static_cast<std::uint8_t>(i * 8);
  std::string numbers;
  for (int i = 0; i < 32; ++i) numbers += (i > 0 ? "," : "") + std::to_string(i * 8);
  const std::string golden =
      R"({"invite_token":"INV-1","display_name":"Ann \"A\"","device_public_key":[)" + numbers +
      "]}";
  EXPECT_EQ(write_activate_request(request), golden);
  expect_json_body_rules([&](FakeRequest& r) { json_body_activate(r, request); }, golden);
}

TEST(ActivateResponse, ReadsAnyUuidFormAndNeedsTheToken) {
  expect_accepted<ActivateResponse>({
      {"upper_case_digits",
       R"({"user_id":"AAAAAAAABBBB4CCC8DDDEEEEEEEEEEEE","device_id":)" + in_quotes(kIdA) +
           R"(,"access_token":"t"})",
       ActivateResponse{id(kIdB), id(kIdA), "t"}},
  });
  expect_refused<ActivateResponse>({
      {"no_token", R"({"user_id":)" + in_quotes(kIdB) + R"(,"device_id":)" + in_quotes(kIdA) + "}",
       FailureKind::missing_key, "missing key `access_token`"},
      {"short_array", R"([")" + std::string(kIdB) + R"("])", FailureKind::invalid_length,
       "invalid length 1, expected struct ActivateResponse with 3 elements"},
  });
}

TEST(StoredSession, IsAlwaysWrittenWithFiveKeys) {
  expect_golden(StoredSession{1, "acc", "", std::nullopt, std::nullopt},
                R"({"version":1,"access_token":"acc","refresh_token":"","access_expires_at":null,)"
                R"("refresh_expires_at":null})",
                write_stored_session);
  expect_golden(
      StoredSession{1, "acc", "ref", "2026-01-02T03:04:05Z", "2026-02-01T00:00:00Z"},
      R"({"version":1,"access_token":"acc","refresh_token":"ref",)"
      R"("access_expires_at":"2026-01-02T03:04:05Z","refresh_expires_at":"2026-02-01T00:00:00Z"})",
      write_stored_session);
}

TEST(StoredSession, MissingTrailingValuesTakeTheirAbsentForms) {
  const StoredSession minimal{1, "acc", "", std::nullopt, std::nullopt};
  expect_accepted<StoredSession>({
      {"version_and_token", R"({"version":1,"access_token":"acc"})", minimal},
      {"expiries_null",
       R"({"access_expires_at":null,"refresh_expires_at":null,"access_token":"acc","version":1})",
       minimal},
      {"array_of_two", R"([1,"acc"])", minimal},
      {"array_of_three", R"([1,"acc","ref"])",
       StoredSession{1, "acc", "ref", std::nullopt, std::nullopt}},
      {"array_of_five_with_nulls", R"([1,"acc","",null,"r"])",
       StoredSession{1, "acc", "", std::nullopt, "r"}},
      {"other_version", R"({"version":7,"access_token":"acc"})",
       StoredSession{7, "acc", "", std::nullopt, std::nullopt}},
  });
  expect_refused<StoredSession>({
      {"refresh_token_null", R"({"version":1,"access_token":"acc","refresh_token":null})",
       FailureKind::invalid_type, "invalid type: null, expected a string"},
      {"array_of_one", "[1]", FailureKind::invalid_length,
       "invalid length 1, expected struct StoredSession with 5 elements"},
      {"no_version", R"({"access_token":"acc"})", FailureKind::missing_key,
       "missing key `version`"},
  });
}

TEST(StoredSession, LoaderTakesAnUnreadableTextAsTheAccessToken) {
  struct Case {
    const char* name;
    std::string stored;
    StoredSession expected;
  };
  const std::vector<Case> cases = {
      {"record", R"({"version":1,"access_token":"acc","refresh_token":"r"})",
       StoredSession{1, "acc", "r", std::nullopt, std::nullopt}},
      {"plain_token", "tok-123", StoredSession{0, "tok-123", "", std::nullopt, std::nullopt}},
      {"refresh_token_null", R"({"version":1,"access_token":"acc","refresh_token":null})",
       StoredSession{0, R"({"version":1,"access_token":"acc","refresh_token":null})", "",
                     std::nullopt, std::nullopt}},
      {"empty", "", StoredSession{0, "", "", std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(stored_session_from_text(c.stored), c.expected) << c.name;
}

TEST(SessionReplies, BecomeVersionOneStoredSessions) {
  const RefreshedSession refreshed{"a2", "r2", "2026-01-02T03:04:05Z", "2026-03-01T00:00:00Z"};
  EXPECT_EQ(session_after_refresh(refreshed),
            (StoredSession{1, "a2", "r2", "2026-01-02T03:04:05Z", "2026-03-01T00:00:00Z"}));
  const LinkedDeviceCredentials linked{id(kIdA), "a3", "r3", "x1", "x2", {1, "h", 0, std::nullopt}};
  EXPECT_EQ(session_after_link(linked), (StoredSession{1, "a3", "r3", "x1", "x2"}));
  const LinkedDeviceCredentials without_expiry{
      id(kIdA), "a4", "r4", std::nullopt, std::nullopt, {1, "h", 0, std::nullopt}};
  EXPECT_EQ(session_after_link(without_expiry),
            (StoredSession{1, "a4", "r4", std::nullopt, std::nullopt}));
  EXPECT_EQ(session_after_activation(ActivateResponse{id(kIdA), id(kIdB), "a1"}),
            (StoredSession{1, "a1", "", std::nullopt, std::nullopt}));
}

TEST(RefreshedSession, NeedsAllFourValues) {
  expect_accepted<RefreshedSession>({
      {"object",
       R"({"access_token":"a","refresh_token":"r","access_expires_at":"x","refresh_expires_at":"y"})",
       RefreshedSession{"a", "r", "x", "y"}},
  });
  expect_refused<RefreshedSession>({
      {"access_expiry_null",
       R"({"access_token":"a","refresh_token":"r","access_expires_at":null,"refresh_expires_at":"y"})",
       FailureKind::invalid_type, "invalid type: null, expected a string"},
      {"refresh_expiry_missing",
       R"({"access_token":"a","refresh_token":"r","access_expires_at":"x"})",
       FailureKind::missing_key, "missing key `refresh_expires_at`"},
      {"array_of_three", R"(["a","r","x"])", FailureKind::invalid_length,
       "invalid length 3, expected struct RefreshedSession with 4 elements"},
  });
}

TEST(LinkReplies, ReadCredentialAndBoundary) {
  expect_accepted<BootstrapCredential>({
      {"array_credential_first", R"(["Y3JlZA","2026-01-02T03:04:05Z"])",
       BootstrapCredential{"Y3JlZA", "2026-01-02T03:04:05Z"}},
  });
  const std::string head =
      R"({"device_id":)" + in_quotes(kIdC) +
      R"(,"access_token":"a","refresh_token":"r","access_expires_at":"x","refresh_expires_at":"y")";
  expect_accepted<LinkedDeviceCredentials>({
      {"boundary_without_commit_time",
       head + R"(,"boundary":{"sequence":2,"head_hash":"h","revocation_epoch":0}})",
       LinkedDeviceCredentials{id(kIdC), "a", "r", "x", "y", {2, "h", 0, std::nullopt}}},
      {"expiries_null_or_absent",
       R"({"device_id":)" + in_quotes(kIdC) +
           R"(,"access_token":"a","refresh_token":"r","access_expires_at":null,)"
           R"("boundary":{"sequence":2,"head_hash":"h","revocation_epoch":0}})",
       LinkedDeviceCredentials{
           id(kIdC), "a", "r", std::nullopt, std::nullopt, {2, "h", 0, std::nullopt}}},
  });
  expect_refused<LinkedDeviceCredentials>({
      {"no_boundary", head + "}", FailureKind::missing_key, "missing key `boundary`"},
      {"short_boundary", head + R"(,"boundary":[2,"h"]})", FailureKind::invalid_length,
       "invalid length 2, expected struct RevocationBoundary with 4 elements"},
  });
}

TEST(WindowsUpdateManifest, MatchesTheCamelCaseKeyExactly) {
  const std::string sha(64, 'a');
  expect_accepted<WindowsUpdateManifest>({
      {"object", R"({"version":"0.2.29","installerUrl":"https://h/x","sha256":")" + sha + "\"}",
       WindowsUpdateManifest{"0.2.29", "https://h/x", sha}},
      {"any_version_text", R"(["not a version","u","s"])",
       WindowsUpdateManifest{"not a version", "u", "s"}},
  });
  expect_refused<WindowsUpdateManifest>({
      {"capital_url",
       R"({"version":"0.2.29","installerURL":"https://h/x","sha256":")" + sha + "\"}",
       FailureKind::missing_key, "missing key `installerUrl`"},
      {"snake_case",
       R"({"version":"0.2.29","installer_url":"https://h/x","sha256":")" + sha + "\"}",
       FailureKind::missing_key, "missing key `installerUrl`"},
  });
}

}  // namespace
}  // namespace zb::wire::records_test
