// The real time-outs of the API client records against servers that never answer. Minutes
// long, so they run under the soak label only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "net/scripted_server.hpp"
#include "net/test_pki.hpp"
#include "zb/net/api_client.hpp"
#include "zb/net/runtime.hpp"

namespace zb::test {
namespace {

using std::chrono::seconds;

// One client record, the way the server keeps it waiting, and the limit that has to end the call.
// The text names the limit that fired, so the right duration for the wrong reason is caught too.
struct Case {
  std::string name;
  bool full;  // ApiClient, or QuickApiClient
  bool tls;   // false: the connection is never established
  seconds expected;
  std::string text;
};

// The cases run one after the other and wait for 15, 180 and 45 seconds, four minutes together.
TEST(ApiClientTimeoutSoak, RecordsGiveUpAfterTheirTimeOuts) {
  TestPki pki;
  const std::vector<Case> cases = {
      {"full client, connection never established", true, false, seconds(15),
       "no connection within 15 s"},
      {"full client, response never completes", true, true, seconds(180),
       "no complete response within 180 s"},
      {"quick client, response never completes", false, true, seconds(45),
       "no complete response within 45 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With a certificate the handshake succeeds and the server sends three of ten announced bytes,
    // then stalls. Without one the connecting phase never ends.
    ScriptedServer server({c.tls ? std::optional(pki.loopback()) : std::nullopt,
                           "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true});
    const std::string origin = fmt::format("https://127.0.0.1:{}", server.port());
    // The shared pointer keeps the HTTP client alive after the temporary record it was taken from
    // is gone, which is why the request below is built from the origin and the token.
    std::shared_ptr<net::HttpClient> http;
    if (c.full) {
      http = net::new_api_client("db", origin, "tok", Uuid{}, net::PickleKey{})->http_client;
    } else {
      http = net::new_quick_api_client("db", origin, "tok")->http_client;
    }
    const auto started = std::chrono::steady_clock::now();
    net::WorkerRuntime runtime;
    const auto response = runtime.run(
        http->send(net::authorized_request(origin, "tok", net::HttpMethod::get, "/slow"), 64));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(response);
    EXPECT_THAT(response.error().to_string(), ::testing::HasSubstr(c.text));
    EXPECT_GE(elapsed, c.expected);
    EXPECT_LT(elapsed, c.expected + seconds(2));
  }
}

}  // namespace
}  // namespace zb::test
