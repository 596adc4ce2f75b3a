/*
 * Drives the WebSocket client against a dev server process that the fixture starts with test hooks
 * on. A test opens a connection with a blocking helper, then runs a coroutine that mixes socket
 * calls with HTTP posts to the hooks, which make the server notify, ping, close or drop. Control
 * frames are handled while a receive is pending, so those tests keep a reader coroutine going and
 * wait for its end before their locals go away. The cancellation test runs on an io_context of its
 * own, where leftover work can be seen.
 */
#include "zb/net/websocket.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>

#include "devserver/devserver_api.hpp"
#include "net/test_pki.hpp"
#include "support/devserver_process.hpp"
#include "zb/net/http.hpp"
#include "zb/net/runtime.hpp"

namespace zb::test {
namespace {

namespace asio = boost::asio;
using net::WebSocketMessage;
using net::WebSocketMessageKind;
using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::Not;

// A failed ASSERT returns from this helper alone, before the dereferences below, and the calling
// test goes on. Callers that read the message afterwards must check it themselves.
void expect_message(const Result<WebSocketMessage>& message, WebSocketMessageKind kind,
                    std::string_view data) {
  ASSERT_TRUE(message) << message.error().to_string();
  EXPECT_EQ(message->kind, kind);
  EXPECT_EQ(message->data, data);
}

class WebSocketTest : public ::testing::Test {
 protected:
  // A fatal failure in here makes gtest skip the test body, so tests may use server_ and http_
  // without checking them.
  void SetUp() override {
    auto started = DevserverProcess::start({.test_hooks = true, .data_dir = std::nullopt});
    ASSERT_TRUE(started) << started.error().to_string();
    server_ = std::move(*started);
    auto http = net::HttpClient::build({std::chrono::seconds(5), std::chrono::seconds(10)});
    ASSERT_TRUE(http);
    http_ = *http;
  }

  std::string wss(std::string_view path) const {
    return "wss://" + server_->origin().substr(std::string_view("https://").size()) +
           std::string(path);
  }

  // Calls a test hook of the server and returns the response body.
  asio::awaitable<std::string> hook(std::string path_and_query) {
    auto response = co_await http_->send(
        net::HttpRequest(net::HttpMethod::post, server_->origin() + path_and_query), 4096);
    EXPECT_TRUE(response) << response.error().to_string();
    // A failed call yields an empty string instead of reading a missing response, so a caller's
    // comparison with "1" fails as well.
    co_return response ? response->body : std::string();
  }

  // Blocks until the connect has succeeded or failed. Each call builds a new client, so a test can
  // choose its own message limit and the client is created under the environment of that moment.
  Result<std::unique_ptr<net::WebSocketConnection>> connect_now(
      std::string_view path, std::vector<net::HttpHeader> headers = {},
      std::uint64_t message_limit = 64 * 1024) {
    auto client = net::WebSocketClient::build({std::chrono::seconds(5), message_limit});
    if (!client) return std::unexpected(client.error());
    return runtime_.run((*client)->connect(wss(path), std::move(headers)));
  }

