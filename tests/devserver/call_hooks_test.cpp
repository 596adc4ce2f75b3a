// The /v2/ws hooks of the devserver's --test-hooks that the call tests use: an upgrade held
// unanswered until it is released, one device's sockets stopped (no pong any more), closed, or
// sent a text.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "devserver/call_sockets.hpp"

namespace zb::test {
namespace {

using std::chrono::milliseconds;

class CallHooks : public CallSockets {
 protected:
  void SetUp() override {
    CallSockets::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone. Without this check the
    // loop would go on and use a server that may not have started.
    if (HasFatalFailure()) return;
    for (std::optional<MessagingDevice>* device : {&first, &second}) {
      auto ready = ready_device(*server, random);
      ASSERT_TRUE(ready) << ready.error().to_string();
      device->emplace(std::move(*ready));
    }
  }

  // Waits on the run time until `done` holds, for at most `patience`.
  static asio::awaitable<void> wait_until(const std::function<bool()>& done,
                                          milliseconds patience) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Polls every 20 ms and counts its own sleeps, so 400 ms means at most 20 of them. It does not
    // report whether the condition held, so callers check that themselves afterwards.
    for (milliseconds waited{0}; !done() && waited < patience; waited += milliseconds(20)) {
      timer.expires_after(milliseconds(20));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }

  asio::awaitable<void> connect_into(std::optional<Result<Connection>>& out,
                                     const MessagingDevice& device) {
    std::vector<net::HttpHeader> headers = {net::bearer_header(device.session.access_token)};
    // The optional stays empty until the connect has finished, whether it succeeded or failed.
    // That lets a test tell an upgrade still pending from one that was refused. Both parameters
    // are references and must outlive the wait.
    out.emplace(co_await websockets->connect(socket_url(), std::move(headers)));
  }

  std::optional<MessagingDevice> first, second;
};

TEST_F(CallHooks, AHeldUpgradeIsAnsweredOnlyOnceReleased) {
  ASSERT_TRUE(post(*server, "/test-hooks/push/hold", ""));
  const auto outcome = runtime.run([&]() -> asio::awaitable<Result<Connection>> {
    std::optional<Result<Connection>> connected;
    // Runs beside the test body; awaiting the connect here would block before the release request
    // was ever sent.
    asio::co_spawn(co_await asio::this_coro::executor, connect_into(connected, *first),
                   asio::detached);
    // This wait is expected to run out. An early answer ends it sooner and fails the check below.
    co_await wait_until([&] { return connected.has_value(); }, milliseconds(400));
    EXPECT_FALSE(connected) << "answered while held";
    const auto released = post(*server, "/test-hooks/push/release", "");
    EXPECT_TRUE(released && released->body == "1");
    co_await wait_until([&] { return connected.has_value(); }, milliseconds(5000));
    if (!connected) co_return fail("no answer after the release");
    co_return std::move(*connected);
  }());
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  // Only the next upgrade was held.
  EXPECT_TRUE(open_as(*first));
}

TEST_F(CallHooks, AStoppedSocketAnswersNoPing) {
  auto socket = open_as(*first);
  ASSERT_TRUE(socket) << socket.error().to_string();
  std::vector<std::string> pongs;
  (*socket)->on_control_frame([&](net::WebSocketControlKind kind, std::string_view payload) {
    if (kind == net::WebSocketControlKind::pong) pongs.emplace_back(payload);
  });
  bool reader_done = false;
  const auto outcome = runtime.run([&]() -> asio::awaitable<Status> {
    // Pongs are read while a receive is pending.
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> {
          (void)co_await (*socket)->receive();
          // Reached once the pending receive returns, which the close hook brings about further
          // down.
          reader_done = true;
        },
        asio::detached);
    // The first ping shows that pongs do arrive on this socket, so the later silence can be put
    // down to the stop hook.
    if (auto sent = co_await (*socket)->send_ping("before"); !sent) co_return sent;
    co_await wait_until([&] { return !pongs.empty(); }, milliseconds(5000));
    EXPECT_EQ(device_hook(*first, "stop"), "1");
    if (auto sent = co_await (*socket)->send_ping("after"); !sent) co_return sent;
    // Gives a second pong half a second to turn up; none is expected.
    co_await wait_until([&] { return pongs.size() > 1; }, milliseconds(500));
    // A stopped socket still closes, which ends the pending receive.
    EXPECT_EQ(device_hook(*first, "close"), "1");
    // The detached reader uses locals of this test by reference, so it is given time to finish
    // before they go away.
    co_await wait_until([&] { return reader_done; }, milliseconds(5000));
    co_return Status{};
  }());
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(pongs, std::vector<std::string>{"before"});
  EXPECT_TRUE(reader_done);
}

TEST_F(CallHooks, SendAndCloseReachEverySocketOfOneDeviceOnly) {
  auto one = open_as(*first);
  ASSERT_TRUE(one) << one.error().to_string();
  auto two = open_as(*first);
  ASSERT_TRUE(two) << two.error().to_string();
  auto other = open_as(*second);
  ASSERT_TRUE(other) << other.error().to_string();

  // The hook answers with the number of sockets it reached, here both of the first device.
  EXPECT_EQ(device_hook(*first, "send", "{\"any\":\"text\"}"), "2");
  for (Connection* socket : {&*one, &*two}) {
    auto message = next_message(**socket);
    ASSERT_TRUE(message) << message.error().to_string();
    EXPECT_EQ(message->data, "{\"any\":\"text\"}");
  }

  EXPECT_EQ(device_hook(*first, "close"), "2");
  for (Connection* socket : {&*one, &*two}) {
    auto message = next_message(**socket);
    ASSERT_TRUE(message) << message.error().to_string();
    // A close by the server arrives as a message of its own kind, not as a failed read.
    EXPECT_EQ(message->kind, net::WebSocketMessageKind::closed);
  }
  // The other device's socket is still open: the first thing it gets is this text.
  EXPECT_EQ(device_hook(*second, "send", "still open"), "1");
  auto message = next_message(**other);
  ASSERT_TRUE(message) << message.error().to_string();
  EXPECT_EQ(message->data, "still open");
  // Closed sockets no longer count for the device, so a second close finds none.
  EXPECT_EQ(device_hook(*first, "close"), "0");
}

}  // namespace
}  // namespace zb::test
