// A connected call whose network is cut: both devices reach the TURN server and the signalling
// socket through a link the test cuts, relayed over TURN UDP and over TURN TCP. An outage that
// lasts ends both calls as a lost connection soon after the signalling loop's verdict; a
// hang-up during the outage ends the hanging-up side at once, while the other reaches its
// verdict; a network that comes back before the verdict carries the call on.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "e2e/call_suite.hpp"
#include "webrtc_call/signalling_tick.hpp"
#include "zb/crypto/sealing/call_frame.hpp"

namespace zb::e2e {
namespace {

// The loop's verdict on a lost connection comes the ICE agent's 5 s after the last packet and
// the loop's 15 s after that; the call may end at most 2 s later.
constexpr milliseconds kEndedAfterTheCutWithin{22000};
constexpr milliseconds kEndedAfterTheHangUpWithin{2000};
constexpr milliseconds kHangUpAfterTheCut{3000};
constexpr milliseconds kBackAfterTheCut{8000};
constexpr milliseconds kRunningAfterTheCut{25000};

enum class Outage {
  lasts,               // the network stays cut
  alice_hangs_up,      // it stays cut, and Alice hangs up during it
  back_before_verdict  // it comes back before the loop's verdict
};

struct OutageCase {
  CallPath path;
  Outage outage;
};

std::string case_name(const OutageCase& row) {
  static constexpr std::string_view kOutages[] = {"lasting", "with_a_hang_up", "ending_early"};
  return fmt::format("{}_{}", call_path_name(row.path), kOutages[static_cast<int>(row.outage)]);
}

long long ms_between(Steady::time_point from, Steady::time_point to) {
  return std::chrono::duration_cast<milliseconds>(to - from).count();
}

class NetworkCut : public CallSuite<::testing::TestWithParam<OutageCase>, true, true> {
 protected:
  void TearDown() override { accounts_->link()->mend(); }
};

TEST_P(NetworkCut, EndsTheCallInTimeOrCarriesItOn) {
  const OutageCase row = GetParam();
  CallDevice a(440, call_path_settings(row.path, "", ""));
  CallDevice b(660, call_path_settings(row.path, "", ""));
  SystemRandom random;
  const auto offer = crypto::new_call_offer(accounts_->chat(), SystemClock::instance(), random);
  ASSERT_TRUE(place_and_answer(*accounts_, offer, a, b)) << a.outcome();
  const auto both = [&](auto flag) { return flag(a) && flag(b); };
  const auto speaking = [](CallDevice& side) { return side.flags().peer_speaking.load(); };
  ASSERT_TRUE(wait_until([&] { return both(speaking); }, milliseconds(8000)))
      << "Alice: " << a.outcome() << "; Bob: " << b.outcome();

  accounts_->link()->cut();
  const Steady::time_point cut = Steady::now();
  const std::string name = case_name(row);

  if (row.outage == Outage::back_before_verdict) {
    std::this_thread::sleep_for(kBackAfterTheCut);
    accounts_->link()->mend();
    EXPECT_TRUE(wait_until([&] { return both(speaking); }, milliseconds(5000)))
        << "the tones did not come back";
    std::printf("[ %s ] both hear each other again %lld ms after the cut\n", name.c_str(),
                ms_between(cut, Steady::now()));
    // Past the moment at which a lasting outage has ended the call: it goes on.
    std::this_thread::sleep_until(cut + kRunningAfterTheCut);
    EXPECT_EQ(a.outcome(), "(no outcome)");
    EXPECT_EQ(b.outcome(), "(no outcome)");
    EXPECT_TRUE(both(speaking));
    a.flags().keep_running.store(false);
    ASSERT_TRUE(a.join(milliseconds(5000)));
    ASSERT_TRUE(b.join(milliseconds(5000)));
    EXPECT_EQ(a.outcome(), "(success)");
    EXPECT_EQ(b.outcome(), "(success)");
    return;
  }

  std::optional<Steady::time_point> hung_up;
  if (row.outage == Outage::alice_hangs_up) {
    std::this_thread::sleep_until(cut + kHangUpAfterTheCut);
    hung_up = Steady::now();
    a.flags().keep_running.store(false);
    ASSERT_TRUE(a.join(kEndedAfterTheHangUpWithin + milliseconds(3000)));
    EXPECT_EQ(a.outcome(), "(success)");
  } else {
    ASSERT_TRUE(a.join(kEndedAfterTheCutWithin + milliseconds(10000))) << "Alice's call runs on";
  }
  ASSERT_TRUE(b.join(kEndedAfterTheCutWithin + milliseconds(10000))) << "Bob's call runs on";
  for (CallDevice* side : {&a, &b}) {
    const char* who = side == &a ? "Alice" : "Bob";
    ASSERT_TRUE(side->session_returned_at() && side->runtime_dropped_at());
    const Steady::time_point ended = *side->runtime_dropped_at();
    std::printf("[ %s ] %s: the session returned %lld ms, the call ended %lld ms after the %s\n",
                name.c_str(), who,
                ms_between(hung_up && side == &a ? *hung_up : cut, *side->session_returned_at()),
                ms_between(hung_up && side == &a ? *hung_up : cut, ended),
                hung_up && side == &a ? "hang-up" : "cut");
    if (hung_up && side == &a) {
      EXPECT_LE(ms_between(*hung_up, ended), kEndedAfterTheHangUpWithin.count()) << who;
      continue;
    }
    EXPECT_EQ(side->outcome(), call::kConnectionLost) << who;
    EXPECT_LE(ms_between(cut, ended), kEndedAfterTheCutWithin.count()) << who;
    // Not before the verdict: a short outage would end calls that might have come back.
    EXPECT_GE(ms_between(cut, ended), 15000) << who;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Outages, NetworkCut,
    ::testing::Values(OutageCase{CallPath::relay_udp, Outage::lasts},
                      OutageCase{CallPath::relay_udp, Outage::alice_hangs_up},
                      OutageCase{CallPath::relay_udp, Outage::back_before_verdict},
                      OutageCase{CallPath::relay_tcp, Outage::lasts},
                      OutageCase{CallPath::relay_tcp, Outage::alice_hangs_up},
                      OutageCase{CallPath::relay_tcp, Outage::back_before_verdict}),
    [](const auto& info) { return case_name(info.param); });

}  // namespace
}  // namespace zb::e2e
