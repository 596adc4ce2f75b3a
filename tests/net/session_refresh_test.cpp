/*
 * Exercises the exchange of a refresh token for a new session, against a scripted TLS server and
 * an in-memory credential store. A typical test stores a session, calls the refresh with the
 * session the caller believes is current, then compares the result, the store and what the server
 * recorded. The stored token decides the path: if it still equals the caller's, a request is sent
 * and the reply stored; if it differs, the stored session is returned without contacting the
 * server. Later tests cover the time limit, overlapping refreshes and the log.
 */
#include "zb/net/session_refresh.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "net/scripted_replies.hpp"
#include "net/scripted_server.hpp"
#include "net/test_pki.hpp"
#include "zb/net/log.hpp"
#include "support/memory_credential_store.hpp"

namespace zb::test {
namespace {

using net::kSessionAccount;
using ::testing::HasSubstr;
using ::testing::Not;
using wire::StoredSession;

// `kRenewed` is this reply as a session, so the two must change together. Its leading 1 is not
// part of the reply.
constexpr std::string_view kRefreshed =
    R"({"access_token":"access-1","refresh_token":"refresh-2",)"
    R"("access_expires_at":"2026-12-15T08:00:00Z","refresh_expires_at":"2027-02-01T00:00:00Z"})";
const StoredSession kRenewed{1, "access-1", "refresh-2", "2026-12-15T08:00:00Z",
                             "2027-02-01T00:00:00Z"};

// Only the refresh token varies. "access-0" differs from the reply's "access-1", so an old session
// cannot pass for a renewed one.
StoredSession session_with(std::string refresh_token) {
  return {1, "access-0", std::move(refresh_token), "2026-12-15T07:00:00Z", "2027-01-01T00:00:00Z"};
}

// Lets a table compare one string per case. An unexpected success shows up as "a session" in the
// mismatch instead of reading an error that is not there.
std::string text_of(const Result<StoredSession>& result) {
  return result ? std::string("a session") : result.error().to_string();
}

void store(MemoryCredentialStore& credentials, const StoredSession& session) {
  credentials.set_value(kSessionAccount, wire::write_stored_session(session));
}

// Blocks until the refresh ends, on a run time created for this call alone, so two calls share
// nothing but the store and whatever the refresh itself keeps per process.
Result<StoredSession> refresh(net::CredentialStore& credentials, std::string origin,
                              StoredSession session) {
  return run_task(net::refresh_device_session(credentials, std::move(origin), std::move(session)));
}

class SessionRefreshTest : public ::testing::Test {
 protected:
  // The member names hide the free functions of the same name, hence the `test::` qualification.
  void store(const StoredSession& session) { test::store(credentials_, session); }
  Result<StoredSession> refresh(std::string origin, StoredSession session) {
    return test::refresh(credentials_, std::move(origin), std::move(session));
  }

