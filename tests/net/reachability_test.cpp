/*
 * Runs the server health probe and the peer presence fetch against scripted loopback servers and
 * checks both the result and the request that was sent. Most tests are tables in which each case
 * starts its own server and passes that server's origin to the call under test. The probe reports
 * a complete reply as true or false and keeps errors for a missing, broken or oversized one. The
 * presence fetch also treats an unsuccessful status or a body that is not JSON as an error.
 */
#include "zb/net/reachability.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

#include "net/scripted_replies.hpp"
#include "net/scripted_server.hpp"
#include "net/test_pki.hpp"
#include "zb/net/log.hpp"

namespace zb::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using wire::Value;

// Written in upper case so that the request test can see it lowered in the path. The text must
// stay a valid UUID, because the parse result is dereferenced unchecked.
const Uuid kPeer = *Uuid::parse("7C9E6679-7425-40DE-944B-E07FC1F90AE7");

class ReachabilityTest : public ::testing::Test {
 protected:
  Result<Value> presence(std::string origin, std::string token = "presence-token") {
    return run_task(net::fetch_peer_presence(std::move(origin), std::move(token), kPeer));
  }

  TestPki pki_;
};

struct HealthCase {
  std::string name;
  std::string reply;
  bool reachable;
};

// A reply that is not exactly "ok" with a 2xx status is the value false, not an error: 201 with
// "ok" is true, while 200 with "ok\n" and 503 with "ok" are false.
TEST_F(ReachabilityTest, OnlyASuccessfulExactOkIsReachable) {
  const std::vector<HealthCase> cases = {
      {"200 ok", http_reply(200, "ok"), true},
      {"201 ok", http_reply(201, "ok"), true},
      {"204 without a body", http_reply(204, ""), false},
      {"upper case", http_reply(200, "OK"), false},
      {"line end after ok", http_reply(200, "ok\n"), false},
      {"blank before ok", http_reply(200, " ok"), false},
      {"empty body", http_reply(200, ""), false},
      {"invalid UTF-8", http_reply(200, "o\xFF"), false},
      {"JSON status object", http_reply(200, R"({"status":"ok"})"), false},
      {"503 with ok", http_reply(503, "ok"), false},
      {"redirect with ok", http_reply(301, "ok", "Location: https://127.0.0.1:1/health\r\n"),
       false},
  };
  for (const HealthCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({pki_.loopback(), c.reply, false});
    const auto result = run_task(net::probe_server_health(origin_of(server)));
    // This only asserts that there is a value; whether it is true or false is compared next. The
    // 301 case would stop here if the probe followed its Location to port 1.
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(*result, c.reachable);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_THAT(server.requests()[0], HasSubstr("GET /health HTTP/1.1\r\n"));
    EXPECT_THAT(server.requests()[0], Not(HasSubstr("Authorization")));
    EXPECT_THAT(server.requests()[0], Not(HasSubstr("User-Agent")));
  }
}

struct UnreachableCase {
  std::string name;
  std::optional<Script> script;  // none: nobody listens
  std::string error;
};

