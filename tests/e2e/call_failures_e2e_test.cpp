// Calls between two devices on the program's call engine that do not end with the caller's
// hang-up: a server without a TURN server hands out no ICE servers, so neither side starts;
// the callee hangs up and the caller's call ends through the received "hangup"; and a callee
// left without a single candidate makes the caller's ICE fail, which ends its call as a failed
// set-up, not as a hang-up.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/call_suite.hpp"
#include "support/time_scale.hpp"
#include "webrtc_call/ice_config.hpp"
#include "webrtc_call/signalling_tick.hpp"
#include "zb/crypto/sealing/call_frame.hpp"

namespace zb::e2e {
namespace {

using ::testing::Contains;

// The suite's servers and accounts: with or without a coturn beside the devserver.
template <bool kTurn>
class CallsOnTheDevserver : public CallSuite<::testing::Test, kTurn> {
 protected:
  using Suite = CallSuite<::testing::Test, kTurn>;
  using Suite::accounts_;
  using Suite::log_;

  wire::CallOfferContent new_offer() {
    return crypto::new_call_offer(accounts_->chat(), SystemClock::instance(), random_);
  }
  // The log's lines from the `skip`-th on.
  static std::vector<std::string> lines_from(std::size_t skip) {
    std::vector<std::string> lines = log_->lines();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(skip));
    return lines;
  }

  SystemRandom random_;
};

using WithoutTurn = CallsOnTheDevserver<false>;
using WithTurn = CallsOnTheDevserver<true>;

TEST_F(WithoutTurn, NeitherDeviceStartsWithoutIceServers) {
  CallDevice a(440, call_path_settings(CallPath::direct, "", ""));
  CallDevice b(660, call_path_settings(CallPath::direct, "", ""));
  ASSERT_TRUE(place_and_answer(*accounts_, new_offer(), a, b)) << a.outcome();
  ASSERT_TRUE(a.join(test::scaled(milliseconds(5000))));
  ASSERT_TRUE(b.join(test::scaled(milliseconds(5000))));
  EXPECT_EQ(a.outcome(), call::kNoIceServers);
  EXPECT_EQ(b.outcome(), call::kNoIceServers);
  EXPECT_FALSE(a.flags().call_connected.load());
  EXPECT_FALSE(b.flags().call_connected.load());
}

TEST_F(WithTurn, TheCalleesHangUpEndsTheCallerWithSuccess) {
  const std::size_t skip = log_->lines().size();
  CallDevice a(440, call_path_settings(CallPath::direct, "", ""));
  CallDevice b(660, call_path_settings(CallPath::direct, "", ""));
  ASSERT_TRUE(place_and_answer(*accounts_, new_offer(), a, b)) << a.outcome();
  ASSERT_TRUE(
      wait_until([&] { return a.flags().call_connected.load() && b.flags().call_connected.load(); },
                 test::scaled(milliseconds(5000))))
      << "Alice: " << a.outcome() << "; Bob: " << b.outcome();

  b.flags().keep_running.store(false);
  ASSERT_TRUE(b.join(test::scaled(milliseconds(5000))));
  ASSERT_TRUE(a.join(test::scaled(milliseconds(5000))));
  EXPECT_EQ(b.outcome(), "(success)");
  EXPECT_EQ(a.outcome(), "(success)");
  // Alice's only hang-up was Bob's signal; Bob never heard one.
  const std::vector<std::string> lines = lines_from(skip);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "WebRTC signal received: hangup"), 1)
      << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "WebRTC session stopped cleanly"), 2);
}

TEST_F(WithTurn, ACalleeWithoutCandidatesFailsTheCallersSetUp) {
  const std::size_t skip = log_->lines().size();
  const auto short_ice = [](call::MediaSettingsOverride settings) {
    settings.settings.disconnected_timeout = std::chrono::milliseconds(500);
    settings.settings.failed_timeout = std::chrono::milliseconds(1000);
    settings.settings.keepalive_interval = std::chrono::milliseconds(200);
    return settings;
  };
  // Relay candidates only, and neither UDP nor TCP to reach a TURN server with. Bob keeps the
  // default time-outs: were his checks to fail first, his hang-up would end Alice's call as a
  // goodbye before her own checks fail.
  call::MediaSettingsOverride nothing_to_offer = call_path_settings(CallPath::relay_udp, "", "");
  nothing_to_offer.settings.net = limited_network(false, false);
  CallDevice a(440, short_ice(call_path_settings(CallPath::direct, "", "")));
  CallDevice b(660, nothing_to_offer);
  ASSERT_TRUE(place_and_answer(*accounts_, new_offer(), a, b)) << a.outcome();

  ASSERT_TRUE(a.join(test::scaled(milliseconds(15000)))) << "Bob: " << b.outcome();
  // Long before the 60 s limit: the text of a lost connection, not the limit's.
  EXPECT_EQ(a.outcome(), call::kConnectionLost);
  EXPECT_FALSE(a.flags().call_connected.load());
  EXPECT_THAT(lines_from(skip), Contains("WebRTC peer state: Failed"));
  b.flags().keep_running.store(false);
  EXPECT_TRUE(b.join(test::scaled(milliseconds(5000))));
}

}  // namespace
}  // namespace zb::e2e