  TestPki pki_;
  MemoryCredentialStore credentials_;
};

// `trusted` and `untrusted` differ only in the certificate the server is given; with `refuses` no
// server is started at all.
enum class Peer { trusted, untrusted, refuses };
enum class StoreFault { none, no_session, open_fails, write_fails };

// The defaults describe a run with a trusted server, a working store and a matching token that
// sends one request. A row names only what departs from that.
struct FailureCase {
  std::string name;
  std::string reply;
  std::string expected;
  std::size_t requests = 1;  // how many requests reach the server
  std::string token = "refresh-1";
  std::string origin_suffix = "";
  Peer peer = Peer::trusted;
  StoreFault fault = StoreFault::none;
};

// The rows fall into groups by how far the refresh gets: stopped before connecting, failed while
// connecting, answered with a bad reply, or answered well but not stored. Both the exact text and
// the number of requests are checked, so a failure at the wrong stage is noticed even where texts
// are shared.
TEST_F(SessionRefreshTest, EveryFailureHasItsTextAndLeavesTheStoredSessionAlone) {
  const std::string failed(net::kSessionRefreshFailed);
  // One byte over the limit, the smallest body that must be refused.
  const std::string oversized(net::kRefreshReplyLimit + 1, 'x');
  const std::vector<FailureCase> cases = {
      {.name = "empty refresh token",
       .reply = http_reply(200, kRefreshed),
       .expected = "Session expired and cannot be refreshed",
       .requests = 0,
       .token = ""},
      {.name = "no stored session",
       .reply = http_reply(200, kRefreshed),
       .expected = "Сохранённая сессия не найдена",
       .requests = 0,
       .fault = StoreFault::no_session},
      {.name = "credential store unreachable",
       .reply = http_reply(200, kRefreshed),
       .expected = "Windows Credential Manager недоступен",
       .requests = 0,
       .fault = StoreFault::open_fails},
      {.name = "origin with a trailing slash",
       .reply = http_reply(200, kRefreshed),
       .expected = "Session refresh failed: session server origin must be canonical HTTPS",
       .requests = 0,
       .origin_suffix = "/"},
      {.name = "refresh token of 4097 bytes",
       .reply = http_reply(200, kRefreshed),
       .expected = "Session refresh failed: refresh token has invalid length",
       .requests = 0,
       .token = std::string(4097, 'r')},
      {.name = "status 400",
       .reply = http_reply(400, "{}"),
       .expected = "Session refresh failed: device session refresh rejected"},
      {.name = "status 401 with a valid body",
       .reply = http_reply(401, kRefreshed),
       .expected = "Session refresh failed: device session refresh rejected"},
      {.name = "status 500",
       .reply = http_reply(500, ""),
       .expected = "Session refresh failed: device session refresh rejected"},
      {.name = "status 599",
       .reply = http_reply(599, ""),
       .expected = "Session refresh failed: device session refresh rejected"},
      {.name = "body that is not JSON",
       .reply = http_reply(200, "<html>"),
       .expected = "Session refresh failed: decode refreshed device session"},
      {.name = "reply without a refresh token",
       .reply = http_reply(200, R"({"access_token":"a","access_expires_at":"x",)"
                                R"("refresh_expires_at":"y"})"),
       .expected = "Session refresh failed: decode refreshed device session"},
      {.name = "redirect is not followed",
       .reply = http_reply(307, "", "Location: https://127.0.0.1:1/v2/sessions/refresh\r\n"),
       .expected = "Session refresh failed: decode refreshed device session"},
      // A status arrived, so a body that fails to arrive is an unreadable reply, or a rejection
      // under an error status.
      {.name = "reply above the body limit",
       .reply = http_reply(200, oversized),
       .expected = "Session refresh failed: decode refreshed device session"},
      {.name = "reply cut off inside its body",
       .reply = "HTTP/1.1 200 OK\r\nContent-Length: 300\r\n\r\n{\"access_token\"",
       .expected = "Session refresh failed: decode refreshed device session"},
      {.name = "status 401 with a body above the limit",
       .reply = http_reply(401, oversized),
       .expected = "Session refresh failed: device session refresh rejected"},
      {.name = "connection closed without a reply",
       .reply = "",
       .expected = "Session refresh failed: refresh device session"},
      {.name = "certificate from an untrusted CA",
       .reply = http_reply(200, kRefreshed),
       .expected = "Session refresh failed: refresh device session",
       .requests = 0,
       .peer = Peer::untrusted},
      {.name = "connection refused",
       .reply = "",
       .expected = "Session refresh failed: refresh device session",
       .requests = 0,
       .peer = Peer::refuses},
      {.name = "new session cannot be stored",
       .reply = http_reply(200, kRefreshed),
       .expected = "Не удалось сохранить сессию в системном хранилище",
       .fault = StoreFault::write_fails},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store for each case keeps an injected fault from reaching the next one.
    MemoryCredentialStore credentials;
    // The stored token equals the one passed to the refresh below; a different one would be
    // adopted and the failure under test never reached.
    if (c.fault != StoreFault::no_session) test::store(credentials, session_with(c.token));
    if (c.fault == StoreFault::open_fails)
      credentials.fail_open(kSessionAccount);
    if (c.fault == StoreFault::write_fails) credentials.fail_write(kSessionAccount);
    // Taken after the setup and compared at the end, which also covers the case where nothing was
    // stored.
    const auto stored_before = credentials.value(kSessionAccount);

    std::optional<ScriptedServer> server;
    if (c.peer != Peer::refuses) {
      server.emplace(Script{pki_.issue({"localhost"}, {"127.0.0.1"}, c.peer == Peer::trusted),
                            c.reply, false});
    }
    const std::string origin = server ? origin_of(*server) : refusing_origin();
    const auto result = test::refresh(credentials, origin + c.origin_suffix, session_with(c.token));

    EXPECT_EQ(text_of(result), c.expected);
    // A count of 0 with a running server shows that the refresh stopped before sending its token,
    // as with the 4097-byte token or the untrusted certificate.
    if (server) {
      EXPECT_EQ(server->requests().size(), c.requests);
    }
    EXPECT_EQ(credentials.value(kSessionAccount), stored_before);
  }
}

// The store holds a session with the same empty token, so only the read count can show that the
// check on the caller's token comes first.
TEST_F(SessionRefreshTest, EmptyRefreshTokenDoesNotReadTheStore) {
  store(session_with(""));
  EXPECT_EQ(text_of(refresh("https://127.0.0.1:1", session_with(""))),
            "Session expired and cannot be refreshed");
  EXPECT_EQ(credentials_.reads(kSessionAccount), 0);
}

// `stored_value` is raw text rather than a session because one row stores something that is not a
// session record.
struct ReplacedCase {
  std::string name;
  std::string stored_value;
  StoredSession returned;
};

// The caller still holds "refresh-1" while the store has moved on. "refresh-1x" begins with the
// caller's token and is one character longer; "refresh-2" has the same length and differs in its
// last character. Comparing only a prefix or only the length would miss one of them. A plain
// string in the store comes back as the access token of a version 0 session with no refresh token.
TEST_F(SessionRefreshTest, ReplacedStoredTokenIsAdoptedWithoutARequest) {
  const StoredSession newer{1, "access-9", "refresh-1x", std::nullopt, std::nullopt};
  const StoredSession other{1, "access-8", "refresh-2", "2026-12-15T09:00:00Z", std::nullopt};
  const std::vector<ReplacedCase> cases = {
      {"differs by length", wire::write_stored_session(newer), newer},
      {"differs by content", wire::write_stored_session(other), other},
      {"stored value is not a session record",
       "legacy-access-token",
       {0, "legacy-access-token", "", std::nullopt, std::nullopt}},
  };
  for (const ReplacedCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The server would answer with a valid session, so a needless request would show in both the
    // result and the connection count.
    ScriptedServer server({pki_.loopback(), http_reply(200, kRefreshed), false});
    credentials_.set_value(kSessionAccount, c.stored_value);
    const auto result = refresh(origin_of(server), session_with("refresh-1"));
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(*result, c.returned);
    EXPECT_EQ(server.connections(), 0);
    EXPECT_EQ(credentials_.value(kSessionAccount), c.stored_value);
  }
}

struct ExchangeCase {
  std::string name;
  std::string token;
  std::string body;  // the request body expected on the wire
};

// The reply has status 201, so success is not limited to 200. The 4096-byte token is the longest
// accepted; the failure table refuses one of 4097. The escape case holds the five characters
// r"t\1, whose quote and backslash must each gain a backslash on the wire.
TEST_F(SessionRefreshTest, ExchangeSendsTheTokenAloneAndStoresTheReply) {
  const std::string longest(4096, 'k');
  const std::vector<ExchangeCase> cases = {
      {"plain token", "refresh-1", R"({"refresh_token":"refresh-1"})"},
      {"token needing JSON escapes", "r\"t\\1", R"({"refresh_token":"r\"t\\1"})"},
      {"token of exactly 4096 bytes", longest, R"({"refresh_token":")" + longest + "\"}"},
  };
  for (const ExchangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({pki_.loopback(), http_reply(201, kRefreshed), false});
    store(session_with(c.token));
    const auto result = refresh(origin_of(server), session_with(c.token));
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(*result, kRenewed);
    // Parsed before comparing, so the check depends on the stored fields and not on how the record
    // is laid out as text.
    EXPECT_EQ(wire::read<StoredSession>(*credentials_.value(kSessionAccount)), kRenewed);

    // Must stop the test on a mismatch, since the lines below index the first request and body.
    ASSERT_EQ(server.requests().size(), 1u);
    const std::string head = server.requests()[0];
    EXPECT_THAT(head, HasSubstr("POST /v2/sessions/refresh HTTP/1.1\r\n"));
    EXPECT_THAT(head, HasSubstr("\r\nContent-Type: application/json\r\n"));
    EXPECT_THAT(head, Not(HasSubstr("Authorization")));
    EXPECT_EQ(server.bodies()[0], c.body);
  }
}

