#include "zb/net/websocket.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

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

void expect_message(const Result<WebSocketMessage>& message, WebSocketMessageKind kind,
                    std::string_view data) {
  ASSERT_TRUE(message) << message.error().to_string();
  EXPECT_EQ(message->kind, kind);
  EXPECT_EQ(message->data, data);
}

class WebSocketTest : public ::testing::Test {
 protected:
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
    co_return response ? response->body : std::string();
  }

  Result<std::unique_ptr<net::WebSocketConnection>> connect_now(
      std::string_view path, std::vector<net::HttpHeader> headers = {},
      std::uint64_t message_limit = 64 * 1024) {
    auto client = net::WebSocketClient::build({std::chrono::seconds(5), message_limit});
    if (!client) return std::unexpected(client.error());
    return runtime_.run((*client)->connect(wss(path), std::move(headers)));
  }

  std::unique_ptr<DevserverProcess> server_;
  std::shared_ptr<net::HttpClient> http_;
  net::WorkerRuntime runtime_;
};

TEST_F(WebSocketTest, ReceivesTextMessagesAndTheServersClose) {
  auto connection = connect_now("/test-hooks/ws", {net::bearer_header("access-token")});
  ASSERT_TRUE(connection) << connection.error().to_string();
  auto& socket = **connection;
  const auto outcome = runtime_.run([&]() -> asio::awaitable<Status> {
    const auto sent = co_await socket.send_text("echo me");
    EXPECT_TRUE(sent);
    const auto echoed = co_await socket.receive();
    expect_message(echoed, WebSocketMessageKind::text, "echo me");

    const auto notified = co_await hook("/test-hooks/ws/notify?text=wake-1");
    const auto notified_empty = co_await hook("/test-hooks/ws/notify?text=");
    EXPECT_EQ(notified, "1");
    EXPECT_EQ(notified_empty, "1");
    const auto first = co_await socket.receive();
    const auto empty = co_await socket.receive();
    expect_message(first, WebSocketMessageKind::text, "wake-1");
    expect_message(empty, WebSocketMessageKind::text, "");

    const auto asked_to_close = co_await hook("/test-hooks/ws/close?code=4001&reason=bye");
    EXPECT_EQ(asked_to_close, "1");
    const auto closed = co_await socket.receive();
    expect_message(closed, WebSocketMessageKind::closed, "bye");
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
    asio::co_spawn(
        executor,
        [&socket, &reader_done]() -> asio::awaitable<void> {
          while (true) {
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
  EXPECT_EQ(*pongs, "abc-123\n");
}

TEST_F(WebSocketTest, AServerSideDropIsAnErrorNotAClose) {
  auto connection = connect_now("/test-hooks/ws");
  ASSERT_TRUE(connection) << connection.error().to_string();
  const auto received = runtime_.run([&]() -> asio::awaitable<Result<WebSocketMessage>> {
    const auto dropped = co_await hook("/test-hooks/ws/drop");
    EXPECT_EQ(dropped, "1");
    auto message = co_await (*connection)->receive();
    co_return message;
  }());
  ASSERT_FALSE(received) << "a drop must not look like a message or a close";
  EXPECT_THAT(received.error().to_string(),
              HasSubstr("receive WebSocket message from wss://127.0.0.1:"));
}

TEST_F(WebSocketTest, AMessageOverTheLimitEndsTheConnection) {
  auto connection = connect_now("/test-hooks/ws", {}, 16);
  ASSERT_TRUE(connection) << connection.error().to_string();
  const auto echo = [&](std::string text) {
    return runtime_.run([&]() -> asio::awaitable<Result<WebSocketMessage>> {
      const auto sent = co_await (*connection)->send_text(text);
      EXPECT_TRUE(sent);
      auto message = co_await (*connection)->receive();
      co_return message;
    }());
  };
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
    std::optional<TestPki> other_ca;
    if (c.trust_other_ca) other_ca.emplace();
    const auto connection = connect_now(c.path, c.headers);
    ASSERT_FALSE(connection);
    EXPECT_THAT(connection.error().to_string(), HasSubstr(c.error));
    EXPECT_THAT(connection.error().to_string(), Not(HasSubstr("tok\r\n")));
  }
}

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
