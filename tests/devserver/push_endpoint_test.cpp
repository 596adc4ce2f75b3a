// The devserver's push WebSocket: the bearer token is checked before the upgrade, a socket is
// told "sync" when its device's stream grows and nothing when another device's does, and the
// close hook closes open sockets and the next ones right after their upgrade.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "devserver/messaging_api.hpp"
#include "zb/net/runtime.hpp"
#include "zb/net/websocket.hpp"

namespace zb::test {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using Connection = std::unique_ptr<net::WebSocketConnection>;

// One fixed id is enough: each test gets its own server from SetUp and sends at most one event.
const Uuid kEvent = Uuid::parse("e0000000-0000-4000-8000-000000000001").value();

class PushEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = DevserverProcess::start({.test_hooks = true, .data_dir = std::nullopt});
    ASSERT_TRUE(started) << started.error().to_string();
    server = std::move(*started);
    // A failed ASSERT here ends SetUp and keeps the test body from running, so the tests may
    // dereference `sender` and `reader` without checking them.
    for (std::optional<MessagingDevice>* device : {&sender, &reader}) {
      auto ready = ready_device(*server, random);
      ASSERT_TRUE(ready) << ready.error().to_string();
      device->emplace(std::move(*ready));
    }
    auto client = net::WebSocketClient::build({std::chrono::seconds(5), 4096});
    ASSERT_TRUE(client);
    websockets = *client;
  }

  Result<Connection> open(std::vector<net::HttpHeader> headers) {
    std::string url = server->origin();
    url.replace(0, std::string_view("https").size(), "wss");
    return runtime.run(websockets->connect(url + "/v2/ws", std::move(headers)));
  }
  Result<Connection> open_as(const MessagingDevice& device) {
    return open({net::bearer_header(device.session.access_token)});
  }

  // The next message, or an error after five seconds without one.
  Result<net::WebSocketMessage> next_message(net::WebSocketConnection& connection) {
    using namespace asio::experimental::awaitable_operators;
    // Receive and timer race, and the first to finish cancels the other. Index 1 is the timer;
    // index 0 holds the receive's own Result, which may itself be an error. The lambda can capture
    // by reference because `run` hands back the result only once the coroutine has ended.
    return runtime.run([&]() -> asio::awaitable<Result<net::WebSocketMessage>> {
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(5));
      auto first = co_await (connection.receive() || timer.async_wait(asio::use_awaitable));
      if (first.index() == 1) co_return fail("no message within five seconds");
      co_return std::get<0>(std::move(first));
    }());
  }

  // A failed ASSERT in this helper returns from the helper alone. The calling test goes on and
  // then fails at its wait for "sync".
  void send_to_reader(const Uuid& conversation) {
    auto rosters = current_rosters(*server, *sender, conversation);
    ASSERT_TRUE(rosters);
    auto reply = post(*server, "/v2/events",
                      event_body(kEvent, conversation, {{reader->session.device_id, "eA"}},
                                 rosters_json(*rosters)),
                      sender->session.access_token);
    ASSERT_TRUE(reply && reply->status == 200) << (reply ? reply->body : "");
  }

  // A request without any reply counts as status 0, which no expected status matches.
  unsigned close_sockets(std::string_view query) {
    auto reply = post(*server, fmt::format("/test-hooks/push/close{}", query), "");
    return reply ? reply->status : 0;
  }

  SeededRandom random{31};
  std::unique_ptr<DevserverProcess> server;
  std::optional<MessagingDevice> sender, reader;
  net::WorkerRuntime runtime;
  // Members are destroyed in reverse order, so the client and the runtime go before the server
  // they talk to.
  std::shared_ptr<net::WebSocketClient> websockets;
};

