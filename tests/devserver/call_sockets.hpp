/*
 * Runs a devserver process for each test and lets the test open WebSocket connections to it as
 * chosen devices. SetUp starts the server and builds the client; open_as then connects to the
 * address derived from the server's origin, and the connection it returns is what send and
 * next_message work on. Asynchronous work goes through the one runtime member, and these helpers
 * block the test until it is done.
 */
#pragma once

// A devserver with test hooks and the /v2/ws sockets of its devices, for the call tests.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "devserver/messaging_api.hpp"
#include "zb/net/runtime.hpp"
#include "zb/net/websocket.hpp"

namespace zb::test {

namespace asio = boost::asio;
using Connection = std::unique_ptr<net::WebSocketConnection>;

class CallSockets : public ::testing::Test {
 protected:
  void SetUp() override { start_server({.test_hooks = true, .data_dir = std::nullopt}); }

  // A test may call this again with other options: the new process is started before the
  // assignment destroys the old one.
  void start_server(DevserverOptions options) {
    auto started = DevserverProcess::start(std::move(options));
    ASSERT_TRUE(started) << started.error().to_string();
    server = std::move(*started);
    auto client = net::WebSocketClient::build({std::chrono::seconds(5), 256 * 1024});
    ASSERT_TRUE(client);
    websockets = *client;
  }

  std::string socket_url() const {
    std::string url = server->origin();
    url.replace(0, std::string_view("https").size(), "wss");
    return url + "/v2/ws";
  }
  Result<Connection> open_as(const MessagingDevice& device) {
    return runtime.run(
        websockets->connect(socket_url(), {net::bearer_header(device.session.access_token)}));
  }

  void send(net::WebSocketConnection& connection, std::string text) {
    const auto sent = runtime.run(connection.send_text(std::move(text)));
    ASSERT_TRUE(sent) << sent.error().to_string();
  }

  // The next message, or an error after five seconds without one.
  Result<net::WebSocketMessage> next_message(net::WebSocketConnection& connection) {
    using namespace asio::experimental::awaitable_operators;
    // The coroutine reads its captures from this temporary lambda, which lives only until the end
    // of the full expression, so it must finish inside run.
    return runtime.run([&]() -> asio::awaitable<Result<net::WebSocketMessage>> {
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(5));
      // The first operation to finish cancels the other; index 0 is the receive, 1 the timer.
      auto first = co_await (connection.receive() || timer.async_wait(asio::use_awaitable));
      if (first.index() == 1) co_return fail("no message within five seconds");
      co_return std::get<0>(std::move(first));
    }());
  }

  // POST /test-hooks/devices/{id}/push/{action} with `body`; the reply's text.
  std::string device_hook(const MessagingDevice& device, std::string_view action,
                          std::string body = "") {
    auto reply = post(
        *server,
        fmt::format("/test-hooks/devices/{}/push/{}", device.session.device_id.to_string(), action),
        std::move(body));
    EXPECT_TRUE(reply && reply->status == 200) << (reply ? reply->body : reply.error().to_string());
    return reply ? reply->body : std::string();
  }

  SeededRandom random{47};
  std::unique_ptr<DevserverProcess> server;
  net::WorkerRuntime runtime;
  std::shared_ptr<net::WebSocketClient> websockets;
};

}  // namespace zb::test