TEST_F(ReachabilityTest, ProbeWithoutACompleteAnswerIsAnError) {
  // The refused case matches only the start of the URL, since the port varies. The oversized body
  // is one byte over the limit, and the cut-off one promises two bytes but sends one.
  const std::vector<UnreachableCase> cases = {
      {"connection refused", std::nullopt, "GET https://127.0.0.1:"},
      {"certificate from an untrusted CA",
       Script{pki_.issue({"localhost"}, {"127.0.0.1"}, false), http_reply(200, "ok"), false},
       "certificate"},
      {"body above the limit",
       Script{pki_.loopback(), http_reply(200, std::string(net::kHealthBodyLimit + 1, 'o')), false},
       "exceeds the limit"},
      {"connection closed inside the body",
       Script{pki_.loopback(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\no", false},
       "before its body was complete"},
  };
  for (const UnreachableCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ScriptedServer> server;
    if (c.script) server.emplace(*c.script);
    const auto result =
        run_task(net::probe_server_health(server ? origin_of(*server) : refusing_origin()));
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().to_string(), HasSubstr(c.error));
  }
}

struct TimeoutCase {
  std::string name;
  // Status drops the value, so that the probe and the presence fetch, whose results differ in
  // type, fit in one table.
  std::function<Status(const std::string& origin)> task;
  std::chrono::seconds bound;
};

TEST_F(ReachabilityTest, SilentServerEndsEachTaskAtItsTimeOut) {
  const std::vector<TimeoutCase> cases = {
      {"probe, 8 s",
       [](const std::string& origin) -> Status {
         auto result = run_task(net::probe_server_health(origin));
         if (!result) return std::unexpected(result.error());
         return {};
       },
       std::chrono::seconds(8)},
      {"presence, 5 s",
       [this](const std::string& origin) -> Status {
         auto result = presence(origin);
         if (!result) return std::unexpected(result.error());
         return {};
       },
       std::chrono::seconds(5)},
  };
  for (const TimeoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer silent({std::nullopt, "", true});  // accepts and never starts TLS
    const auto started = std::chrono::steady_clock::now();
    const auto outcome = c.task(origin_of(silent));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(outcome);
    EXPECT_THAT(outcome.error().to_string(), HasSubstr("no complete response within"));
    // The lower bound shows that the time-out ended the call and not an earlier failure; the upper
    // one allows two seconds of delay. The probe must thus end between 8 and 10 s, and presence
    // between 5 and 7 s.
    EXPECT_GE(elapsed, c.bound);
    EXPECT_LT(elapsed, c.bound + std::chrono::seconds(2));
  }
}

struct PresenceCase {
  std::string name;
  std::string reply;
  std::optional<Value> value;  // none: an error
  std::string error = "";      // the whole error text, when it is fixed
};

TEST_F(ReachabilityTest, PresenceHandsBackAnyJsonValueOfASuccessfulAnswer) {
  // The members stand here in the opposite order to the reply text, and the two must still compare
  // equal.
  const Value online(Value::Object{{"last_seen_ms", Value(std::uint64_t{1765781234567})},
                                   {"online", Value(true)}});
  const std::vector<PresenceCase> cases = {
      {"presence object", http_reply(200, R"({"online":true,"last_seen_ms":1765781234567})"),
       online},
      {"white space around the value",
       http_reply(200, " \n{\"online\":true,\"last_seen_ms\":1765781234567}\r\n "), online},
      {"a bare true", http_reply(200, "true"), Value(true)},
      {"object without the members", http_reply(200, R"({"state":"away"})"),
       Value(Value::Object{{"state", Value("away")}})},
      {"members of other types", http_reply(200, R"({"online":"yes","last_seen_ms":-5})"),
       Value(Value::Object{{"last_seen_ms", Value::from_int64(-5)}, {"online", Value("yes")}})},
      {"status 404", http_reply(404, R"({"online":true})"), std::nullopt, "HTTP 404"},
      {"status 401", http_reply(401, ""), std::nullopt, "HTTP 401"},
      {"status 503", http_reply(503, ""), std::nullopt, "HTTP 503"},
      {"body that is not JSON", http_reply(200, "online"), std::nullopt},
      {"JSON followed by more text", http_reply(200, R"({"online":true} x)"), std::nullopt},
      {"two JSON values", http_reply(200, "{}{}"), std::nullopt},
      {"empty body", http_reply(200, ""), std::nullopt},
  };
  for (const PresenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({pki_.loopback(), c.reply, false});
    const auto result = presence(origin_of(server));
    // Tests whether a value is expected, not what it holds. Failures with a fixed text, such as
    // "HTTP 404", are compared whole; for bodies that do not parse, any error will do.
    if (c.value) {
      ASSERT_TRUE(result) << result.error().to_string();
      EXPECT_EQ(*result, *c.value);
    } else {
      ASSERT_FALSE(result);
      if (!c.error.empty()) {
        EXPECT_EQ(result.error().to_string(), c.error);
      }
    }
  }
}

TEST_F(ReachabilityTest, PresenceAsksForTheLowerCaseDeviceIdWithTheBearerToken) {
  ScriptedServer server({pki_.loopback(), http_reply(200, "{}"), false});
  ASSERT_TRUE(presence(origin_of(server), " tok"));
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string head = server.requests()[0];
  EXPECT_THAT(
      head,
      HasSubstr("GET /v2/devices/7c9e6679-7425-40de-944b-e07fc1f90ae7/presence HTTP/1.1\r\n"));
  // Two blanks are right here: one separates the scheme from the token, the other is the token's
  // own first character, which must not be trimmed.
  EXPECT_THAT(head, HasSubstr("\r\nAuthorization: Bearer  tok\r\n"));
  EXPECT_THAT(head, Not(HasSubstr("User-Agent")));
}

TEST_F(ReachabilityTest, PresenceFailuresWithoutAnAnswerAreErrors) {
  // A bare "{}" is enough as the reply, because the client gives up during the handshake and never
  // reads it.
  ScriptedServer untrusted({pki_.issue({"localhost"}, {"127.0.0.1"}, false), "{}", false});
  ScriptedServer oversized(
      {pki_.loopback(), http_reply(200, std::string(net::kPresenceBodyLimit + 1, ' ')), false});
  for (const std::string& origin :
       {origin_of(untrusted), origin_of(oversized), refusing_origin()}) {
    SCOPED_TRACE(origin);
    EXPECT_FALSE(presence(origin));
  }
}

TEST_F(ReachabilityTest, TokenThatIsNoHeaderValueIsRefusedUnsentAndUnshown) {
  ScriptedServer server({pki_.loopback(), http_reply(200, "{}"), false});
  // Sent as it is, the line break would end the Authorization header and make the rest a header of
  // its own. The token is refused before a connection is opened, and the error does not repeat it.
  const auto result = presence(origin_of(server), "secret\r\nX-Injected: 1");
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().to_string(), HasSubstr("control character"));
  EXPECT_THAT(result.error().to_string(), Not(HasSubstr("secret")));
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(ReachabilityTest, NoTokenReachesTheLog) {
  std::mutex mutex;
  std::string logged;
  // The sink holds references to the two locals above, so it must be removed before this test
  // returns. The lock covers lines logged from another thread.
  net::set_log_sink([&](std::string_view line) {
    const std::lock_guard lock(mutex);
    logged.append(line).append("\n");
  });
  for (const unsigned status : {200u, 403u}) {
    ScriptedServer server({pki_.loopback(), http_reply(status, "{}"), false});
    // One success and one failure are logged, as either path could leak the token. EXPECT rather
    // than ASSERT keeps a mismatch from returning early with the sink still installed.
    EXPECT_EQ(presence(origin_of(server), "presence-secret-token").has_value(), status == 200);
  }
  net::set_log_sink({});
  EXPECT_THAT(logged, HasSubstr("/presence"));  // the sink did see the exchanges
  EXPECT_THAT(logged, Not(HasSubstr("presence-secret-token")));
}

}  // namespace
}  // namespace zb::test