// The fourth case sends a live token under another scheme, so the scheme alone must cause the
// refusal. The last line opens a socket with that same token as a bearer.
TEST_F(PushEndpoint, TheBearerIsCheckedBeforeTheUpgrade) {
  // A session of its own is expired here, because the reader's token must still be live at the end
  // of the test.
  auto expired = mint_session(*server);
  ASSERT_TRUE(expired);
  ASSERT_TRUE(post(*server, "/test-hooks/sessions/expire",
                   R"({"token":")" + expired->access_token + R"("})"));
  struct Case {
    std::string name;
    std::vector<net::HttpHeader> headers;
  };
  const std::vector<Case> cases = {
      {"no_header", {}},
      {"unknown_token", {net::bearer_header("not-a-token")}},
      {"expired_token", {net::bearer_header(expired->access_token)}},
      {"not_bearer", {{"Authorization", "Basic " + reader->session.access_token}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto connection = open(c.headers);
    ASSERT_FALSE(connection);
    EXPECT_THAT(connection.error().to_string(), HasSubstr("401"));
  }
  // The refusal is an HTTP answer to the opening request: no socket was ever accepted.
  EXPECT_THAT(server->log() + server->output(), HasSubstr("WebSocket /v2/ws -> 401"));
  EXPECT_TRUE(open_as(*reader));
}

TEST_F(PushEndpoint, ASocketIsToldWhenItsDevicesStreamGrows) {
  auto conversation = create_conversation(*server, *sender, "direct", {reader->session.device_id});
  ASSERT_TRUE(conversation);
  auto reader_socket = open_as(*reader);
  ASSERT_TRUE(reader_socket) << reader_socket.error().to_string();
  // Both sockets are open before the event is sent, so neither could miss a notification meant for
  // it.
  auto sender_socket = open_as(*sender);
  ASSERT_TRUE(sender_socket) << sender_socket.error().to_string();

  send_to_reader(*conversation);
  auto told = next_message(**reader_socket);
  ASSERT_TRUE(told) << told.error().to_string();
  EXPECT_EQ(told->kind, net::WebSocketMessageKind::text);
  EXPECT_EQ(told->data, "sync");

  // The sender's stream did not grow: the first thing its socket gets is the hook's close.
  EXPECT_EQ(close_sockets(""), 200u);
  // This shows that nothing was sent without waiting out the timeout: a "sync" told earlier would
  // arrive ahead of the close and give the kind `text`.
  auto sender_first = next_message(**sender_socket);
  ASSERT_TRUE(sender_first) << sender_first.error().to_string();
  EXPECT_EQ(sender_first->kind, net::WebSocketMessageKind::closed);
}

TEST_F(PushEndpoint, TheCloseHookClosesOpenSocketsAndTheNextOnes) {
  auto conversation = create_conversation(*server, *sender, "direct", {reader->session.device_id});
  ASSERT_TRUE(conversation);
  auto open_now = open_as(*reader);
  ASSERT_TRUE(open_now);
  // The count covers upgrades still to come and not the socket open now: this one closes, then two
  // more close after their upgrade, and the third one stays.
  EXPECT_EQ(close_sockets("?count=2"), 200u);
  auto closed = next_message(**open_now);
  ASSERT_TRUE(closed) << closed.error().to_string();
  EXPECT_EQ(closed->kind, net::WebSocketMessageKind::closed);

  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto reopened = open_as(*reader);
    ASSERT_TRUE(reopened) << "the upgrade itself succeeds";
    auto message = next_message(**reopened);
    ASSERT_TRUE(message) << message.error().to_string();
    EXPECT_EQ(message->kind, net::WebSocketMessageKind::closed);
  }
  // With the count of two used up, this socket must both stay open and still be told of new
  // events.
  auto lasting = open_as(*reader);
  ASSERT_TRUE(lasting);
  send_to_reader(*conversation);
  auto told = next_message(**lasting);
  ASSERT_TRUE(told) << told.error().to_string();
  EXPECT_EQ(told->data, "sync");
}

}  // namespace
}  // namespace zb::test
