// Two of our connections with the relay-only policy through coturn on loopback, over TURN UDP
// and over TURN TCP: they connect on relay candidates alone and carry Opus both ways.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peer_test_support.hpp"
#include "support/coturn_process.hpp"

namespace zb::webrtc::test {
namespace {

using State = PeerConnectionState;

// Starts a coturn server before each test and sends the traffic of the two connections inherited
// from PeerPairTest through it, once with "udp" and once with "tcp" as the parameter. The base
// class creates, negotiates and runs both sides, while this class owns the server. The server must
// be up before the ICE configuration is built, since the address and credential in it come from
// there.
class PeerConnectionRelay : public PeerPairTest,
                            public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    auto server = zb::test::CoturnProcess::start();
    // A fatal failure here makes GoogleTest skip the test body, so the body can use server_
    // without a null check.
    ASSERT_TRUE(server) << server.error().cause();
    server_ = std::move(*server);
  }

  std::unique_ptr<zb::test::CoturnProcess> server_;
};

// The TURN transport towards the server.
TEST_P(PeerConnectionRelay, RelayOnlyConnectionsCarryOpusBothWays) {
  const std::string transport = GetParam();
  {
    SettingEngine settings = loopback_settings();
    settings.relay_acceptance_min_wait = std::chrono::nanoseconds(0);
    const auto credential = server_->credential("relay-" + transport);
    RtcConfiguration configuration;
    configuration.ice_servers = {{{"turn:" + server_->server_address() + "?transport=" + transport},
                                  credential.username,
                                  credential.password}};
    configuration.ice_transport_policy = IceTransportPolicy::Relay;
    make_pair(settings, configuration);
    negotiate();
    ASSERT_TRUE(both_connected());

    const auto tone = opus_tone(880, 20);
    write_paced(a_, tone, SteadyClock::instance());
    write_paced(b_, tone, SteadyClock::instance());
    ASSERT_TRUE(run_until([&] { return a_.received.size() == 20 && b_.received.size() == 20; }));
    for (PeerSide* side : {&a_, &b_}) {
      EXPECT_EQ(side->states, (std::vector{State::Connecting, State::Connected}));
      for (std::size_t i = 0; i < tone.size(); ++i) EXPECT_EQ(side->received[i].payload, tone[i]);
      // An empty list would otherwise pass the loop below without a single check.
      ASSERT_FALSE(side->candidates.empty());
      for (const auto& candidate : side->candidates) {
        EXPECT_NE(candidate.candidate.find(" typ relay"), std::string::npos) << candidate.candidate;
      }
    }
    // Closes while the server still runs: server_ belongs to the derived class and is destroyed
    // before the base destructor drops the connections.
    for (PeerSide* side : {&a_, &b_}) check(run(side->pc->close()));
  }
}

INSTANTIATE_TEST_SUITE_P(TurnTransports, PeerConnectionRelay, ::testing::Values("udp", "tcp"));

}  // namespace
}  // namespace zb::webrtc::test
