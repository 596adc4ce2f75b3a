// The signalling loop against the devserver's /v2/ws relay: two devices of one conversation,
// what one loop sends read from the other device's own socket and opened under the call key,
// and the server's hooks that hold the upgrade, stop a socket or close it. The loop's timers
// run on the virtual clock, the sockets for real.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "devserver/messaging_api.hpp"
#include "signalling_test_support.hpp"
#include "support/devserver_process.hpp"
#include "zb/net/websocket.hpp"

namespace zb::call::testing {
namespace {

namespace asio = boost::asio;

// Each test gets its own devserver process, two signed-in devices and one direct conversation
// between them, since googletest builds a fresh fixture for every test. The offer in offer_ is
// what both sides rely on: the loop under test is started with it, and the texts caught on the
// other device's socket are opened with it.
class SignallingThroughTheDevserver : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = test::DevserverProcess::start({.test_hooks = true, .data_dir = std::nullopt});
    ASSERT_TRUE(started) << started.error().to_string();
    server_ = std::move(*started);
    // The devices are made in place through pointers to the optionals. A failed ASSERT here makes
    // googletest skip the test body, so the tests may dereference both optionals and server_
    // without checking them.
    for (std::optional<test::MessagingDevice>* device : {&caller_, &callee_}) {
      auto ready = test::ready_device(*server_, random_);
      ASSERT_TRUE(ready) << ready.error().to_string();
      device->emplace(std::move(*ready));
    }
    auto made =
        test::create_conversation(*server_, *caller_, "direct", {callee_->session.device_id});
    ASSERT_TRUE(made) << made.error().to_string();
    offer_ = test_call_offer();
    // The rest of the offer is fixed test data, but the conversation has to be the one the server
    // has just created for these two devices.
    offer_.conversation_id = *made;
  }

  // Starts the loop of `device`, which calls `peer`, on `run`.
  void start_loop(SignallingRun& run, const test::MessagingDevice& device,
                  const test::MessagingDevice& peer, bool initiator) {
    auto connector = websocket_signalling_connector();
    ASSERT_TRUE(connector);
    // The call's start time is read from the run's virtual clock, so the limits counted from it
    // move only when a test advances that clock.
    run.start(run.peer,
              {server_->origin(), device.session.access_token,
               SignallingCall{offer_, device.session.device_id, peer.session.device_id, initiator,
                              run.clock.now()},
               run.flags},
              std::move(*connector));
  }

  // Opens `device`'s own /v2/ws socket on `run` and keeps every text it receives.
  std::shared_ptr<std::vector<std::string>> listen_as(SignallingRun& run,
                                                      const test::MessagingDevice& device) {
    // The list and the flag are shared pointers because the detached coroutine goes on using them
    // after this function has returned.
    auto texts = std::make_shared<std::vector<std::string>>();
    auto client = net::WebSocketClient::build({std::chrono::seconds(5), kSignallingMessageLimit});
    EXPECT_TRUE(client);
    auto opened = std::make_shared<bool>(false);
    std::string url = server_->origin() + "/v2/ws";
    url.replace(0, 5, "wss");
    // The lambda captures nothing and takes all it needs as parameters, which are kept in the
    // coroutine's own frame. Captures would live in the lambda object, which is gone once this
    // statement ends.
    asio::co_spawn(
        run.runtime.context(),
        [](std::shared_ptr<net::WebSocketClient> client, std::string url, std::string token,
           std::shared_ptr<std::vector<std::string>> texts,
           std::shared_ptr<bool> opened) -> asio::awaitable<void> {
          std::vector<net::HttpHeader> headers{net::bearer_header(token)};
          auto connection = co_await client->connect(std::move(url), std::move(headers));
          // A failed connect leaves the flag false, and the wait at the end of listen_as reports
          // it.
          if (!connection) co_return;
          *opened = true;
          for (;;) {
            auto message = co_await (*connection)->receive();
            if (!message || message->kind == net::WebSocketMessageKind::closed) co_return;
            // A text that is exactly "sync" is left out, so the sizes the tests wait for count
            // only the other texts.
            if (message->kind == net::WebSocketMessageKind::text && message->data != "sync") {
              texts->push_back(std::move(message->data));
            }
          }
        }(*client, std::move(url), device.session.access_token, texts, opened),
        asio::detached);
    // The listener is connected before the caller goes on to start the loop, so the loop's first
    // signal already finds the peer device online.
    EXPECT_TRUE(run.run_until([&] { return *opened; }));
    return texts;
  }

