// The client record, its credential header and the call shape every endpoint follows: which
// statuses count as success, and the phrase of each way a call fails.

#include <gtest/gtest.h>

#include "api_fixture.hpp"
#include "zb/multi_device/api/account_trust.hpp"
#include "zb/multi_device/api/device_link_status.hpp"
#include "zb/multi_device/api/presence_challenge.hpp"

namespace md_api_test {
namespace {

namespace md = zb::multi_device;
using zb::net::HttpMethod;

// The parse result is dereferenced unchecked while statics are initialised, so a malformed literal
// here would break the program before any test reports a failure.
const zb::Uuid kDevice = *zb::Uuid::parse("7c9e6679-7425-40de-944b-e07fc1f90ae7");
// Spelled in upper case here, while the reply and the expected request path hold the same ID in
// lower case. The tests therefore also rely on parsing either case and on writing lower case.
const zb::Uuid kLink = *zb::Uuid::parse("0F8E2A4C-1B3D-4E5F-8A9B-0C1D2E3F4A5B");
// A complete, valid reply that is served under many statuses, so in those rows the outcome depends
// on the status alone.
constexpr std::string_view kLinkSummary =
    R"({"link_id":"0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b","state":"claimed",)"
    R"("expires_at":"2026-12-15T07:00:00Z","target_name":"Phone","sas":"x"})";

// An origin is refused, not tidied: a trailing slash, an upper-case host, a path, plain http, a
// spelled-out port 443 and an empty string each fail, while port 8443 and an IP address pass.
// Request URLs are the origin followed by a path such as "/v2/account/devices", so an accepted
// trailing slash would double the slash between them.
TEST(MultiDeviceClient, OnlyACanonicalOriginBuildsAClient) {
  const struct {
    const char* origin;
    bool accepted;
  } cases[] = {
      {"https://chat.example.org", true},       {"https://chat.example.org:8443", true},
      {"https://127.0.0.1:8443", true},         {"https://chat.example.org/", false},
      {"https://Chat.example.org", false},      {"https://chat.example.org/api", false},
      {"http://chat.example.org", false},       {"https://chat.example.org:443", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    auto client = md::new_multi_device_client({"/data/client.db"}, c.origin, "", kDevice);
    if (!c.accepted) {
      ASSERT_FALSE(client);
      // The one context is the phrase meant for the caller. The reason given by the origin check
      // stays underneath as the cause, whose wording is not fixed here.
      EXPECT_EQ(client.error().contexts(),
                std::vector<std::string>{"multi-device server origin must be canonical HTTPS"});
      EXPECT_FALSE(client.error().cause().empty());
      continue;
    }
    ASSERT_TRUE(client) << client.error().to_string();
    EXPECT_EQ(client->origin, c.origin);
    EXPECT_EQ(client->credential, "");
    EXPECT_EQ(client->device_id, kDevice);
    EXPECT_EQ(client->store.path, "/data/client.db");
    ASSERT_NE(client->http, nullptr);
    // No settings were passed to the builder, so the client must carry the defaults. The
    // silent-server test below passes its own as a fifth argument.
    EXPECT_EQ(client->http->settings().connect_timeout, md::kMultiDeviceClientSettings.connect_timeout);
    EXPECT_EQ(client->http->settings().request_timeout, md::kMultiDeviceClientSettings.request_timeout);
  }
}

TEST(MultiDeviceClient, TheCredentialGoesOutExactlyAsStored) {
  // The spaces at both ends, the tab and the characters "=+/" would expose any trimming, escaping
  // or re-encoding on the way into the header.
  for (const std::string credential : {"tok", " spaced\ttoken ", "", "a=b+c/d"}) {
    SCOPED_TRACE(credential);
    auto client = md::new_multi_device_client({"db"}, "https://chat.example.org", credential, kDevice);
    ASSERT_TRUE(client);
    // The request is only built, not sent, so its URL and headers can be compared without a
    // server.
    const auto request = md::client_request(*client, HttpMethod::get, "/v2/account/devices");
    EXPECT_EQ(request.url(), "https://chat.example.org/v2/account/devices");
    if (credential.empty()) {
      EXPECT_TRUE(request.headers().empty()) << "no credential, no Authorization";
      continue;
    }
    // This count guards the indexing below and also shows that no other header was added.
    ASSERT_EQ(request.headers().size(), 1u);
    EXPECT_EQ(request.headers()[0].name, "Authorization");
    EXPECT_EQ(request.headers()[0].value, "Bearer " + credential);
    EXPECT_TRUE(request.headers()[0].secret);
  }
}

// Only 400 to 599 counts as a refusal. The other statuses go on to decoding, so 302 and 600 with a
// good body succeed, and an empty 204 fails as undecodable, not as rejected. The 400 and 599 rows
// carry the same good body, which shows that the status is judged before the body.
TEST(MultiDeviceClient, StatusesOutside400To599AreReadAsTheRecord) {
  const struct {
    std::string name;
    std::string response;
    std::string outer;  // empty: the summary is returned
    std::string cause;  // a part of the innermost text
  } cases[] = {
      {"200", http_response(200, kLinkSummary), "", ""},
      {"302 is not followed", http_response(302, kLinkSummary), "", ""},
      {"399", http_response(399, kLinkSummary), "", ""},
      {"600", http_response(600, kLinkSummary), "", ""},
      {"400", http_response(400, kLinkSummary), "device link status rejected", "400"},
      {"404", http_response(404, ""), "device link status rejected", "404"},
      {"599", http_response(599, kLinkSummary), "device link status rejected", "599"},
      {"empty 204", http_response(204, ""), "decode device link status", ""},
      {"not JSON", http_response(200, "<html>"), "decode device link status", ""},
      {"missing state", http_response(200, R"({"link_id":"0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b",)"
                                           R"("expires_at":"2026-12-15T07:00:00Z"})"),
       "decode device link status", "state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApiFixture fixture(c.response, kDevice);
    auto summary = fixture.run(md::fetch_device_link_status(fixture.client(), kLink));
    // A second request would mean that the 302 was followed or that a failed call was repeated.
    ASSERT_EQ(fixture.server().requests().size(), 1u);
    const std::string request = fixture.server().requests()[0];
    EXPECT_EQ(request_line(request), "GET /v2/device-links/0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b HTTP/1.1");
    EXPECT_TRUE(has_header_line(request, "Authorization: Bearer tok")) << request;
    if (c.outer.empty()) {
      ASSERT_TRUE(summary) << summary.error().to_string();
      EXPECT_EQ(summary->link_id, kLink);
      EXPECT_EQ(summary->state, zb::wire::LinkState::claimed);
      EXPECT_EQ(summary->target_name, "Phone");
      continue;
    }
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().outermost_phrase(), c.outer);
    // The phrase has to wrap a separate cause; an error holding nothing but the phrase fails here.
    EXPECT_NE(summary.error().cause(), c.outer);
    // The search runs over the whole error text. An empty part is found at position 0, so for
    // those rows this line checks nothing.
    EXPECT_NE(summary.error().to_string().find(c.cause), std::string::npos)
        << summary.error().to_string();
  }
}

TEST(MultiDeviceClient, NoResponseFailsWithTheSendPhrase) {
  // The scripted reply is a good one, so the failure can only come from the certificate.
  ApiFixture fixture(http_response(200, kLinkSummary), kDevice, /*trusted_certificate=*/false);
  auto summary = fixture.run(md::fetch_device_link_status(fixture.client(), kLink));
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().outermost_phrase(), "fetch device link");
  // The call fails before the request is sent, so the bearer credential does not reach a server
  // whose certificate is not trusted.
  EXPECT_TRUE(fixture.server().requests().empty());
}

// A server that accepts the connection and then says nothing fails the call within the
// client's time-outs: one that never completes TLS, and one that never answers the request.
TEST(MultiDeviceClient, ASilentServerFailsTheCallWithinItsTimeOut) {
  // Limits of 200 ms and 400 ms lie well under the three seconds allowed below. That leaves room
  // for a slow machine and still catches a call that hangs.
  const zb::net::HttpClientSettings quick{std::chrono::milliseconds(200),
                                          std::chrono::milliseconds(400)};
  const struct {
    std::string name;
    zb::test::Script script;
  } cases[] = {
      {"no TLS handshake", {std::nullopt, "", false}},
      {"no reply", {loopback_certificate(true), "", true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zb::test::ScriptedServer server(c.script);
    auto client = md::new_multi_device_client(
        {"db"}, fmt::format("https://127.0.0.1:{}", server.port()), "tok", kDevice, quick);
    ASSERT_TRUE(client) << client.error().to_string();
    // The clock starts before the runtime is built, so start-up time counts toward the bound. A
    // steady clock is not moved by changes to the system time.
    const auto started = std::chrono::steady_clock::now();
    zb::net::WorkerRuntime runtime;
    auto summary = runtime.run(md::fetch_device_link_status(*client, kLink));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().outermost_phrase(), "fetch device link");
    // The phrase is the same one an untrusted certificate gives. Only the failure kind, read back
    // out of the error, shows that a time-out ended the call.
    const auto failure = zb::net::http_failure(summary.error());
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind, zb::net::HttpFailure::timeout);
  }
}

// Each endpoint's own phrases for a refused status and for an empty 204.
TEST(MultiDeviceClient, EveryEndpointNamesItsOwnFailures) {
  using Call = std::function<zb::Status(ApiFixture&)>;
  // Keeps the error and drops the value, so that endpoints with different result types fit the one
  // Call signature.
  const auto status_of = [](auto result) -> zb::Status {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  const struct {
    std::string name;
    Call call;
    std::string rejected;
    std::string undecodable;
  } endpoints[] = {
      {"link status",
       [&](ApiFixture& f) { return status_of(f.run(md::fetch_device_link_status(f.client(), kLink))); },
       "device link status rejected", "decode device link status"},
      {"trust chain",
       [&](ApiFixture& f) { return status_of(f.run(md::refresh_account_trust(f.client()))); },
       "account trust chain rejected", "decode account trust chain"},
      {"presence challenge",
       [&](ApiFixture& f) { return status_of(f.run(md::create_presence_challenge(f.client(), 0))); },
       "user-presence challenge rejected", "decode user-presence challenge"},
  };
  // The presence challenge row passes a clock of 0, which does not matter: a 503 and an empty body
  // both fail before the window of accepted times is checked.
  for (const auto& endpoint : endpoints) {
    SCOPED_TRACE(endpoint.name);
    ApiFixture refused(http_response(503, "{}"), kDevice);
    const auto rejected = endpoint.call(refused);
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error().outermost_phrase(), endpoint.rejected);
    // An exact match, so neither the endpoint's name nor the response body may leak into the
    // cause.
    EXPECT_EQ(rejected.error().cause(), "HTTP status 503");

    ApiFixture empty(http_response(204, ""), kDevice);
    const auto undecodable = endpoint.call(empty);
    ASSERT_FALSE(undecodable);
    EXPECT_EQ(undecodable.error().outermost_phrase(), endpoint.undecodable);
  }
}

}  // namespace
}  // namespace md_api_test