  // Members are destroyed in reverse order: the runtime goes first and the server last, after the
  // test body has already dropped its connection.
  std::unique_ptr<DevserverProcess> server_;
  std::shared_ptr<net::HttpClient> http_;
  net::WorkerRuntime runtime_;
};

TEST_F(WebSocketTest, ReceivesTextMessagesAndTheServersClose) {
  auto connection = connect_now("/test-hooks/ws", {net::bearer_header("access-token")});
  ASSERT_TRUE(connection) << connection.error().to_string();
  auto& socket = **connection;
  // The lambda is called on the spot and its coroutine reads the captures through the closure.
  // That temporary lives until the full expression ends, which is after run() has returned the
  // result.
  const auto outcome = runtime_.run([&]() -> asio::awaitable<Status> {
    const auto sent = co_await socket.send_text("echo me");
    // ASSERT macros expand to a plain return, which a coroutine may not contain, so the steps in
    // here use EXPECT.
    EXPECT_TRUE(sent);
    const auto echoed = co_await socket.receive();
    expect_message(echoed, WebSocketMessageKind::text, "echo me");

    // Both notifications are sent before either is received, so the two receives must hand them
    // out in order and keep the empty one as a message of its own.
    const auto notified = co_await hook("/test-hooks/ws/notify?text=wake-1");
    const auto notified_empty = co_await hook("/test-hooks/ws/notify?text=");
    EXPECT_EQ(notified, "1");
    EXPECT_EQ(notified_empty, "1");
    const auto first = co_await socket.receive();
    const auto empty = co_await socket.receive();
    expect_message(first, WebSocketMessageKind::text, "wake-1");
    expect_message(empty, WebSocketMessageKind::text, "");

    // A close from the server is a successful receive of kind closed: the reason arrives as the
    // data and the code in close_code.
    const auto asked_to_close = co_await hook("/test-hooks/ws/close?code=4001&reason=bye");
    EXPECT_EQ(asked_to_close, "1");
    const auto closed = co_await socket.receive();
    expect_message(closed, WebSocketMessageKind::closed, "bye");
    // The helper's ASSERT does not stop this coroutine, so the code is read only when there is a
    // message.
    if (closed) {
      EXPECT_EQ(closed->close_code, 4001);
    }
    co_return Status{};
  }());
  EXPECT_TRUE(outcome) << outcome.error().to_string();
}

TEST_F(WebSocketTest, PingsAreAnsweredWithTheirPayloadWhileReceiving) {
  auto connection = connect_now("/test-hooks/ws");
  ASSERT_TRUE(connection) << connection.error().to_string();
  const auto pongs = runtime_.run([&]() -> asio::awaitable<Result<std::string>> {
    auto& socket = **connection;
    // Pongs go out while a receive is pending, so a reader runs beside the test's steps.
    bool reader_done = false;
    const auto executor = co_await asio::this_coro::executor;
    // The lambda is handed over uncalled: co_spawn keeps the function object alive while its
    // coroutine runs, and the captures live in that object. The captured references point into
    // this coroutine's frame, hence the wait for reader_done before returning.
    asio::co_spawn(
        executor,
        [&socket, &reader_done]() -> asio::awaitable<void> {
          while (true) {
            // Only an error ends the loop; any message, a closed one included, leads to another
            // receive.
            const auto message = co_await socket.receive();
            if (!message) break;
          }
          reader_done = true;
        },
        asio::detached);
    const auto pinged = co_await hook("/test-hooks/ws/ping?payload=abc-123");
    EXPECT_EQ(pinged, "1");
    asio::steady_timer timer(executor);
    std::string seen;
    // Polls until the server lists a pong, at most 100 times with 20 ms between tries, so about 2
    // seconds plus the requests. If none turns up, seen stays empty and the final comparison
    // fails.
    for (int attempt = 0; attempt < 100 && seen.empty(); ++attempt) {
      auto pong_list = co_await http_->send(
          net::HttpRequest(net::HttpMethod::get, server_->origin() + "/test-hooks/ws/pongs"), 4096);
      if (pong_list) seen = pong_list->body;
      timer.expires_after(milliseconds(20));
      co_await timer.async_wait(asio::use_awaitable);
    }
    // Close, and let the reader see the end before the socket goes away.
    const auto closed = co_await socket.close();
    EXPECT_TRUE(closed);
    for (int attempt = 0; attempt < 100 && !reader_done; ++attempt) {
      timer.expires_after(milliseconds(20));
      co_await timer.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(reader_done);
    co_return seen;
  }());
  ASSERT_TRUE(pongs) << pongs.error().to_string();
  // Exact equality checks the payload and also that nothing else was listed when the poll saw it.
  EXPECT_EQ(*pongs, "abc-123\n");
}

TEST_F(WebSocketTest, AServerSideDropIsAnErrorNotAClose) {
  auto connection = connect_now("/test-hooks/ws");
  ASSERT_TRUE(connection) << connection.error().to_string();
  const auto received = runtime_.run([&]() -> asio::awaitable<Result<WebSocketMessage>> {
    const auto dropped = co_await hook("/test-hooks/ws/drop");
    EXPECT_EQ(dropped, "1");
    // The hook has already answered, so this receive meets a connection that was dropped without a
    // closing message.
    auto message = co_await (*connection)->receive();
    co_return message;
  }());
  ASSERT_FALSE(received) << "a drop must not look like a message or a close";
  // The expected text stops before the port, which the test does not fix.
  EXPECT_THAT(received.error().to_string(),
              HasSubstr("receive WebSocket message from wss://127.0.0.1:"));
}

TEST_F(WebSocketTest, AMessageOverTheLimitEndsTheConnection) {
  auto connection = connect_now("/test-hooks/ws", {}, 16);
  ASSERT_TRUE(connection) << connection.error().to_string();
  // The coroutine refers to this call's copy of the text, which stays alive because run() blocks
  // until the echo or the error is there.
  const auto echo = [&](std::string text) {
    return runtime_.run([&]() -> asio::awaitable<Result<WebSocketMessage>> {
      const auto sent = co_await (*connection)->send_text(text);
      EXPECT_TRUE(sent);
      auto message = co_await (*connection)->receive();
      co_return message;
    }());
  };
  // The limit is inclusive: 16 bytes pass and 17 do not. The passing size has to come first, since
  // the oversized message ends the connection both calls share.
  const auto at_limit = echo(std::string(16, 'm'));
  expect_message(at_limit, WebSocketMessageKind::text, std::string(16, 'm'));
  const auto over_limit = echo(std::string(17, 'm'));
  ASSERT_FALSE(over_limit) << "a message of 17 bytes passed a limit of 16";
  EXPECT_THAT(over_limit.error().to_string(), HasSubstr("receive WebSocket message"));
}

TEST_F(WebSocketTest, ConnectionsThatMustNotHappenAreRefused) {
  struct Case {
    std::string name;
    std::string path;
    std::vector<net::HttpHeader> headers;
    bool trust_other_ca;
    std::string error;
  };
  // A refusal alone would also pass when a connect failed for some unrelated reason, so each case
  // names a text that ties the failure to its cause.
  const std::vector<Case> cases = {
      {"unknown path", "/nope", {}, false, "upgrade refused with status 404"},
      {"a path without WebSocket", "/health", {}, false, "upgrade refused with status 405"},
      {"token with a line break",
       "/test-hooks/ws",
       {net::bearer_header("tok\r\nX: y")},
       false,
       "header `Authorization` holds a control character"},
      {"server not trusted", "/test-hooks/ws", {}, true, "certificate verify failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // TestPki points SSL_CERT_FILE at a CA that did not issue the server's certificate. It must
    // exist before connect_now builds its client, and it is destroyed at the end of the iteration
    // so that it does not reach another case.
    std::optional<TestPki> other_ca;
    if (c.trust_other_ca) other_ca.emplace();
    const auto connection = connect_now(c.path, c.headers);
    ASSERT_FALSE(connection);
    EXPECT_THAT(connection.error().to_string(), HasSubstr(c.error));
    // The refusal may name the header but must not repeat its value, because error texts end up in
    // logs and the value is a credential.
    EXPECT_THAT(connection.error().to_string(), Not(HasSubstr("tok\r\n")));
  }
}

TEST_F(WebSocketTest, PingsAndPongsReachTheControlCallback) {
  auto connection = connect_now("/test-hooks/ws");
  ASSERT_TRUE(connection) << connection.error().to_string();
  auto& socket = **connection;
  std::vector<std::string> seen;
  // Each frame becomes one string, kind first; an empty payload leaves "pong " with its trailing
  // blank.
  socket.on_control_frame([&](net::WebSocketControlKind kind, std::string_view payload) {
    seen.push_back(
        fmt::format("{} {}", kind == net::WebSocketControlKind::ping ? "ping" : "pong", payload));
  });
  const auto server_pongs = runtime_.run([&]() -> asio::awaitable<Result<std::string>> {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    // Waits up to 250 times 20 ms, about 5 seconds, and returns silently on timeout, leaving the
    // verdict to later checks. The predicate is held by reference, so a call must be awaited in
    // the same expression that creates it. The shared timer allows one wait at a time, as setting
    // a new expiry cancels a pending one.
    const auto wait_until = [&](const std::function<bool()>& done) -> asio::awaitable<void> {
      for (int attempt = 0; attempt < 250 && !done(); ++attempt) {
        timer.expires_after(milliseconds(20));
        co_await timer.async_wait(asio::use_awaitable);
      }
    };
    // Control frames are read while a receive is pending.
    bool reader_done = false;
    asio::co_spawn(
        executor,
        [&socket, &reader_done]() -> asio::awaitable<void> {
          while (co_await socket.receive()) {
          }
          reader_done = true;
        },
        asio::detached);

    // The payloads cover an ordinary text, the empty one and the largest size a ping may have.
    const std::string longest(net::kWebSocketMostPingBytes, 'p');
    for (const std::string& payload : {std::string("from-client"), std::string(), longest}) {
      const auto sent = co_await socket.send_ping(payload);
      EXPECT_TRUE(sent) << sent.error().to_string();
    }
    // All three pongs must be in before the server is asked to ping; otherwise the order of
    // entries in seen would not be fixed.
    co_await wait_until([&] { return seen.size() == 3; });
    const auto pinged = co_await hook("/test-hooks/ws/ping?payload=from-server");
    EXPECT_EQ(pinged, "1");
    co_await wait_until([&] { return seen.size() == 4; });
    std::string pongs;
    for (int attempt = 0; attempt < 100 && pongs.empty(); ++attempt) {
      auto listed = co_await http_->send(
          net::HttpRequest(net::HttpMethod::get, server_->origin() + "/test-hooks/ws/pongs"), 4096);
      if (listed) pongs = listed->body;
      timer.expires_after(milliseconds(20));
      co_await timer.async_wait(asio::use_awaitable);
    }
    const auto closed = co_await socket.close();
    EXPECT_TRUE(closed);
    // The reader holds references into this frame, so it has to end before the coroutine returns.
    co_await wait_until([&] { return reader_done; });
    EXPECT_TRUE(reader_done);
    co_return pongs;
  }());
  ASSERT_TRUE(server_pongs) << server_pongs.error().to_string();
  EXPECT_EQ(*server_pongs, "from-server\n");
  EXPECT_EQ(seen,
            (std::vector<std::string>{"pong from-client", "pong ",
                                      "pong " + std::string(net::kWebSocketMostPingBytes, 'p'),
                                      "ping from-server"}));
}

TEST_F(WebSocketTest, APingOverTheLimitIsRefusedBeforeAnythingIsSent) {
  auto connection = connect_now("/test-hooks/ws");
  ASSERT_TRUE(connection) << connection.error().to_string();
  const auto outcome = runtime_.run([&]() -> asio::awaitable<Result<WebSocketMessage>> {
    const auto refused =
        co_await (*connection)->send_ping(std::string(net::kWebSocketMostPingBytes + 1, 'p'));
    EXPECT_FALSE(refused);
    // error() may be read only when the result holds no value, and the EXPECT above does not stop
    // the coroutine.
    if (!refused) {
      EXPECT_THAT(refused.error().to_string(), HasSubstr("at most 125 bytes"));
    }
    // Nothing went out: the connection goes on as before.
    if (auto sent = co_await (*connection)->send_text("after"); !sent) {
      co_return std::unexpected(sent.error());
    }
    co_return co_await (*connection)->receive();
  }());
  expect_message(outcome, WebSocketMessageKind::text, "after");
}

TEST_F(WebSocketTest, ACancelledConnectEndsAtOnceAndLeavesNothingRunning) {
  auto session = mint_session(*server_);
  ASSERT_TRUE(session) << session.error().to_string();
  // Makes the server withhold its answer to the upgrade, so the connect below is still pending
  // when it is cancelled.
  ASSERT_TRUE(post(*server_, "/test-hooks/push/hold", ""));
  auto client = net::WebSocketClient::build({std::chrono::seconds(5), 4096});
  ASSERT_TRUE(client);

  asio::io_context context;
  asio::cancellation_signal cancel;
  std::optional<Result<std::unique_ptr<net::WebSocketConnection>>> outcome;
  // The handler carries the cancellation slot, which is how the signal reaches the connect. A
  // cancelled connect must still complete through it with an error result and no exception.
  asio::co_spawn(
      context, (*client)->connect(wss("/v2/ws"), {net::bearer_header(session->access_token)}),
      asio::bind_cancellation_slot(
          cancel.slot(), [&](std::exception_ptr failure,
                             Result<std::unique_ptr<net::WebSocketConnection>> connection) {
            EXPECT_FALSE(failure) << "an exception left the connect";
            outcome.emplace(std::move(connection));
          }));
  // Gives the connect 300 ms to get as far as the held upgrade. The check in the handler makes
  // sure that it is a pending connect that gets cancelled.
  asio::steady_timer hold(context, milliseconds(300));
  hold.async_wait([&](boost::system::error_code) {
    EXPECT_FALSE(outcome) << "the held upgrade was answered";
    cancel.emit(asio::cancellation_type::terminal);
  });
  const auto started = std::chrono::steady_clock::now();
  // Returns as soon as no work is left on the context.
  context.run_for(std::chrono::seconds(5));
  // run_for leaves the context stopped when it ran out of work, but not when the 5 seconds ran out
  // first.
  EXPECT_TRUE(context.stopped()) << "work is left after the cancellation";
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_THAT(outcome->error().to_string(), HasSubstr("cancelled"));

  // The upgrade was still held when the connect ended.
  auto released = post(*server_, "/test-hooks/push/release", "");
  ASSERT_TRUE(released);
  EXPECT_EQ(released->body, "1");
}

// A limit of 0 is refused when the client is built, a wrong scheme when it connects. The error
// comes from reading the URL, so nothing has to listen on that port.
TEST(WebSocketClient, NeedsAMessageLimitAndAWssUrl) {
  EXPECT_FALSE(net::WebSocketClient::build({std::nullopt, 0}));
  auto client = net::WebSocketClient::build({std::nullopt, 1024});
  ASSERT_TRUE(client);
  net::WorkerRuntime runtime;
  const auto connection = runtime.run((*client)->connect("https://127.0.0.1:1/v2/ws", {}));
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().to_string(),
            "open WebSocket: read request URL: the scheme must be wss");
}

}  // namespace
}  // namespace zb::test
