// The ways a connection fails: a peer that never answers the checks, a fingerprint that does
// not match the peer's certificate, and a DTLS peer that never answers. The rows that wait for
// a time-out run on the virtual clock.

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/ip/udp.hpp>
#include <string>
#include <vector>

#include "peer_test_support.hpp"

namespace zb::webrtc::test {
namespace {

using State = PeerConnectionState;

// Replaces the first `from` after `marker` in `text` with `to`.
void replace_after(std::string& text, std::string_view marker, std::string_view from,
                   std::string_view to) {
  const auto at = text.find(marker);
  ASSERT_NE(at, std::string::npos) << marker;
  const auto value = text.find(from, at);
  ASSERT_NE(value, std::string::npos) << from;
  text.replace(value, from.size(), to);
}

class PeerConnectionFailure : public PeerPairTest {
 protected:
  SettingEngine on_virtual_clock() {
    SettingEngine settings = loopback_settings();
    settings.clock = &clock_;
    virtual_ = &clock_;
    return settings;
  }

  VirtualClock clock_;
};

TEST_F(PeerConnectionFailure, APeerThatNeverAnswersChecksFailsOnce) {
  SettingEngine settings = on_virtual_clock();
  settings.disconnected_timeout = std::chrono::seconds(1);
  settings.failed_timeout = std::chrono::seconds(1);
  make_pair(settings);
  a_.outbox.reset();
  b_.outbox.reset();
  negotiate();
  // The one remote candidate of a: a socket that reads nothing.
  boost::asio::ip::udp::socket silent(*io_, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const IceCandidateInit candidate{
      "candidate:1 1 udp 2130706431 127.0.0.1 " + std::to_string(silent.local_endpoint().port()) +
          " typ host",
      "0", 0, {}};
  check(run(a_.pc->add_ice_candidate(candidate)));

  const auto started = clock_.now();
  ASSERT_TRUE(run_until([&] { return a_.saw(State::Failed); }, 30s));
  EXPECT_GE(clock_.now() - started, std::chrono::nanoseconds(1s).count());
  // More time changes nothing: Failed is reported once.
  clock_.advance(10s);
  run_until([] { return false; }, 100ms);
  EXPECT_EQ(a_.states, (std::vector{State::Connecting, State::Failed}));
  for (PeerSide* side : {&a_, &b_}) check(run(side->pc->close()));
}

TEST_F(PeerConnectionFailure, ATamperedFingerprintFailsTheSideThatChecksItAndCarriesNoAudio) {
  make_pair(loopback_settings());
  negotiate([](std::string& answer) {
    // The first digit of b's digest, changed.
    const auto at = answer.find("a=fingerprint:sha-256 ");
    ASSERT_NE(at, std::string::npos);
    char& digit = answer[at + std::string_view("a=fingerprint:sha-256 ").size()];
    digit = digit == 'A' ? 'B' : 'A';
  });
  ASSERT_TRUE(run_until([&] { return a_.saw(State::Failed); }));
  write_paced(a_, opus_tone(440, 10), SteadyClock::instance());
  write_paced(b_, opus_tone(440, 10), SteadyClock::instance());
  run_until([] { return false; }, 400ms);
  EXPECT_FALSE(a_.saw(State::Connected));
  EXPECT_EQ(std::ranges::count(a_.states, State::Failed), 1);
  EXPECT_TRUE(a_.tracks.empty() && b_.tracks.empty());
  EXPECT_TRUE(a_.received.empty() && b_.received.empty());
  for (PeerSide* side : {&a_, &b_}) check(run(side->pc->close()));
}

TEST_F(PeerConnectionFailure, ADtlsPeerThatNeverAnswersFailsAfterTheHandshakeLimit) {
  SettingEngine settings = on_virtual_clock();
  settings.dtls_handshake_limit = std::chrono::seconds(3);
  make_pair(settings);
  // Each side is told that the other is the DTLS client, so both wait as servers.
  negotiate([](std::string& answer) { replace_after(answer, "m=audio", "a=setup:passive", "a=setup:active"); },
            [](std::string& offer) { replace_after(offer, "m=audio", "a=setup:actpass", "a=setup:active"); });
  ASSERT_TRUE(run_until([&] { return a_.saw(State::Connecting); }));
  const auto started = clock_.now();
  ASSERT_TRUE(run_until([&] { return a_.saw(State::Failed) && b_.saw(State::Failed); }, 30s));
  EXPECT_GE(clock_.now() - started, std::chrono::nanoseconds(3s).count());
  for (PeerSide* side : {&a_, &b_}) {
    EXPECT_EQ(side->states, (std::vector{State::Connecting, State::Failed}));
  }
  for (PeerSide* side : {&a_, &b_}) check(run(side->pc->close()));
}

}  // namespace
}  // namespace zb::webrtc::test
