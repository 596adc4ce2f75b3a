// Two devices' calls in one process, each a signalling loop on a real peer connection of the
// media layer (loopback only, multicast DNS off), relayed by the devserver: the offer, the
// answer and the trickled candidates cross, both connections connect, and one side's hang-up
// ends both calls.

#include <gtest/gtest.h>

#include "devserver/messaging_api.hpp"
#include "signalling_test_support.hpp"
#include "support/devserver_process.hpp"
#include "webrtc/peer_test_support.hpp"

namespace zb::call::testing {
namespace {

// One device's side of the call, on the run time and clock of `run`.
struct CallSide {
  CallSessionFlags flags = fresh_call_flags();
  QuietSoundHost sound;
  std::shared_ptr<webrtc::PeerConnection> pc;
  std::optional<Status> outcome;
};

TEST(SignallingNegotiation, TwoDevicesConnectThroughTheRelayAndHangUpTogether) {
  auto started = test::DevserverProcess::start({.test_hooks = true, .data_dir = std::nullopt});
  ASSERT_TRUE(started) << started.error().to_string();
  const auto& server = **started;
  SeededRandom random(3);
  auto caller = test::ready_device(server, random);
  auto callee = test::ready_device(server, random);
  ASSERT_TRUE(caller && callee);
  auto conversation =
      test::create_conversation(server, *caller, "direct", {callee->session.device_id});
  ASSERT_TRUE(conversation) << conversation.error().to_string();
  wire::CallOfferContent offer = test_call_offer();
  offer.conversation_id = *conversation;

  SignallingRun run;
  const webrtc::WebrtcApi api = webrtc::test::make_api(webrtc::test::loopback_settings());
  CallSide sides[2];
  const test::MessagingDevice* devices[2] = {&*caller, &*callee};
  for (int i = 0; i < 2; ++i) {
    auto made = run.await(api.new_peer_connection({}));
    ASSERT_TRUE(made && *made);
    sides[i].pc = **made;
    auto connector = websocket_signalling_connector();
    ASSERT_TRUE(connector);
    const bool initiator = i == 0;
    CallSignallingSeams seams{sides[i].sound.host(),
                              run.sequences,
                              std::move(*connector),
                              run.clock,
                              run.random,
                              {},
                              &run.bodies};
    CallSignallingInputs inputs{
        server.origin(), devices[i]->session.access_token,
        SignallingCall{offer, devices[i]->session.device_id, devices[1 - i]->session.device_id,
                       initiator, run.clock.now()},
        sides[i].flags};
    boost::asio::co_spawn(run.runtime.context(),
                          run_call_signalling(sides[i].pc, std::move(inputs), std::move(seams)),
                          [&side = sides[i]](const std::exception_ptr&, Status status) {
                            side.outcome.emplace(std::move(status));
                          });
  }

  // The answerer's "ready" repeats each second until the initiator's socket hears one.
  const auto connected = [&] {
    return sides[0].flags.call_connected->load() && sides[1].flags.call_connected->load();
  };
  for (int second = 0; second < 20 && !connected() && !sides[0].outcome && !sides[1].outcome;
       ++second) {
    run.run_until(connected, 500ms);
    run.clock.advance(1s);
  }
  ASSERT_TRUE(run.run_until(connected, 10s))
      << error_of(sides[0].outcome) << " / " << error_of(sides[1].outcome);
  EXPECT_EQ(sides[0].pc->connection_state(), webrtc::PeerConnectionState::Connected);
  EXPECT_EQ(sides[1].pc->connection_state(), webrtc::PeerConnectionState::Connected);

  sides[0].flags.keep_running->store(false);
  for (int tick = 0; tick < 20 && !(sides[0].outcome && sides[1].outcome); ++tick)
    run.advance(100ms);
  ASSERT_TRUE(run.run_until([&] { return sides[0].outcome && sides[1].outcome; }));
  EXPECT_TRUE(*sides[0].outcome) << error_of(sides[0].outcome);
  EXPECT_TRUE(*sides[1].outcome) << error_of(sides[1].outcome);

  for (CallSide& side : sides) {
    side.flags.keep_running->store(false);
    auto closed = run.await(side.pc->close());
    EXPECT_TRUE(closed && *closed);
  }
  // The sound hosts go before the run: their bodies must have returned.
  EXPECT_TRUE(run.run_until(
      [&] { return run.bodies.capture.running() == 0 && run.bodies.playback.running() == 0; },
      3 * platform::kInputReadWait));
}

}  // namespace
}  // namespace zb::call::testing
