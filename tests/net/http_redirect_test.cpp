// Redirects, for the clients that follow them: chains up to the limit, every hop verified as
// its own request, and never for a request that carries a secret.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "net/net_test_support.hpp"
#include "net/scripted_replies.hpp"
#include "net/scripted_server.hpp"
#include "net/test_pki.hpp"
#include "zb/net/http.hpp"

namespace zb::test {
namespace {

using net::HttpFailure;
using net::HttpMethod;
using net::HttpRequest;
using ::testing::HasSubstr;
using ::testing::Not;

// The third setting, 10, is the redirect limit: ten redirects are followed and the next one fails
// the send, while 0 makes a client follow none.
constexpr net::HttpClientSettings kFollowing{std::chrono::seconds(10), std::chrono::seconds(20),
                                             10};

std::string redirect_to(std::string_view location, unsigned status = 302) {
  return http_reply(status, "", fmt::format("Location: {}\r\n", location));
}

class HttpRedirectTest : public ::testing::Test {
 protected:
  // `hops` servers, each redirecting to the next, in front of one that answers "arrived".
  // Hosts alternate between the IP literal and the name, so each hop is checked anew.
  void build_chain(int hops) {
    // The chain is built from its end, because a redirect can only be written once the URL of the
    // server it names is known. So chain_.front() is the one that answers 200, and each later
    // element points to the one before it.
    chain_.push_back(std::make_unique<ScriptedServer>(
        Script{pki_.loopback(), http_reply(200, "arrived"), false}));
    for (int i = 0; i < hops; ++i) {
      const auto& next = *chain_.back();
      const std::string host = i % 2 == 0 ? "localhost" : "127.0.0.1";
      const unsigned status = std::array{301u, 302u, 303u, 307u, 308u}[i % 5];
      chain_.push_back(std::make_unique<ScriptedServer>(
          Script{pki_.loopback(), redirect_to(next.url(host, "/hop"), status), false}));
    }
  }
  // The server built last is where a client enters the chain. Call build_chain first, as back() on
  // an empty vector is undefined.
  ScriptedServer& first() { return *chain_.back(); }

  TestPki pki_;
  std::vector<std::unique_ptr<ScriptedServer>> chain_;
};

TEST_F(HttpRedirectTest, FollowsAChainOfTenWithTheSameHeaders) {
  build_chain(10);
  HttpRequest request(HttpMethod::get, first().url("127.0.0.1", "/start"));
  request.set_header("X-Trace", "t-1");
  const auto result = send_once(kFollowing, request);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->status, 200u);
  EXPECT_EQ(result->body, "arrived");
  // Ten redirects and the final answer make eleven servers. Exactly one request at each shows that
  // no hop was skipped or repeated, and X-Trace, set as an ordinary header, has to reach them all.
  for (const auto& server : chain_) {
    ASSERT_EQ(server->requests().size(), 1u);
    EXPECT_THAT(server->requests()[0], HasSubstr("X-Trace: t-1\r\n"));
  }
  EXPECT_THAT(chain_.front()->requests()[0], HasSubstr("GET /hop HTTP/1.1\r\n"));
}

TEST_F(HttpRedirectTest, OneRedirectPastTheLimitFailsTheSend) {
  // A server that sends every request back to itself by a relative location.
  ScriptedServer loop({pki_.loopback(), redirect_to("again?n=1#part"), false});
  const auto result = send_once(kFollowing, HttpRequest(HttpMethod::get, loop.url("127.0.0.1", "/")));
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().to_string(), HasSubstr("more than 10 redirects"));
  // The failure still carries the status of the last reply, 302, although its kind is no_response.
  EXPECT_EQ(net::http_failure(result.error()),
            (net::HttpFailureInfo{HttpFailure::no_response, 302u}));
  // The first request and ten followed redirects make 11 connections; the eleventh 302 reply is
  // the one over the limit.
  EXPECT_EQ(loop.connections(), 11);
  // Resolving "again?n=1#part" against "/" gives "/again?n=1": the query is kept and the fragment
  // is not sent.
  EXPECT_THAT(loop.requests().back(), HasSubstr("GET /again?n=1 HTTP/1.1\r\n"));
}

