/*
 * Tests the HTTPS client against scripted servers that answer with fixed bytes, stall, hang up or
 * present a bad certificate. The cases follow a request from its building through connecting, the
 * handshake and the reading of the body, and check at each stage which error comes out and what
 * the server got to see. Others cover the reuse of connections, the kind attached to each failure,
 * and log lines that must not show secrets. Most tests are tables: a loop sets up a new server for
 * each case, sends, and compares the result with the row.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <cstdlib>

#include "net/net_test_support.hpp"
#include "net/scripted_replies.hpp"
#include "net/scripted_server.hpp"
#include "net/test_pki.hpp"
#include "zb/net/http.hpp"
#include "zb/net/log.hpp"
#include "zb/wire/records/session.hpp"
#include "zb/wire/wire.hpp"

namespace zb::test {
namespace {

using net::HttpClientSettings;
using net::HttpMethod;
using net::HttpRequest;
using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::Not;

// A call that succeeds gives "no error", which matches none of the expected pieces of text, so an
// unexpected success fails with a readable message.
std::string error_text(const Result<net::HttpResponse>& result) {
  return result ? std::string("no error") : result.error().to_string();
}

class HttpClientTest : public ::testing::Test {
 protected:
  TestPki pki_;
};

struct TimeoutCase {
  std::string name;
  bool tls;  // false: the server accepts TCP and never starts TLS
  std::string response;
  // The first value limits connecting including the TLS handshake, the second the whole exchange;
  // an absent value means no limit.
  HttpClientSettings settings;
  // Empty marks the case that must still be waiting when the test stops looking.
  std::string expected;
  milliseconds fires_after;
};

TEST_F(HttpClientTest, TimeOutsBoundConnectingAndTheWholeExchange) {
  // Where a call has to fail, one limit is short and the other is 5000 ms, so the text and the
  // elapsed time both tell which of them ended it.
  const std::vector<TimeoutCase> cases = {
      {"silent server, connect time-out",
       false,
       "",
       {milliseconds(300), milliseconds(5000)},
       "no connection within 300 ms",
       milliseconds(300)},
      {"silent server, shorter whole-request time-out",
       false,
       "",
       {milliseconds(5000), milliseconds(300)},
       "no complete response within 300 ms",
       milliseconds(300)},
      {"no response after the request",
       true,
       "",
       {milliseconds(5000), milliseconds(400)},
       "no complete response within 400 ms",
       milliseconds(400)},
      {"stall in the middle of the body",
       true,
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
       {milliseconds(5000), milliseconds(400)},
       "no complete response within 400 ms",
       milliseconds(400)},
      {"connect time-out alone, slow body is not bounded by it",
       true,
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
       {milliseconds(300), std::nullopt},
       "",
       milliseconds(0)},
  };
  for (const TimeoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The last value makes the server hold the connection open after its scripted bytes instead of
    // closing it.
    Script script{c.tls ? std::optional(pki_.loopback()) : std::nullopt, c.response, true};
    ScriptedServer server(script);
    if (c.expected.empty()) {
      // Without a whole-request time-out the stalled body keeps the call waiting; check that it
      // is still waiting well after the connect time-out, then let the server end it.
      auto client = net::HttpClient::build(c.settings);
      ASSERT_TRUE(client);
      net::WorkerRuntime runtime;
      // Stays empty until the coroutine finishes, which is how the test sees that the call has not
      // returned.
      std::optional<Result<net::HttpResponse>> outcome;
      // The coroutine works on the locals above by reference, so they must outlive its run.
      boost::asio::co_spawn(
          runtime.context(),
          [&]() -> boost::asio::awaitable<void> {
            outcome = co_await (*client)->send(get(server.url("127.0.0.1", "/slow")), 1024);
          },
          boost::asio::detached);
      // Three times the connect limit of 300 ms: were the slow body bounded by it, the call would
      // have ended by now.
      runtime.context().run_for(milliseconds(900));
      EXPECT_FALSE(outcome.has_value());
      // This call has neither a result nor a measured time, so the checks below do not apply to
      // it.
      continue;
    }
    const auto started = std::chrono::steady_clock::now();
    const auto result = send_once(c.settings, get(server.url("127.0.0.1", "/slow")));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_THAT(error_text(result), HasSubstr(c.expected));
    EXPECT_GE(elapsed, c.fires_after);
    // The slack stays well below the other limit of 5000 ms: with 400 ms expected, the call must
    // end before 1900 ms.
    EXPECT_LT(elapsed, c.fires_after + milliseconds(1500));
  }
}

struct BodyCase {
  std::string name;
  std::string response;
  std::uint64_t body_limit;
  std::optional<unsigned> status;  // none: the call fails
  // The exact body when a status is expected, otherwise a piece of the error text.
  std::string body_or_error;
};

TEST_F(HttpClientTest, ReadsBodiesWithinTheCallersLimit) {
  // The limit is inclusive: 8 bytes pass under a limit of 8, and 9 do not. A chunked body
  // announces no total, so it has to be counted as it arrives; its two chunks of 5 bytes make 10.
  // An error status is an ordinary response here and comes back with its body.
  const std::vector<BodyCase> cases = {
      {"body of exactly the limit", "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n12345678", 8, 200,
       "12345678"},
      {"declared body one byte over the limit",
       "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n123456789", 8, std::nullopt,
       "response body exceeds the limit of 8 bytes"},
      {"chunked body over the limit",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n5\r\nfghij\r\n0\r\n\r\n",
       8, std::nullopt, "response body exceeds the limit of 8 bytes"},
      {"connection closed inside the body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 64,
       std::nullopt, "response ended before its body was complete"},
      {"204 without a body", "HTTP/1.1 204 No Content\r\n\r\n", 64, 204, ""},
      {"error status with its body", "HTTP/1.1 409 Conflict\r\nContent-Length: 4\r\n\r\nbusy", 64,
       409, "busy"},
      {"not HTTP at all", "nonsense\r\n\r\n", 64, std::nullopt, "read response"},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({pki_.loopback(), c.response, false});
    const auto result = send_once(kPatient, get(server.url("127.0.0.1", "/body")), c.body_limit);
    if (c.status) {
      ASSERT_TRUE(result) << result.error().to_string();
      EXPECT_EQ(result->status, *c.status);
      EXPECT_EQ(result->body, c.body_or_error);
    } else {
      EXPECT_THAT(error_text(result), HasSubstr(c.body_or_error));
    }
  }
}

// A followed redirect could carry the bearer token and the secret header to a server the caller
// never chose. The response is therefore handed back with its Location, and the decision stays
// with the caller.
TEST_F(HttpClientTest, RedirectsAreReturnedAndNeverFollowed) {
  for (const unsigned status : {301u, 302u, 303u, 307u, 308u}) {
    SCOPED_TRACE(status);
    // The target would answer properly if it were contacted, so a followed redirect would show up
    // as status 200.
    ScriptedServer elsewhere(
        {pki_.loopback(), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false});
    const std::string location = elsewhere.url("127.0.0.1", "/stolen");
    ScriptedServer origin(
        {pki_.loopback(),
         fmt::format("HTTP/1.1 {} Moved\r\nLocation: {}\r\nContent-Length: 0\r\n\r\n", status,
                     location),
         false});
    HttpRequest request(HttpMethod::post, origin.url("127.0.0.1", "/v2/events"));
    request.set_bearer_token("bearer-secret");
    request.set_secret_header("X-Link-Capability", "capability-secret");
    const auto result = send_once(kPatient, request);
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(result->status, status);
    EXPECT_EQ(result->header("location"), location);
    // Counts connections and not requests, so even an opened connection without a request would be
    // noticed.
    EXPECT_EQ(elsewhere.connections(), 0);
    ASSERT_EQ(origin.requests().size(), 1u);
    EXPECT_THAT(origin.requests()[0], HasSubstr("Authorization: Bearer bearer-secret\r\n"));
  }
}

TEST_F(HttpClientTest, ControlBytesInHeaderValuesRefuseTheSendBeforeConnecting) {
  struct Case {
    std::string name;
    std::string value;
    bool secret;
    bool refused;
  };
  // The NUL case gives its length of 6, because a text built from the bare literal would end at
  // the NUL and hold just "to". In the other byte cases the hexadecimal escape ends at the "k",
  // which is not a hexadecimal digit.
  const std::vector<Case> cases = {
      {"line feed in a bearer token", "tok\nen", true, true},
      {"carriage return in a bearer token", "tok\ren", true, true},
      {"byte 0x01", std::string("to\x01ken"), true, true},
      {"byte 0x1F", std::string("to\x1Fken"), true, true},
      {"DEL", std::string("to\x7Fken"), true, true},
      {"NUL", std::string("to\0ken", 6), true, true},
      {"line feed in a plain header", "a\nb", false, true},
      {"tab is allowed", "tok\ten", true, false},
      {"bytes above 0x7F are allowed", "tok\xC3\xA9n", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({pki_.loopback(), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false});
    HttpRequest request(HttpMethod::get, server.url("127.0.0.1", "/x"));
    if (c.secret) {
      request.set_bearer_token(c.value);
    } else {
      request.set_header("X-Note", c.value);
    }
    const auto result = send_once(kPatient, request);
    if (c.refused) {
      EXPECT_THAT(error_text(result), HasSubstr("holds a control character"));
      // The message may name the header, but must not repeat the value, which can be a token.
      EXPECT_THAT(error_text(result), Not(HasSubstr(c.value)));
      // The check comes before connecting; a line feed that got through could otherwise end the
      // header and begin another one.
      EXPECT_EQ(server.connections(), 0);
    } else {
      ASSERT_TRUE(result) << result.error().to_string();
      ASSERT_EQ(server.requests().size(), 1u);
      EXPECT_THAT(server.requests()[0], HasSubstr("Bearer " + c.value + "\r\n"));
    }
  }
}

TEST_F(HttpClientTest, TheServersCertificateMustBeTrustedAndNameTheHost) {
  struct Case {
    std::string name;
    std::vector<std::string> dns_names;
    std::vector<std::string> ip_addresses;
    bool trusted_issuer;
    std::string host;
    // A piece of the verification error, looked for next to the words "TLS handshake".
    std::string refusal;  // empty: accepted
    std::string sni;      // what the server saw, when accepted
  };
  // An IP literal is matched against the certificate's IP addresses alone, so an address written
  // as a DNS name does not count, and a host name is not satisfied by an IP entry. No server name
  // is sent for an IP literal, hence the empty one in the first case.
  const std::vector<Case> cases = {
      {"IP literal matching the certificate's IP", {}, {"127.0.0.1"}, true, "127.0.0.1", "", ""},
      {"host name matching the certificate's name",
       {"localhost"},
       {},
       true,
       "localhost",
       "",
       "localhost"},
      {"IP literal, certificate for another name",
       {"other.test"},
       {},
       true,
       "127.0.0.1",
       "IP address mismatch",
       ""},
      {"IP literal, address written as a DNS name",
       {"127.0.0.1"},
       {},
       true,
       "127.0.0.1",
       "IP address mismatch",
       ""},
      {"host name, certificate for the IP only",
       {},
       {"127.0.0.1"},
       true,
       "localhost",
       "hostname mismatch",
       ""},
      {"certificate from a CA nobody trusts",
       {"localhost"},
       {"127.0.0.1"},
       false,
       "127.0.0.1",
       "unable to get local issuer certificate",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({pki_.issue(c.dns_names, c.ip_addresses, c.trusted_issuer),
                           "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false});
    HttpRequest request(HttpMethod::get, server.url(c.host, "/health"));
    request.set_bearer_token("never-to-an-unverified-server");
    const auto result = send_once(kPatient, request);
    if (c.refusal.empty()) {
      ASSERT_TRUE(result) << result.error().to_string();
      EXPECT_EQ(result->body, "ok");
      // One element also means that the request took a single connection.
      EXPECT_EQ(server.server_names(), std::vector<std::string>{c.sni});
    } else {
      EXPECT_THAT(error_text(result), HasSubstr("TLS handshake"));
      EXPECT_THAT(error_text(result), HasSubstr(c.refusal));
      // Verification must finish before any part of the request is written, or the bearer token
      // would already be out.
      EXPECT_TRUE(server.requests().empty());
    }
  }
}

TEST_F(HttpClientTest, LogLinesNeverShowSecretHeaders) {
  std::vector<std::string> lines;
  // The sink writes into a local vector by reference, so it has to be removed before the test
  // ends.
  net::set_log_sink([&](std::string_view line) { lines.emplace_back(line); });
  ScriptedServer server({pki_.loopback(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false});
  ScriptedServer untrusted({pki_.issue({}, {"127.0.0.1"}, false), "", false});

  // The query holds a secret as well: the log line is expected to stop at the path.
  HttpRequest good(HttpMethod::get, server.url("127.0.0.1", "/v2/sync?cursor=query-secret"));
  good.set_bearer_token("token-secret-1");
  good.set_secret_header("X-Bootstrap-Credential", "header-secret-2");
  good.set_header("X-Plain", "visible");
  HttpRequest refused(HttpMethod::get, server.url("127.0.0.1", "/v2/sync"));
  // The line feed makes this request fail before it is sent, which covers the line logged for a
  // refusal.
  refused.set_bearer_token("token-secret-3\n");
  HttpRequest unverified(HttpMethod::get, untrusted.url("127.0.0.1", "/v2/sync"));
  unverified.set_bearer_token("token-secret-4");
  EXPECT_TRUE(send_once(kPatient, good));
  EXPECT_FALSE(send_once(kPatient, refused));
  EXPECT_FALSE(send_once(kPatient, unverified));
  // Detaches the sink before the lines are examined; left in place, it would refer to a destroyed
  // vector once the test returned.
  net::set_log_sink({});

  // One line for each send, failed ones included, in the order of the calls.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr("GET https://127.0.0.1:" + std::to_string(server.port()) +
                                  "/v2/sync -> 200"));
  EXPECT_THAT(lines[0], HasSubstr("Authorization: [redacted]"));
  EXPECT_THAT(lines[0], HasSubstr("X-Bootstrap-Credential: [redacted]"));
  EXPECT_THAT(lines[0], HasSubstr("X-Plain: visible"));
  EXPECT_THAT(lines[1], HasSubstr("holds a control character"));
  EXPECT_THAT(lines[2], HasSubstr("TLS handshake"));
  for (const std::string& line : lines) {
    // These endings match any longer form too: "secret-1" is found in "token-secret-1" as well as
    // on its own.
    for (const char* secret : {"secret-1", "secret-2", "secret-3", "secret-4", "query-secret"}) {
      EXPECT_THAT(line, Not(HasSubstr(secret)));
    }
  }
}

constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// Sends `count` requests one after the other through one client on one run time and returns
// the bodies, or the first error.
Result<std::vector<std::string>> send_in_turn(const ScriptedServer& server, int count) {
  auto client = net::HttpClient::build(kPatient);
  if (!client) return std::unexpected(client.error());
  // One run time for all the requests, because a connection is kept for one client on one run
  // time; a new one for each request would never reuse anything.
  net::WorkerRuntime runtime;
  std::vector<std::string> bodies;
  for (int n = 0; n < count; ++n) {
    auto response = runtime.run((*client)->send(get(server.url("127.0.0.1", "/again")), 64));
    if (!response) return std::unexpected(std::move(response.error()));
    bodies.push_back(std::move(response->body));
  }
  return bodies;
}

TEST_F(HttpClientTest, AConnectionCarriesTheClientsNextRequestWhileTheServerKeepsItOpen) {
  struct Case {
    std::string name;
    // The fourth value is the number of requests the server answers on one connection. Together
    // with the stall flag it decides whether the server then closes at once or waits for the next
    // request and hangs up on it.
    Script script;
    int connections;  // for three requests
  };
  // Three requests need one connection if it can be kept and three if each answer ends it.
  // HTTP/1.0 closes unless keep-alive is agreed, so that answer ends its connection although the
  // server was ready for three requests.
  const std::vector<Case> cases = {
      {"kept open by the server", {pki_.loopback(), std::string(kOk), false, 3}, 1},
      {"closed by the server's answer",
       {pki_.loopback(), "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok",
        false, 3},
       3},
      {"closed unannounced after each answer", {pki_.loopback(), std::string(kOk), false, 1}, 3},
      // The kept connection is open when the next request goes out; the server hangs up on it
      // instead of answering, so the request goes again on a new connection.
      {"hung up when the next request arrives", {pki_.loopback(), std::string(kOk), true, 1}, 3},
      {"HTTP/1.0 without keep-alive",
       {pki_.loopback(), "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false, 3},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    const auto bodies = send_in_turn(server, 3);
    ASSERT_TRUE(bodies) << bodies.error().to_string();
    // The caller must not notice a lost connection: each request yields its body, the repeated
    // ones too.
    EXPECT_EQ(*bodies, std::vector<std::string>(3, "ok"));
    EXPECT_EQ(server.connections(), c.connections);
    EXPECT_EQ(server.requests().size(), 3u);
    for (const std::string& request : server.requests()) {
      // Asking the server to close would defeat the reuse.
      EXPECT_THAT(request, Not(HasSubstr("Connection: close")));
    }
  }
}

TEST_F(HttpClientTest, ConnectionsAreKeptOnlyForTheSameClientOnTheSameRunTime) {
  // Four requests are allowed on each connection, more than this test sends, so the server is
  // never the reason for a new one.
  ScriptedServer server({pki_.loopback(), std::string(kOk), false, 4});
  const auto request = [&] { return get(server.url("127.0.0.1", "/mine")); };
  auto first = net::HttpClient::build(kPatient);
  auto second = net::HttpClient::build(kPatient);
  ASSERT_TRUE(first && second);
  {
    net::WorkerRuntime runtime;
    EXPECT_TRUE(runtime.run((*first)->send(request(), 64)));
    EXPECT_TRUE(runtime.run((*second)->send(request(), 64)));
    EXPECT_TRUE(runtime.run((*first)->send(request(), 64)));
    // One connection for each client; the third request goes over the one that the first client
    // already had.
    EXPECT_EQ(server.connections(), 2);
  }
  // The first run time is gone at the end of the block above. The same client on a new one must
  // connect again, which makes three.
  net::WorkerRuntime later;
  EXPECT_TRUE(later.run((*first)->send(request(), 64)));
  EXPECT_EQ(server.connections(), 3);
}

// What is left unread on a connection would be taken for the beginning of the next response, so
// such a connection has to be dropped.
TEST_F(HttpClientTest, NoConnectionIsKeptAfterAFailedExchangeOrBytesPastItsResponse) {
  struct Case {
    std::string name;
    std::string response;
    std::uint64_t body_limit;
  };
  // In the first case a limit of 1 leaves the two-byte body unread. In the second the body is
  // complete, but the start of another response follows it.
  const std::vector<Case> cases = {
      {"body over the limit", std::string(kOk), 1},
      {"bytes past the announced body",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\n", 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({pki_.loopback(), c.response, false, 2});
    auto client = net::HttpClient::build(kPatient);
    ASSERT_TRUE(client);
    net::WorkerRuntime runtime;
    (void)runtime.run((*client)->send(get(server.url("127.0.0.1", "/first")), c.body_limit));
    // The limit is now large enough in both cases, so this answer must be read cleanly from its
    // first byte.
    const auto next = runtime.run((*client)->send(get(server.url("127.0.0.1", "/next")), 64));
    ASSERT_TRUE(next) << next.error().to_string();
    EXPECT_EQ(next->body, "ok");
    // Two requests on two connections. The server would have answered both on one, so it was the
    // client that gave it up.
    EXPECT_EQ(server.connections(), 2);
  }
}

// How the other end behaves: a good certificate, one from an untrusted issuer, TCP without TLS, or
// a port where nothing accepts.
enum class Peer { trusted, untrusted, silent, refuses };

struct FailureKindCase {
  std::string name;
  Peer peer;
  // The default initializers let the designated initializers of the table leave out what a case
  // does not need.
  std::string response{};
  bool stall = false;
  HttpClientSettings settings;
  std::string url{};  // empty: the peer's origin followed by "/kind"
  std::string header_value = "plain";
  // The kind of failure, with the HTTP status if the response head had arrived before the failure.
  net::HttpFailureInfo expected;
  std::string text;  // a piece of the error text, which stays as it was
};

TEST_F(HttpClientTest, EveryFailureCarriesItsKindAndTheStatusWhenOneArrived) {
  using net::HttpFailure;
  // Against a silent server the connect limit of 300 ms fires first. Once the handshake is done,
  // just the 500 ms for the whole exchange remain.
  const HttpClientSettings quick{milliseconds(300), milliseconds(500)};
  // The status separates failures before the response head from those after it: a time-out while
  // waiting for a reply has none, while the same time-out inside a body reports 201. A truncated
  // 503 keeps its 503, so a caller can still judge the call by its status.
  const std::vector<FailureKindCase> cases = {
      {.name = "refused port",
       .peer = Peer::refuses,
       .settings = kPatient,
       .expected = {HttpFailure::connect, std::nullopt},
       .text = "connect to https://127.0.0.1:"},
      {.name = "silent server, connect time-out",
       .peer = Peer::silent,
       .settings = quick,
       .expected = {HttpFailure::timeout, std::nullopt},
       .text = "no connection within 300 ms"},
      {.name = "silent server, whole-request time-out",
       .peer = Peer::silent,
       .settings = {milliseconds(5000), milliseconds(300)},
       .expected = {HttpFailure::timeout, std::nullopt},
       .text = "no complete response within 300 ms"},
      {.name = "no reply after the request, time-out",
       .peer = Peer::trusted,
       .stall = true,
       .settings = quick,
       .expected = {HttpFailure::timeout, std::nullopt},
       .text = "no complete response within 500 ms"},
      {.name = "stall inside the body, time-out after the status",
       .peer = Peer::trusted,
       .response = "HTTP/1.1 201 Created\r\nContent-Length: 10\r\n\r\nabc",
       .stall = true,
       .settings = quick,
       .expected = {HttpFailure::timeout, 201},
       .text = "no complete response within 500 ms"},
      {.name = "oversized body",
       .peer = Peer::trusted,
       .response = "HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n" + std::string(2000, 'x'),
       .settings = kPatient,
       .expected = {HttpFailure::body_too_large, 200},
       .text = "response body exceeds the limit of 1024 bytes"},
      {.name = "truncated body under an error status",
       .peer = Peer::trusted,
       .response = "HTTP/1.1 503 Busy\r\nContent-Length: 10\r\n\r\nabc",
       .settings = kPatient,
       .expected = {HttpFailure::truncated_body, 503},
       .text = "response ended before its body was complete"},
      {.name = "broken chunked body",
       .peer = Peer::trusted,
       .response = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n",
       .settings = kPatient,
       .expected = {HttpFailure::malformed_body, 200},
       .text = "read response"},
      {.name = "connection closed without a reply",
       .peer = Peer::trusted,
       .settings = kPatient,
       .expected = {HttpFailure::no_response, std::nullopt},
       .text = "read response"},
      {.name = "reply that is not HTTP",
       .peer = Peer::trusted,
       .response = "nonsense\r\n\r\n",
       .settings = kPatient,
       .expected = {HttpFailure::no_response, std::nullopt},
       .text = "read response"},
      {.name = "certificate from a CA nobody trusts",
       .peer = Peer::untrusted,
       .settings = kPatient,
       .expected = {HttpFailure::tls, std::nullopt},
       .text = "TLS handshake"},
      {.name = "control byte in a header value",
       .peer = Peer::trusted,
       .settings = kPatient,
       .header_value = "a\nb",
       .expected = {HttpFailure::invalid_request, std::nullopt},
       .text = "holds a control character"},
      {.name = "URL that does not read",
       .peer = Peer::trusted,
       .settings = kPatient,
       .url = "http://127.0.0.1:1/kind",
       .expected = {HttpFailure::invalid_request, std::nullopt},
       .text = "build request"},
  };
  for (const FailureKindCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays empty for the refusing peer, which needs a port without a server behind it.
    std::optional<ScriptedServer> server;
    if (c.peer == Peer::trusted) server.emplace(Script{pki_.loopback(), c.response, c.stall});
    if (c.peer == Peer::untrusted) {
      server.emplace(Script{pki_.issue({}, {"127.0.0.1"}, false), c.response, c.stall});
    }
    if (c.peer == Peer::silent) server.emplace(Script{std::nullopt, "", true});
    const std::string origin = server ? origin_of(*server) : refusing_origin();
    HttpRequest request(HttpMethod::get, c.url.empty() ? origin + "/kind" : c.url);
    request.set_header("X-Note", c.header_value);

    // The limit of 1024 bytes is the one named in the error of the oversized case, whose body has
    // 2000.
    const auto result = send_once(c.settings, request, 1024);
    ASSERT_FALSE(result);
    EXPECT_EQ(net::http_failure(result.error()), c.expected) << result.error().to_string();
    EXPECT_THAT(result.error().to_string(), HasSubstr(c.text));
    // A caller's context phrase keeps the kind readable.
    EXPECT_EQ(net::http_failure(Error(result.error()).wrap("fetch things")), c.expected);
  }
}

TEST(HttpFailure, ErrorsThatDidNotComeFromASendHaveNoKind) {
  EXPECT_EQ(net::http_failure(Error("refresh token has invalid length")), std::nullopt);
  // A code that belongs to another domain must not be read as one of the client's own kinds.
  EXPECT_EQ(net::http_failure(Error("other").set_code({"zb.other", 1, 200})), std::nullopt);
}

TEST(HttpRequest, StepsThatCannotBeTakenFailTheRequest) {
  // The request is built and never needs a server: a usable one is inspected but not sent, and a
  // failed one is refused before any connection.
  struct Case {
    std::string url;
    std::string header_name;
    std::string error;  // empty: the request is usable
  };
  // The scheme is compared without regard to case, so "HTTPS" passes, while "http" and "wss" do
  // not. Port 0 is refused although it is a number, because the range begins at 1.
  const std::vector<Case> cases = {
      {"https://127.0.0.1:8443/health", "X-Fine", ""},
      {"https://[::1]:8443/v2/sync?cursor=1", "X-Fine", ""},
      {"HTTPS://Example.Test/path", "X-Fine", ""},
      {"http://127.0.0.1:8443/health", "X-Fine", "read request URL: the scheme must be https"},
      {"wss://127.0.0.1:8443/v2/ws", "X-Fine", "read request URL: the scheme must be https"},
      {"https://user:pw@127.0.0.1/", "X-Fine",
       "read request URL: user information in a URL is not sent"},
      {"https:///nohost", "X-Fine", "read request URL: the URL names no host"},
      {"not a url", "X-Fine", "read request URL: not an absolute URL"},
      {"https://127.0.0.1:0/", "X-Fine",
       "read request URL: port `0` is not a number from 1 to 65535"},
      {"https://127.0.0.1:8443/", "Bad Name", "`Bad Name` is not a header name"},
      {"https://127.0.0.1:8443/", "", "`` is not a header name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " / " + c.header_name);
    // A step that fails is remembered in the request and not reported at once. The later steps
    // then change nothing and keep the first error, so calls can follow each other without a check
    // after each one.
    HttpRequest request(HttpMethod::get, c.url);
    request.set_header(c.header_name, "value");
    request.set_body("body");
    if (c.error.empty()) {
      EXPECT_FALSE(request.failed());
      EXPECT_EQ(request.body(), "body");
    } else {
      ASSERT_TRUE(request.failed());
      EXPECT_EQ(request.error()->to_string(), c.error);
      EXPECT_EQ(request.body(), "") << "a failed request stays unchanged";
      const auto sent = send_once(kPatient, request);
      // Sending a failed request returns the remembered error behind a prefix that names the
      // stage.
      EXPECT_EQ(error_text(sent), "build request: " + c.error);
    }
  }
}

// Header names are compared without regard to case. A later value replaces the earlier one along
// with the spelling of its name, so four calls leave two headers.
TEST(HttpRequest, HeadersReplaceByNameAndAuthorizationIsAlwaysSecret) {
  HttpRequest request(HttpMethod::get, "https://127.0.0.1:8443/");
  request.set_header("content-type", "text/plain");
  request.set_header("Content-Type", "application/json");
  request.set_header("authorization", "Basic abc");
  request.set_bearer_token(" padded ");
  ASSERT_EQ(request.headers().size(), 2u);
  EXPECT_EQ(request.headers()[0].name, "Content-Type");
  EXPECT_EQ(request.headers()[0].value, "application/json");
  EXPECT_FALSE(request.headers()[0].secret);
  // Two blanks follow "Bearer": the separator and the token's own leading one, since the token is
  // not trimmed.
  EXPECT_EQ(request.headers()[1].value, "Bearer  padded ");
  // The first value came through set_header, the call for plain headers; the entry must be secret
  // all the same, or the log would show it.
  EXPECT_TRUE(request.headers()[1].secret);
  EXPECT_TRUE(request.has_header("AUTHORIZATION"));
  EXPECT_FALSE(request.has_header("X-Other"));
}

// Checked at compile time: the JSON helpers accept a request type that meets this concept, so a
// changed member of HttpRequest is reported here.
static_assert(wire::JsonBodyRequest<HttpRequest>);

TEST(HttpRequest, TakesAJsonRecordAsItsBody) {
  const wire::StoredSession session{1, "a", "", std::nullopt, std::nullopt};
  HttpRequest fresh(HttpMethod::post, "https://127.0.0.1:8443/v2/sessions/refresh");
  wire::set_json_body(fresh, session);
  ASSERT_EQ(fresh.headers().size(), 1u);
  EXPECT_EQ(fresh.headers()[0].name, "Content-Type");
  EXPECT_EQ(fresh.headers()[0].value, "application/json");
  EXPECT_EQ(fresh.body(), wire::write(session));

  HttpRequest typed(HttpMethod::post, "https://127.0.0.1:8443/v1/blobs");
  // A content type set by the caller beforehand wins, even when written in lower case; the helper
  // adds none of its own.
  typed.set_header("content-type", "application/octet-stream");
  wire::set_json_body(typed, session);
  ASSERT_EQ(typed.headers().size(), 1u);
  EXPECT_EQ(typed.headers()[0].value, "application/octet-stream");

  // The plain http scheme has already failed this request, so neither the header nor the body may
  // be added.
  HttpRequest failed(HttpMethod::post, "http://127.0.0.1/");
  wire::set_json_body(failed, session);
  EXPECT_TRUE(failed.headers().empty());
  EXPECT_EQ(failed.body(), "");
}

// Worker threads are not joined, so one may still build a TLS client while the process ends.
// The exit handler below is registered before OpenSSL is first used, so it runs after any handler
// that OpenSSL would register then; building a client there must still work.
TEST(HttpClientAtExitTest, ATlsClientCanStillBeBuiltWhileTheProcessEnds) {
  // This style starts the test program anew for the child instead of continuing from a fork, so
  // OpenSSL has not been used in the child before the statement below runs.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit handlers run in the reverse order of their registration, so the first one registered runs
  // last. It ends the process at once with 0 if the client could be built and with 3 if not, and
  // the expected exit code tells the two apart.
  EXPECT_EXIT(
      {
        std::atexit([] { std::_Exit(net::HttpClient::build({}) ? 0 : 3); });
        (void)net::HttpClient::build({});
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zb::test