// Without a certificate the server leaves the handshake unanswered, so only the client's own time
// limit can end the attempt. The lower bound proves that the limit ended it and not an early
// error; the upper one leaves two seconds of slack. The test really waits those ten seconds.
TEST_F(SessionRefreshTest, ExchangeGivesUpAfterTenSeconds) {
  ScriptedServer silent({std::nullopt, "", true});  // accepts and never starts TLS
  store(session_with("refresh-1"));
  const auto started = std::chrono::steady_clock::now();
  const auto result = refresh(origin_of(silent), session_with("refresh-1"));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(text_of(result), "Session refresh failed: refresh device session");
  EXPECT_GE(elapsed, std::chrono::seconds(10));
  EXPECT_LT(elapsed, std::chrono::seconds(12));
}

// Two refreshes of the same session on one run time: the second reaches the lock while the
// first waits for the server, so without the lock both would send the same token.
std::vector<Result<StoredSession>> refresh_twice_together(MemoryCredentialStore& credentials,
                                                          const std::string& origin) {
  // Filled in order of completion. It needs no lock because both coroutines run on the one thread
  // that calls `run()`.
  std::vector<Result<StoredSession>> results;
  net::WorkerRuntime runtime;
  for (int i = 0; i < 2; ++i) {
    // Capturing by reference is sound only because `run()` below does not return until both
    // coroutines have finished with these locals.
    boost::asio::co_spawn(
        runtime.context(),
        [&]() -> boost::asio::awaitable<void> {
          results.push_back(
              co_await net::refresh_device_session(credentials, origin, session_with("refresh-1")));
        },
        boost::asio::detached);
  }
  runtime.context().run();
  return results;
}