TEST_F(HttpRedirectTest, NeverSendsASecretOnAfterARedirect) {
  // Shared by both passes, so the zero connections checked after the loop cover the bearer token
  // and the secret header alike.
  ScriptedServer elsewhere({pki_.loopback(), http_reply(200, "stolen"), false});
  for (const bool bearer : {true, false}) {
    SCOPED_TRACE(bearer);
    ScriptedServer origin({pki_.loopback(), redirect_to(elsewhere.url("127.0.0.1", "/x")), false});
    HttpRequest request(HttpMethod::get, origin.url("127.0.0.1", "/downloads/file"));
    if (bearer) {
      request.set_bearer_token("bearer-secret");
    } else {
      request.set_secret_header("X-Link-Capability", "capability-secret");
    }
    const auto result = send_once(kFollowing, request);
    // The send ends in an error, not in the 302 reply, even though the target has the same host
    // and differs only in its port.
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().to_string(), HasSubstr("secret header"));
    EXPECT_THAT(result.error().to_string(), Not(HasSubstr("secret-")));
    EXPECT_EQ(origin.requests().size(), 1u);
  }
  EXPECT_EQ(elsewhere.connections(), 0);
}

TEST_F(HttpRedirectTest, ChecksTheCertificateOfEveryHop) {
  // The certificate names both loopback hosts, so a name mismatch cannot be what makes this hop
  // fail.
  ScriptedServer untrusted({pki_.issue({"localhost"}, {"127.0.0.1"}, false),
                            http_reply(200, "unverified"), false});
  ScriptedServer origin({pki_.loopback(), redirect_to(untrusted.url("127.0.0.1", "/x")), false});
  const auto result =
      send_once(kFollowing, HttpRequest(HttpMethod::get, origin.url("127.0.0.1", "/")));
  ASSERT_FALSE(result);
  EXPECT_EQ(net::http_failure(result.error())->kind, HttpFailure::tls);
  // The TLS handshake fails before any HTTP is written, so this server has recorded no request.
  EXPECT_TRUE(untrusted.requests().empty());
}

TEST_F(HttpRedirectTest, HandsBackWhatItMayNotFollow) {
  ScriptedServer elsewhere({pki_.loopback(), http_reply(200, "elsewhere"), false});
  const std::string location = elsewhere.url("127.0.0.1", "/x");
  struct Case {
    const char* name;
    HttpMethod method;
    std::string response;
    net::HttpClientSettings settings;
  };
  // Each case changes one thing about a redirect that would otherwise be followed: the method, the
  // header, the status or the limit.
  const Case cases[] = {
      {"a POST", HttpMethod::post, redirect_to(location), kFollowing},
      {"no Location", HttpMethod::get, http_reply(302, ""), kFollowing},
      {"not a redirect status", HttpMethod::get, redirect_to(location, 300), kFollowing},
      {"a client that follows none", HttpMethod::get, redirect_to(location),
       {std::chrono::seconds(10), std::chrono::seconds(20), 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer origin({pki_.loopback(), c.response, false});
    const auto result = send_once(c.settings, HttpRequest(c.method, origin.url("127.0.0.1", "/")));
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_GE(result->status, 300u);
  }
  EXPECT_EQ(elsewhere.connections(), 0);

  // Leaving HTTPS is an error, not a reply handed back. The kind invalid_request shows that the
  // URL itself was turned down, rather than a connection to it having failed.
  ScriptedServer plain({pki_.loopback(), redirect_to("http://127.0.0.1:1/x"), false});
  const auto refused =
      send_once(kFollowing, HttpRequest(HttpMethod::get, plain.url("127.0.0.1", "/")));
  ASSERT_FALSE(refused) << "a redirect away from HTTPS";
  EXPECT_EQ(net::http_failure(refused.error())->kind, HttpFailure::invalid_request);
}

}  // namespace
}  // namespace zb::test
