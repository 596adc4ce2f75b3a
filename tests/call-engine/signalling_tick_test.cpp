// The signalling loop's tick on its own: the set-up, loss and silence limits at their exact
// instants, the answerer's "ready" repeats, the ping when due and the mute announcement.

#include "webrtc_call/signalling_tick.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zb::call {
namespace {

// Drives signalling_tick on a made-up clock, so no test has to wait for real time. Each test makes
// a TickState with TickState::starting, describes the call in a TickView and passes the instant as
// a nanosecond count. The same state goes through successive ticks and remembers what earlier ones
// saw, while the view says how things stand at that tick. The tests play the loop's part by
// writing last_server_traffic and next_ping_at into the state themselves.
constexpr std::int64_t kT0 = 1'000'000'000;

// Seconds and milliseconds convert to nanoseconds without loss, so a case may write 60s or
// 59'900ms; at(60s) is 1'000'000'000 + 60'000'000'000 = 61'000'000'000.
constexpr std::int64_t at(std::chrono::nanoseconds offset) {
  return kT0 + offset.count();
}

// Ticks from `state` at each of `steps`, with the peer connected or not at that tick, and
// gives the failure of the first tick that ends the call with its index, if any.
struct Step {
  std::chrono::nanoseconds offset;
  bool connected;
};
// The step is compared as well as the text, so the right failure at the wrong tick still fails the
// case.
struct Ending {
  std::size_t step;
  std::string failure;
  friend bool operator==(const Ending&, const Ending&) = default;
};
std::optional<Ending> first_ending(const std::vector<Step>& steps) {
  // One state serves all the steps, because the start of an outage has to survive from one tick to
  // the next.
  TickState state = TickState::starting(kT0, false);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // The server talks all the time here: only the connection watch can end the call.
    state.last_server_traffic = at(steps[i].offset);
    const TickView view{.answerer = false,
                        .remote_description_set = true,
                        .peer_connected = steps[i].connected,
                        .local_muted = false,
                        .session_started_at = kT0};
    const TickActions actions = signalling_tick(state, view, at(steps[i].offset));
    if (actions.failure) return Ending{i, std::string(*actions.failure)};
  }
  return std::nullopt;
}

TEST(SignallingTick, WatchesTheConnectionAndTheSetUp) {
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::optional<Ending> ending;
  };
  // An outage counts from the tick that first saw it, here 2 s: at 16.9 s it has lasted 14.9 s and
  // passes, at 17 s it has lasted 15 s and ends the call. In the fifth case the tick at 16.9 s
  // sees the peer up, so the count restarts at 17 s; 31.9 s is again 14.9 s in, and only 32 s,
  // step 5, fails.
  const std::vector<Case> cases = {
      {"never connected, just before 60 s", {{0s, false}, {59'900ms, false}}, std::nullopt},
      {"never connected, at 60 s",
       {{0s, false}, {60s, false}},
       Ending{1, std::string(kSetupTimedOut)}},
      {"down 14.9 s after the first tick that saw it down",
       {{1s, true}, {2s, false}, {16'900ms, false}},
       std::nullopt},
      {"down 15 s",
       {{1s, true}, {2s, false}, {17s, false}},
       Ending{2, std::string(kConnectionLost)}},
      {"up again within 14.9 s starts a fresh count",
       {{1s, true}, {2s, false}, {16'900ms, true}, {17s, false}, {31'900ms, false}, {32s, false}},
       Ending{5, std::string(kConnectionLost)}},
      {"after a first connection the 60 s no longer apply",
       {{1s, true}, {59s, true}, {61s, true}, {120s, true}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(first_ending(c.steps), c.ending);
  }
}

TEST(SignallingTick, EndsAfterFortyFiveSecondsWithoutAFrame) {
  for (const auto& [offset, silent] :
       std::vector<std::pair<std::chrono::nanoseconds, bool>>{{44'900ms, false}, {45s, true}}) {
    TickState state = TickState::starting(kT0, false);
    // The last frame lies 10 s after the start, so the limit is shown to count from that frame:
    // the tick at 54.9 s passes and the one at 55 s fails.
    state.last_server_traffic = at(10s);
    // Puts the ping far beyond both instants, so none falls due here.
    state.next_ping_at = at(1000s);
    const TickView connected{.answerer = false,
                             .remote_description_set = true,
                             .peer_connected = true,
                             .local_muted = false,
                             .session_started_at = kT0};
    const TickActions actions = signalling_tick(state, connected, at(10s + offset));
    // The first check ties the text to the limit; the second also refuses any other failure at
    // 44.9 s, which the first would let through.
    EXPECT_EQ(actions.failure == std::optional<std::string_view>(kServerSilent), silent)
        << offset.count();
    EXPECT_EQ(actions.failure.has_value(), silent) << offset.count();
  }
}

TEST(SignallingTick, RepeatsReadyEverySecondForTheAnswererUntilTheOfferIsSet) {
  struct Case {
    std::string name;
    bool answerer;
    bool remote_set;
    std::vector<bool> offered;  // at 0.9 s, 1.0 s, 1.5 s, 2.0 s
  };
  // The first repeat is due one second after the start, not at once, and the next a second after
  // that: 0.9 s is too early, 1.0 s offers, 1.5 s is too early again and 2.0 s offers.
  const std::vector<Case> cases = {
      {"answerer", true, false, {false, true, false, true}},
      {"answerer with its remote description", true, true, {false, false, false, false}},
      {"initiator", false, false, {false, false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made once per case and kept for all four ticks; a fresh state at each tick would lose when
    // the last offer was made.
    TickState state = TickState::starting(kT0, false);
    std::vector<bool> offered;
    for (const auto offset : {900ms, 1000ms, 1500ms, 2000ms}) {
      const TickView view{.answerer = c.answerer,
                          .remote_description_set = c.remote_set,
                          .peer_connected = false,
                          .local_muted = false,
                          .session_started_at = kT0};
      offered.push_back(signalling_tick(state, view, at(offset)).offer_ready);
    }
    EXPECT_EQ(offered, c.offered);
  }
}

TEST(SignallingTick, AsksForAPingWhenDueAndAnnouncesEachMuteChangeOnce) {
  // Starting as muted makes that the value already announced, so a muted view has nothing to
  // report.
  TickState state = TickState::starting(kT0, true);
  TickView view{.answerer = false,
                .remote_description_set = true,
                .peer_connected = true,
                .local_muted = true,
                .session_started_at = kT0};
  EXPECT_FALSE(signalling_tick(state, view, at(14'900ms)).ping);
  const TickActions due = signalling_tick(state, view, at(15s));
  EXPECT_TRUE(due.ping);
  EXPECT_FALSE(due.announce_muted) << "unchanged since the start";
  // The loop moves the ping on only once it was written.
  EXPECT_TRUE(signalling_tick(state, view, at(15'100ms)).ping);

  view.local_muted = false;
  // announce_muted is an optional, so this demands a value of false, that is an announcement of
  // unmuting; an empty optional would not equal false. The EXPECT_FALSE checks around it ask for
  // no announcement at all.
  EXPECT_EQ(signalling_tick(state, view, at(15'200ms)).announce_muted, false);
  EXPECT_FALSE(signalling_tick(state, view, at(15'300ms)).announce_muted);
  view.local_muted = true;
  EXPECT_EQ(signalling_tick(state, view, at(15'400ms)).announce_muted, true);
  // The tick itself records the value it announced, which is why a repeated tick with the same
  // view stays quiet.
  EXPECT_TRUE(state.last_sent_muted);
}

}  // namespace
}  // namespace zb::call