// Once the first refresh has stored "refresh-2", the second finds that its "refresh-1" is no
// longer current and adopts the stored session, so both results are equal after one connection.
TEST_F(SessionRefreshTest, ConcurrentRefreshesSendOneRequestWhenTheFirstSucceeds) {
  ScriptedServer server({pki_.loopback(), http_reply(200, kRefreshed), false});
  store(session_with("refresh-1"));
  const auto results = refresh_twice_together(credentials_, origin_of(server));
  ASSERT_EQ(results.size(), 2u);
  for (const auto& result : results) {
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(*result, kRenewed);
  }
  EXPECT_EQ(server.connections(), 1);
}

// A rejected refresh leaves "refresh-1" in the store, so the second caller still sees its own
// token as current and has to try for itself. This also shows that the lock is released after a
// failure; otherwise the second would never reach the server.
TEST_F(SessionRefreshTest, AfterAFailedRefreshTheNextOneSendsTheSameTokenAgain) {
  ScriptedServer server({pki_.loopback(), http_reply(503, ""), false});
  store(session_with("refresh-1"));
  const auto results = refresh_twice_together(credentials_, origin_of(server));
  ASSERT_EQ(results.size(), 2u);
  for (const auto& result : results) {
    EXPECT_EQ(text_of(result), "Session refresh failed: device session refresh rejected");
  }
  ASSERT_EQ(server.bodies().size(), 2u);
  EXPECT_EQ(server.bodies()[0], R"({"refresh_token":"refresh-1"})");
  EXPECT_EQ(server.bodies()[1], R"({"refresh_token":"refresh-1"})");
}

// Each thread drives its own run time, so the refreshes must exclude each other across run times
// and not just between coroutines of one.
TEST_F(SessionRefreshTest, RefreshesOnTwoThreadsSendOneRequest) {
  ScriptedServer server({pki_.loopback(), http_reply(200, kRefreshed), false});
  store(session_with("refresh-1"));
  const std::string origin = origin_of(server);
  // Sized before the threads start, so each writes to its own element and none moves. "not run"
  // marks an element that was never assigned.
  std::vector<Result<StoredSession>> results(2, fail("not run"));
  std::vector<std::thread> threads;
  for (auto& result : results) {
    threads.emplace_back([&] { result = refresh(origin, session_with("refresh-1")); });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) {
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(*result, kRenewed);
  }
  EXPECT_EQ(server.connections(), 1);
}

// The four strings cover the token sent, the two received and the old access token held by the
// caller. Status 401 carries the same body as 200, so a rejected reply must not have its tokens
// logged either.
TEST_F(SessionRefreshTest, NoTokenReachesTheLog) {
  std::mutex mutex;
  std::string logged;
  // The sink refers to the locals above and may be called from another thread, hence the lock.
  net::set_log_sink([&](std::string_view line) {
    const std::lock_guard lock(mutex);
    logged.append(line).append("\n");
  });
  for (const unsigned status : {200u, 401u}) {
    ScriptedServer server({pki_.loopback(), http_reply(status, kRefreshed), false});
    // Needed in each round: the successful one leaves "refresh-2" in the store, and the 401 round
    // would then adopt that session instead of sending a request.
    store(session_with("refresh-1"));
    EXPECT_EQ(refresh(origin_of(server), session_with("refresh-1")).has_value(), status == 200);
  }
  // Removes the sink before the locals it refers to go out of scope, and before `logged` is read
  // without the lock.
  net::set_log_sink({});
  EXPECT_THAT(logged, HasSubstr("/v2/sessions/refresh"));  // the sink did see the exchanges
  for (const std::string_view secret : {"refresh-1", "refresh-2", "access-0", "access-1"}) {
    EXPECT_THAT(logged, Not(HasSubstr(secret)));
  }
}

}  // namespace
}  // namespace zb::test
