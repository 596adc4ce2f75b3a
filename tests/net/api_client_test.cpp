/*
 * Checks how the full and the quick API client records are built and what requests made from them
 * look like on the wire. Construction is tested as plain values: which tokens are refused, how the
 * origin is stored and which time-outs the record's HTTP client received. Two further tests send
 * requests to a scripted server, one to see the path and the token as they arrive, the other to
 * wait out the quick client's connect limit.
 */
#include "zb/net/api_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "net/net_test_support.hpp"
#include "net/scripted_server.hpp"
#include "net/test_pki.hpp"

namespace zb::test {
namespace {

using net::HttpMethod;
using ::testing::HasSubstr;

const Uuid kDevice = *Uuid::parse("7c9e6679-7425-40de-944b-e07fc1f90ae7");
// Gives each byte a different value, 1, 8, 15 and so on up to 218 for the last of 32, so a shifted
// or shortened copy would not compare equal.
const net::PickleKey kKey = [] {
  net::PickleKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return key;
}();

// One origin and token pair, given to both constructors. When it is not accepted, stored_origin is
// unused.
struct ConstructionCase {
  std::string name;
  std::string origin;
  std::string token;
  std::string stored_origin;  // when accepted
  bool accepted;
};

// A token is refused when nothing but white space is in it, Unicode white space included;
// otherwise it is kept as given. The origin is not validated here: it loses its trailing slashes,
// so "///" becomes the empty text and is still accepted.
TEST(ApiClient, ConstructionTestsTheTokenAndStripsTrailingSlashes) {
  const std::vector<ConstructionCase> cases = {
      {"plain origin and token", "https://127.0.0.1:8443", "tok", "https://127.0.0.1:8443", true},
      {"three trailing slashes", "https://chat.example///", "tok", "https://chat.example", true},
      {"only slashes", "///", "tok", "", true},
      {"empty origin", "", "tok", "", true},
      {"path and upper-case scheme kept", "HTTPS://Chat.Example/api/", "tok",
       "HTTPS://Chat.Example/api", true},
      {"token with surrounding blanks", "https://h", "  tok \t", "https://h", true},
      {"zero-width space is not white space", "https://h", "\u200B", "https://h", true},
      {"byte-order mark is not white space", "https://h", "\uFEFF", "https://h", true},
      {"invalid UTF-8 is not white space", "https://h", "\xC2", "https://h", true},
      {"empty token", "https://h", "", "", false},
      {"blanks, tabs and line breaks", "https://h", " \t\r\n \v\f ", "", false},
      {"Unicode white space", "https://h",
       "\u00A0\u1680\u2000\u200A\u2028\u2029\u202F\u205F\u3000\u0085", "", false},
      {"blank token, whatever the origin", "not an origin at all", "   ", "", false},
  };
  for (const ConstructionCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto full = net::new_api_client("/data/client.sqlite3", c.origin, c.token, kDevice, kKey);
    auto quick = net::new_quick_api_client("/data/client.sqlite3", c.origin, c.token);
    if (!c.accepted) {
      ASSERT_FALSE(full);
      ASSERT_FALSE(quick);
      EXPECT_EQ(full.error().to_string(), "access token cannot be empty");
      EXPECT_EQ(quick.error().to_string(), "access token cannot be empty");
      // A refused case has no records to look into, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(full) << full.error().to_string();
    ASSERT_TRUE(quick) << quick.error().to_string();
    EXPECT_EQ(full->origin, c.stored_origin);
    EXPECT_EQ(quick->origin, c.stored_origin);
    // The blanks around an accepted token must survive; "  tok \t" is stored with all of them.
    EXPECT_EQ(full->access_token, c.token);
    EXPECT_EQ(quick->access_token, c.token);
    EXPECT_EQ(full->db_path, "/data/client.sqlite3");
    EXPECT_EQ(full->device_id, kDevice);
    EXPECT_EQ(full->pickle_key, kKey);
  }
}

// Reads the configured limits without waiting for them, so this test stays quick.
TEST(ApiClient, EachRecordHasItsOwnTimeOuts) {
  using std::chrono::seconds;
  const auto full = net::new_api_client("db", "https://h", "tok", kDevice, kKey);
  const auto quick = net::new_quick_api_client("db", "https://h", "tok");
  ASSERT_TRUE(full && quick);
  EXPECT_EQ(full->http_client->settings().connect_timeout, seconds(15));
  EXPECT_EQ(full->http_client->settings().request_timeout, seconds(180));
  EXPECT_EQ(quick->http_client->settings().connect_timeout, seconds(10));
  EXPECT_EQ(quick->http_client->settings().request_timeout, seconds(45));
}

TEST(ApiClient, RequestsCarryTheUntrimmedTokenToTheOriginsPath) {
  TestPki pki;
  ScriptedServer server({pki.loopback(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n[]", false});
  // The origin ends in two slashes and the path begins with one. Were they not stripped, the URL
  // checked below would hold three in a row.
  const auto client = net::new_quick_api_client(
      "db", fmt::format("https://127.0.0.1:{}//", server.port()), " tok with blanks ");
  ASSERT_TRUE(client);
  auto request = net::authorized_request(*client, HttpMethod::get, "/v2/conversations");
  EXPECT_EQ(request.url(), fmt::format("https://127.0.0.1:{}/v2/conversations", server.port()));
  net::WorkerRuntime runtime;
  // The second argument of send is the largest body accepted, in bytes; the two bytes of "[]" fit
  // easily.
  const auto response = runtime.run(client->http_client->send(std::move(request), 64));
  ASSERT_TRUE(response) << response.error().to_string();
  EXPECT_EQ(response->body, "[]");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_THAT(server.requests()[0], HasSubstr("GET /v2/conversations HTTP/1.1\r\n"));
  // HTTP field values exclude trailing white space (RFC 9110, section 5.5): the leading blanks
  // travel after "Bearer ", the trailing one cannot.
  EXPECT_THAT(server.requests()[0], HasSubstr("Authorization: Bearer  tok with blanks\r\n"));
}

TEST(ApiClient, QuickClientGivesUpConnectingAfterTenSeconds) {
  // Without a certificate the server accepts the TCP connection and never starts TLS, so the call
  // stays in its connecting phase until that limit ends it.
  ScriptedServer silent({std::nullopt, "", true});
  const auto client =
      net::new_quick_api_client("db", fmt::format("https://127.0.0.1:{}", silent.port()), "tok");
  ASSERT_TRUE(client);
  const auto started = std::chrono::steady_clock::now();
  net::WorkerRuntime runtime;
  const auto response = runtime.run(
      client->http_client->send(net::authorized_request(*client, HttpMethod::get, "/health"), 64));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(response);
  EXPECT_THAT(response.error().to_string(), HasSubstr("no connection within 10 s"));
  EXPECT_GE(elapsed, std::chrono::seconds(10));
  // Far below the whole-request limit of 45 seconds, so a call ended by that one would fail here.
  EXPECT_LT(elapsed, std::chrono::seconds(12));
}

}  // namespace
}  // namespace zb::test
