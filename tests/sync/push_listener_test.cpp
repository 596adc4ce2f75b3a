// The push listener against a loopback WebSocket server: an opened connection and which frames
// wake the loop, the bearer header, and a new attempt 2 seconds after every kind of end.

#include "zb/sync/push_listener.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "net/test_pki.hpp"
#include "support/push_server.hpp"
#include "sync_test_support.hpp"
#include "zb/net/runtime.hpp"

namespace zb::sync::testing {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using test::PushFrame;
using test::PushPlan;
using test::PushServer;
using Kind = PushFrame::Kind;
using End = PushPlan::End;

// How each of a row of waits on the wake-up ended.
using WaitEnds = std::vector<WaitEnd>;

class PushListenerTest : public ::testing::Test {
 protected:
  // Runs the listener with `token` and waits on its wake-up once per entry of `timeouts`, each
  // wait at most that long; `between` runs after the first wait. Returns how the waits ended;
  // the listener is dropped with the run time afterwards.
  WaitEnds listen(const std::string& origin, Sleeper sleeper, std::vector<milliseconds> timeouts,
                  const std::function<void()>& between = {}, std::string token = "token-1",
                  milliseconds liveness = kPushLivenessTimeout) {
    net::WorkerRuntime runtime;
    auto ended = runtime.run([&]() -> asio::awaitable<Result<WaitEnds>> {
      const auto executor = co_await asio::this_coro::executor;
      auto wakeup = std::make_shared<SyncWakeup>(executor);
      asio::co_spawn(executor, run_push_socket(origin, token, wakeup, sleeper, liveness),
                     asio::detached);
      const Sleeper real = steady_sleep;
      WaitEnds ends;
      for (const milliseconds timeout : timeouts) {
        ends.push_back(co_await wakeup->wait_for(real, timeout));
        if (ends.size() == 1 && between) between();
      }
      co_return ends;
    }());
    EXPECT_TRUE(ended);
    return ended.value_or(WaitEnds{});
  }

