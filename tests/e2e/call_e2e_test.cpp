// Two devices hold a real call through the devserver, its signalling WebSocket and a coturn on
// loopback: Alice places it with the caller's call task, Bob's sync thread stores the offer and
// Bob answers it from his store, each on a worker thread of its own on the program's call
// engine. Directly and relayed over TURN UDP and TCP: both connect, each hears the other's
// tone, `peer_speaking` follows it, a mute reaches the other side and silences it, a hang-up
// ends both calls cleanly with their log lines in order, the workers' run times drop at once,
// and no secret reaches the log.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>

#include "e2e/call_suite.hpp"
#include "support/time_scale.hpp"
#include "webrtc_call/playback_thread.hpp"
#include "zb/base/base64.hpp"
#include "zb/crypto/sealing/call_frame.hpp"

namespace zb::e2e {
namespace {

using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr milliseconds kConnectedWithin{5000};
constexpr milliseconds kMuteSeenWithin{1000};
constexpr milliseconds kRuntimeDroppedWithin{2000};

double mean_level(const std::vector<float>& samples) {
  double sum = 0;
  for (const float sample : samples) sum += std::fabs(sample);
  return samples.empty() ? 0 : sum / static_cast<double>(samples.size());
}

double dominant(const std::vector<float>& samples) {
  return call::testing::dominant_frequency(samples, 48'000, 300, 900);
}

long long ms_between(Steady::time_point from, Steady::time_point to) {
  return std::chrono::duration_cast<milliseconds>(to - from).count();
}

std::string random_hex(RandomSource& random, std::size_t bytes) {
  std::vector<std::uint8_t> raw(bytes);
  random.fill(raw);
  std::string text;
  for (const std::uint8_t byte : raw) text += fmt::format("{:02x}", byte);
  return text;
}

// Both devices call each other on one path; the servers and accounts are the suite's, with a
// coturn for the relayed paths.
class TwoDeviceCall : public CallSuite<::testing::TestWithParam<CallPath>, true> {};

TEST_P(TwoDeviceCall, ConnectsCarriesBothTonesMutesAndHangsUpCleanly) {
  const CallPath path = GetParam();
  SyncedAccount& alice = accounts_->alice();
  SyncedAccount& bob = accounts_->bob();
  const Uuid alice_id = alice.account().device_id;
  const Uuid bob_id = bob.account().device_id;
  const std::size_t lines_before = log_->lines().size();
  const std::time_t first_second = std::time(nullptr);
  SystemRandom random;
  const std::string ice_pwds[2] = {random_hex(random, 16), random_hex(random, 16)};
  CallDevice a(440, call_path_settings(path, random_hex(random, 4), ice_pwds[0]));
  CallDevice b(660, call_path_settings(path, random_hex(random, 4), ice_pwds[1]));

  const wire::CallOfferContent offer =
      crypto::new_call_offer(accounts_->chat(), SystemClock::instance(), random);
  const auto ringing = place_and_answer(*accounts_, offer, a, b);
  ASSERT_TRUE(ringing) << "the offer never rang; Alice: " << a.outcome();
  EXPECT_EQ(ringing->sender_device_id, alice_id);
  EXPECT_EQ(ringing->offer, offer);

  // Both connect.
  ASSERT_TRUE(
      wait_until([&] { return a.flags().call_connected.load() && b.flags().call_connected.load(); },
                 kConnectedWithin))
      << "Alice: " << a.outcome() << "; Bob: " << b.outcome();
  const Steady::time_point connected = Steady::now();
  std::printf("[ %s ] connected %lld ms after Alice's start, %lld ms after Bob's\n",
              std::string(call_path_name(path)).c_str(), ms_between(a.started_at(), connected),
              ms_between(b.started_at(), connected));
  EXPECT_LE(ms_between(b.started_at(), connected), kConnectedWithin.count());

  // Each hears the other's tone while it plays, and silence once it stops.
  const auto both_speaking = [&] {
    return a.flags().peer_speaking.load() && b.flags().peer_speaking.load();
  };
  ASSERT_TRUE(wait_until(both_speaking, test::scaled(milliseconds(3000))));
  const Steady::time_point tones_from = Steady::now();
  std::this_thread::sleep_for(milliseconds(800));
  EXPECT_TRUE(both_speaking());
  const Steady::time_point tones_to = Steady::now();
  a.sound().set_microphone_on(false);
  b.sound().set_microphone_on(false);
  EXPECT_TRUE(
      wait_until([&] { return !a.flags().peer_speaking.load() && !b.flags().peer_speaking.load(); },
                 test::scaled(milliseconds(1000))));
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_FALSE(a.flags().peer_speaking.load());
  EXPECT_FALSE(b.flags().peer_speaking.load());

  // Alice's tone again; her mute reaches Bob and silences her, her unmute brings her back.
  a.sound().set_microphone_on(true);
  ASSERT_TRUE(
      wait_until([&] { return b.flags().peer_speaking.load(); }, test::scaled(milliseconds(1000))));
  a.flags().local_muted.store(true);
  const Steady::time_point muted = Steady::now();
  EXPECT_TRUE(wait_until([&] { return b.flags().peer_muted.load(); }, kMuteSeenWithin));
  std::this_thread::sleep_for(milliseconds(900));
  EXPECT_FALSE(b.flags().peer_speaking.load());
  const Steady::time_point mute_heard_to = Steady::now();
  a.flags().local_muted.store(false);
  const Steady::time_point unmuted = Steady::now();
  EXPECT_TRUE(wait_until([&] { return !b.flags().peer_muted.load(); }, kMuteSeenWithin));
  EXPECT_TRUE(
      wait_until([&] { return b.flags().peer_speaking.load(); }, test::scaled(milliseconds(1000))));
  std::this_thread::sleep_for(milliseconds(500));
  const Steady::time_point unmute_heard_to = Steady::now();

  // Alice hangs up: both calls end cleanly and their workers drop their run times at once.
  a.flags().keep_running.store(false);
  ASSERT_TRUE(a.join(test::scaled(milliseconds(5000))));
  ASSERT_TRUE(b.join(test::scaled(milliseconds(5000))));
  EXPECT_EQ(a.outcome(), "(success)");
  EXPECT_EQ(b.outcome(), "(success)");
  for (const CallDevice* side : {&a, &b}) {
    ASSERT_TRUE(side->session_returned_at() && side->runtime_dropped_at());
    EXPECT_LE(ms_between(*side->session_returned_at(), *side->runtime_dropped_at()),
              kRuntimeDroppedWithin.count());
  }

  // What each speaker was given: the other's tone, Alice's silence while muted, her tone after.
  EXPECT_NEAR(dominant(b.sound().heard(tones_from, tones_to)), 440, 10);
  EXPECT_NEAR(dominant(a.sound().heard(tones_from, tones_to)), 660, 10);
  const std::vector<float> while_muted = b.sound().heard(muted + milliseconds(400), mute_heard_to);
  EXPECT_FALSE(while_muted.empty()) << "nothing was played while Alice was muted";
  EXPECT_LT(mean_level(while_muted), call::kSpeakingThreshold);
  const auto tone_back = b.sound().first_sound_after(unmuted);
  ASSERT_TRUE(tone_back);
  EXPECT_LE(ms_between(unmuted, *tone_back), kMuteSeenWithin.count());
  EXPECT_NEAR(dominant(b.sound().heard(*tone_back, unmute_heard_to)), 440, 10);

  // The log of the run: each side's lines in its order.
  std::vector<std::string> lines = log_->lines();
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(lines_before));
  const std::vector<std::string> caller_lines = {
      "WebRTC session starting; role=initiator", "WebRTC ICE configuration received; servers=2",
      "WebRTC signaling socket connected", "WebRTC peer state: connected",
      "WebRTC session stopped cleanly"};
  const std::vector<std::string> callee_lines = {
      "WebRTC session starting; role=answerer", "WebRTC ICE configuration received; servers=2",
      "WebRTC signaling socket connected",      "WebRTC peer state: connected",
      "WebRTC signal received: hangup",         "WebRTC session stopped cleanly"};
  EXPECT_TRUE(interleaves(lines, caller_lines, callee_lines))
      << fmt::format("{}", fmt::join(lines, "\n"));

  // No secret of the call in any line: the tokens, the TURN credentials handed out during the
  // call and the secret they are made from, the call key, the descriptions and ICE passwords.
  std::vector<std::string> secrets = {alice.account().access_token,
                                      bob.account().access_token,
                                      accounts_->coturn()->secret(),
                                      offer.key,
                                      ice_pwds[0],
                                      ice_pwds[1]};
  const auto key = base64_decode(offer.key, Base64::std_unpadded);
  ASSERT_TRUE(key);
  secrets.push_back(base64_encode(*key, Base64::url_unpadded));
  constexpr std::int64_t kTurnLifetime = 86'400;
  for (std::int64_t second = first_second - 1; second <= std::time(nullptr) + 1; ++second) {
    for (const Uuid& device : {alice_id, bob_id}) {
      const auto credential = test::turn_rest_credential(
          accounts_->coturn()->secret(), device.to_string(), second + kTurnLifetime);
      secrets.push_back(credential.username);
      secrets.push_back(credential.password);
    }
  }
  for (const std::string& line : lines) {
    for (const std::string& secret : secrets) EXPECT_THAT(line, Not(HasSubstr(secret)));
    for (const char* sdp : {"v=0", "a=ice-pwd", "a=fingerprint", "m=audio"}) {
      EXPECT_THAT(line, Not(HasSubstr(sdp)));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, TwoDeviceCall,
                         ::testing::Values(CallPath::direct, CallPath::relay_udp,
                                           CallPath::relay_tcp),
                         [](const auto& info) { return std::string(call_path_name(info.param)); });

}  // namespace
}  // namespace zb::e2e