  // Posts an empty body and returns the reply's body. A failed request or a status other than 200
  // fails the test without stopping it, and a failed request gives an empty string.
  std::string hook(std::string path) {
    auto reply = test::post(*server_, std::move(path), "");
    EXPECT_TRUE(reply && reply->status == 200) << (reply ? reply->body : reply.error().to_string());
    return reply ? reply->body : std::string();
  }
  // The tests expect the body "1" back from the actions they use here.
  std::string device_hook(const test::MessagingDevice& device, std::string_view action) {
    return hook(fmt::format("/test-hooks/devices/{}/push/{}", device.session.device_id.to_string(),
                            action));
  }

  SeededRandom random_{5};
  std::unique_ptr<test::DevserverProcess> server_;
  std::optional<test::MessagingDevice> caller_, callee_;
  wire::CallOfferContent offer_;
};

TEST_F(SignallingThroughTheDevserver, EachRolesSignalsReachThePeerDeviceSealedUnderTheCallKey) {
  struct Case {
    std::string name;
    bool initiator;
    std::vector<std::string> kinds;
  };
  for (const Case& c : std::vector<Case>{{"answerer", false, {"ready", "media_state", "hangup"}},
                                         {"initiator", true, {"media_state", "hangup"}}}) {
    SCOPED_TRACE(c.name);
    SignallingRun run;
    const test::MessagingDevice& own = c.initiator ? *caller_ : *callee_;
    const test::MessagingDevice& peer = c.initiator ? *callee_ : *caller_;
    auto received = listen_as(run, peer);
    start_loop(run, own, peer, c.initiator);
    // The hangup is the one kind that comes only after keep_running is cleared, so the wait is for
    // one text less: two of three for the answerer, one of two for the initiator.
    ASSERT_TRUE(run.run_until([&] { return received->size() == c.kinds.size() - 1; }));
    run.flags.keep_running->store(false);
    run.advance(100ms);
    // Both conditions are needed, as the loop may have ended while its last text is still on its
    // way through the relay.
    ASSERT_TRUE(run.run_until([&] { return run.ended() && received->size() == c.kinds.size(); }));
    EXPECT_TRUE(*run.outcome) << error_of(run.outcome);
    const auto opened = open_signals(*received, offer_, own.session.device_id);
    EXPECT_EQ(kinds_of(opened), c.kinds);
    for (const std::string& text : *received) {
      // The loop's own envelope names no sender, so the id found here was put in by the server.
      EXPECT_NE(text.find(R"("sender_device_id":")" + own.session.device_id.to_string()),
                std::string::npos);
    }
  }
}

TEST_F(SignallingThroughTheDevserver, AHeldUpgradeEndsTheCallAfterTenSeconds) {
  SignallingRun run;
  hook("/test-hooks/push/hold");
  start_loop(run, *caller_, *callee_, true);
  // Gives the real sockets time to reach the held upgrade while the virtual clock stands still.
  // The two advances then make 9.9 s and exactly 10 s.
  run.run_for(300ms);
  run.advance(9'900ms);
  EXPECT_FALSE(run.ended()) << error_of(run.outcome);
  run.advance(100ms);
  ASSERT_TRUE(run.run_until([&] { return run.ended(); }));
  EXPECT_EQ(error_of(run.outcome), kCallServerTooSlow);
  hook("/test-hooks/push/release");
}

TEST_F(SignallingThroughTheDevserver, AStoppedSocketEndsTheCallFortyFiveSecondsAfterItsLastFrame) {
  SignallingRun run;
  auto received = listen_as(run, *callee_);
  start_loop(run, *caller_, *callee_, true);
  // The one text is the initiator's media_state. Once it has arrived, the caller's socket is known
  // to be up and the hook has something to stop.
  ASSERT_TRUE(run.run_until([&] { return received->size() == 1; }));
  // With the peer marked as connected, the call's set-up limit cannot end it before the 45 s of
  // silence are over.
  run.flags.peer_connected->store(true);
  EXPECT_EQ(device_hook(*caller_, "stop"), "1");
  run.advance(44'900ms);
  EXPECT_FALSE(run.ended()) << error_of(run.outcome);
  run.advance(100ms);
  ASSERT_TRUE(run.run_until([&] { return run.ended(); }));
  EXPECT_EQ(error_of(run.outcome), kServerSilent);
}

TEST_F(SignallingThroughTheDevserver, AClosedSocketEndsTheCallAsAGoodbye) {
  SignallingRun run;
  auto received = listen_as(run, *callee_);
  start_loop(run, *caller_, *callee_, true);
  ASSERT_TRUE(run.run_until([&] { return received->size() == 1; }));
  EXPECT_EQ(device_hook(*caller_, "close"), "1");
  // At most 5 s of virtual time in steps of 100 ms, so that timers started on the way, such as
  // those of the goodbye, also get to run out.
  for (int step = 0; step < 50 && !run.ended(); ++step) run.advance(100ms);
  ASSERT_TRUE(run.ended());
  EXPECT_TRUE(*run.outcome) << error_of(run.outcome);
}

}  // namespace
}  // namespace zb::call::testing