  test::TestPki pki_;
  std::shared_ptr<RecordingSleeper> sleeper_ = std::make_shared<RecordingSleeper>();
};

// The opened connection wakes the loop once; after that only text messages do.
TEST_F(PushListenerTest, TheConnectionAndEachTextMessageWakeTheLoop) {
  struct Case {
    std::string name;
    std::vector<PushFrame> frames;
    WaitEnd end;
    std::vector<std::string> pongs;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, WaitEnd::timer, {}},
      {"text", {{Kind::text, "sync"}}, WaitEnd::wakeup, {}},
      {"empty text", {{Kind::text, ""}}, WaitEnd::wakeup, {}},
      {"binary", {{Kind::binary, "sync"}}, WaitEnd::timer, {}},
      {"ping", {{Kind::ping, "abc-1"}}, WaitEnd::timer, {"abc-1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PushServer server(pki_.loopback(), {{0, {}, End::hold}});
    const milliseconds timeout = c.end == WaitEnd::wakeup ? milliseconds(5000) : milliseconds(500);
    const auto send_frames = [&] {
      for (const PushFrame& frame : c.frames) EXPECT_TRUE(server.send(0, frame));
    };
    EXPECT_EQ(listen(server.origin(), sleeper_->sleeper(), {milliseconds(5000), timeout},
                     send_frames),
              (WaitEnds{WaitEnd::wakeup, c.end}));
    const auto connections = server.connections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections.front().target, "/v2/ws");
    EXPECT_EQ(connections.front().authorization, "Bearer token-1");
    EXPECT_EQ(connections.front().pongs, c.pongs);
  }
}

// Each connection that opens wakes the loop once; a refused upgrade does not.
TEST_F(PushListenerTest, EveryEndIsFollowedByANewAttemptTwoSecondsLater) {
  const PushPlan holding{0, {}, End::hold};
  struct Case {
    std::string name;
    std::vector<PushPlan> plans;
    std::size_t opened;
  };
  const std::vector<Case> cases = {
      {"close", {{0, {}, End::close}, holding}, 2},
      {"drop", {{0, {}, End::drop}, holding}, 2},
      {"refused upgrade", {{401, {}, End::hold}, holding}, 1},
      {"closed three times",
       {{0, {}, End::close}, {0, {}, End::close}, {0, {}, End::close}, holding},
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sleeper = std::make_shared<RecordingSleeper>();
    PushServer server(pki_.loopback(), c.plans);
    std::vector<milliseconds> timeouts(c.opened, milliseconds(10000));
    timeouts.push_back(milliseconds(300));
    WaitEnds expected(c.opened, WaitEnd::wakeup);
    expected.push_back(WaitEnd::timer);
    EXPECT_EQ(listen(server.origin(), sleeper->sleeper(), timeouts), expected);
    EXPECT_EQ(server.connections().size(), c.plans.size());
    EXPECT_EQ(sleeper->sleeps(), std::vector<milliseconds>(c.plans.size() - 1, kPushRetryDelay));
  }
}

TEST_F(PushListenerTest, ADroppedConnectionIsOpenedAgainAfterTwoRealSeconds) {
  PushServer server(pki_.loopback(), {{0, {}, End::drop}, {0, {}, End::hold}});
  EXPECT_EQ(listen(server.origin(), steady_sleep, {milliseconds(10000), milliseconds(10000)}),
            (WaitEnds{WaitEnd::wakeup, WaitEnd::wakeup}));
  const auto connections = server.connections();
  ASSERT_EQ(connections.size(), 2u);
  EXPECT_GE(connections[1].opened - connections[0].ended, milliseconds(1900));
}

TEST_F(PushListenerTest, AnUnreachableServerIsTriedAgainEveryTwoSeconds) {
  // A port that was just bound and released: nothing listens there.
  std::string origin;
  {
    asio::io_context context;
    asio::ip::tcp::acceptor acceptor(context,
                                     asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    origin = fmt::format("https://127.0.0.1:{}", acceptor.local_endpoint().port());
  }
  EXPECT_EQ(listen(origin, sleeper_->sleeper(), {milliseconds(300)}), WaitEnds{WaitEnd::timer});
  const auto sleeps = sleeper_->sleeps();
  EXPECT_GE(sleeps.size(), 3u);
  EXPECT_THAT(sleeps, ::testing::Each(kPushRetryDelay));
}

// Liveness, with a short interval: a server that answers the listener's pings keeps its
// connection; one that stops answering (a half-open connection) is left and a new connection
// is opened 2 seconds later, which wakes the loop again.
TEST_F(PushListenerTest, AServerThatStopsAnsweringPingsIsLeftAndOpenedAgain) {
  const milliseconds liveness(200);
  {
    PushServer answering(pki_.loopback(), {{0, {}, End::hold}});
    EXPECT_EQ(listen(answering.origin(), sleeper_->sleeper(),
                     {milliseconds(5000), milliseconds(1000)}, {}, "token-1", liveness),
              (WaitEnds{WaitEnd::wakeup, WaitEnd::timer}));
    const auto connections = answering.connections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_GE(connections.front().pings, 2);
    EXPECT_TRUE(sleeper_->sleeps().empty());
  }

  PushServer silent(pki_.loopback(), {{0, {}, End::silent}, {0, {}, End::hold}});
  std::chrono::steady_clock::time_point first_woken;
  EXPECT_EQ(listen(silent.origin(), sleeper_->sleeper(), {milliseconds(5000), milliseconds(10000)},
                   [&] { first_woken = std::chrono::steady_clock::now(); }, "token-1", liveness),
            (WaitEnds{WaitEnd::wakeup, WaitEnd::wakeup}));
  EXPECT_GE(std::chrono::steady_clock::now() - first_woken, liveness);
  EXPECT_EQ(silent.connections().size(), 2u);
  EXPECT_EQ(sleeper_->sleeps(), std::vector<milliseconds>{kPushRetryDelay});
}

TEST_F(PushListenerTest, ATokenThatCannotBeAHeaderEndsTheListenerWithoutAnAttempt) {
  PushServer server(pki_.loopback(), {{0, {{Kind::text, "sync"}}, End::hold}});
  net::WorkerRuntime runtime;
  const auto ended = runtime.run([&]() -> asio::awaitable<Status> {
    const auto executor = co_await asio::this_coro::executor;
    auto wakeup = std::make_shared<SyncWakeup>(executor);
    auto listener =
        run_push_socket(server.origin(), "token\nwith a break", wakeup, sleeper_->sleeper());
    co_await std::move(listener);
    co_return Status{};
  }());
  EXPECT_TRUE(ended);
  EXPECT_TRUE(server.connections().empty());
  EXPECT_TRUE(sleeper_->sleeps().empty());
}

TEST(PushSocketUrl, EveryHttpsSchemeBecomesWss) {
  struct Case {
    std::string origin;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"https://chat.example", "wss://chat.example/v2/ws"},
      {"https://127.0.0.1:8443", "wss://127.0.0.1:8443/v2/ws"},
      {"https://a/https://b", "wss://a/wss://b/v2/ws"},
  };
  for (const Case& c : cases) EXPECT_EQ(push_socket_url(c.origin), c.url) << c.origin;
}

}  // namespace
}  // namespace zb::sync::testing
