// The peer connection's handlers on a scriptable connection: which states change which flags
// and log what, the "ice_candidate" signals and how they wait or vanish, and which remote
// tracks get a pump.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <atomic>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "call_audio_support.hpp"
#include "call_peer_fakes.hpp"
#include "candidate/candidate_text.hpp"
#include "webrtc_call/peer_callbacks.hpp"
#include "zb/wire/value.hpp"

namespace zb::call::testing {
namespace {

using webrtc::PeerConnectionState;
using State = PeerConnectionState;

// The four flags as one comparable value.
struct FlagValues {
  bool keep_running;
  bool call_connected;
  bool peer_connected;
  bool peer_failed;
  // Compares all four flags at once, so a state that changes a flag it shouldn't also fails the
  // test.
  friend bool operator==(const FlagValues&, const FlagValues&) = default;
};

// Lets a failed comparison print the flags by name instead of as raw bytes.
std::ostream& operator<<(std::ostream& out, const FlagValues& f) {
  return out << "keep_running " << f.keep_running << ", call_connected " << f.call_connected
             << ", peer_connected " << f.peer_connected << ", peer_failed " << f.peer_failed;
}

FlagValues read(const PeerStateFlags& flags) {
  return {flags.keep_running->load(), flags.call_connected->load(), flags.peer_connected->load(),
          flags.peer_failed->load()};
}

// call_connected is set by Connected and cleared by no state, so it tells whether the call was
// ever up, while peer_connected follows the present state. Failed and Closed both clear
// keep_running, but only Failed sets peer_failed, which keeps a broken connection apart from a
// normal stop.
TEST(PeerStateHandler, TurnsEachStateIntoItsLogLineAndFlags) {
  struct Step {
    State state;
    FlagValues after;
    std::vector<std::string> log;  // every line so far
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  // The values stand in the order of FlagValues: running, not connected, not failed. A step that
  // expects `start` says that the state changed nothing.
  const FlagValues start{true, false, false, false};
  const std::string connected = "WebRTC peer state: connected";
  const std::string failed = "WebRTC peer state: Failed";
  const std::string closed = "WebRTC peer state: Closed";
  // The logs add up from step to step, so a repeated line counts. Connected is logged each time it
  // comes, which gives two lines after a loss and a return; Disconnected is not logged at all.
  const std::vector<Case> cases = {
      {"connected, lost, connected again",
       {{State::Connected, {true, true, true, false}, {connected}},
        {State::Disconnected, {true, true, false, false}, {connected}},
        {State::Connected, {true, true, true, false}, {connected, connected}}}},
      {"lost before any connection", {{State::Disconnected, start, {}}}},
      {"lost, then failed",
       {{State::Disconnected, start, {}}, {State::Failed, {false, false, false, true}, {failed}}}},
      {"failed after connecting keeps call_connected",
       {{State::Connected, {true, true, true, false}, {connected}},
        {State::Failed, {false, true, false, true}, {connected, failed}}}},
      {"closed before any connection is a normal stop",
       {{State::Closed, {false, false, false, false}, {closed}}}},
      {"closed after connecting",
       {{State::Connected, {true, true, true, false}, {connected}},
        {State::Closed, {false, true, false, false}, {connected, closed}}}},
      {"the early states change nothing",
       {{State::New, start, {}}, {State::Connecting, start, {}}, {State::Unspecified, start, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Log, connection and flags are new for each case, since the flags and lines left by one case
    // would spoil the values expected in the next.
    const LogFolder log;
    boost::asio::io_context io;
    FakePeerConnection peer(io);
    const PeerStateFlags flags{make_flag(true), make_flag(false), make_flag(false),
                               make_flag(false)};
    peer.on_peer_connection_state_change(peer_state_handler(flags));
    for (const Step& step : c.steps) {
      SCOPED_TRACE(std::string(webrtc::peer_connection_state_text(step.state)));
      peer.emit_state(step.state);
      // The handler runs on the io_context, so its effects can be checked only after this.
      settle(io);
      EXPECT_EQ(read(flags), step.after);
      EXPECT_EQ(log.lines(), step.log);
    }
  }
}

TEST(PeerStateHandler, KeepsItsFlagsAliveAfterTheCallHasLetGoOfThem) {
  boost::asio::io_context io;
  FakePeerConnection peer(io);
  PeerStateFlags flags{make_flag(true), make_flag(false), make_flag(false), make_flag(false)};
  // Watches the flag without holding it, and has to be taken before the flags are moved away
  // below. After that move the handler's copy is what keeps the flag alive.
  const std::weak_ptr<std::atomic<bool>> peer_connected = flags.peer_connected;
  peer.on_peer_connection_state_change(peer_state_handler(std::move(flags)));
  peer.emit_state(State::Connected);
  settle(io);
  ASSERT_FALSE(peer_connected.expired());
  EXPECT_TRUE(peer_connected.lock()->load());
  // Releasing the handler releases the flags; if the weak pointer still found one, something else
  // would be holding it.
  peer.drop_handlers();
  EXPECT_TRUE(peer_connected.expired());
}

// The members are written in alphabetical order. A missing sdp_mid becomes null, while an empty
// one stays an empty string; a missing line index becomes 0. The fourth value of the init, "frag"
// in the last case, is not written.
TEST(IceCandidateSignal, WritesTheFourMembersInKeyOrder) {
  struct Case {
    webrtc::IceCandidateInit init;
    std::string text;
  };
  const std::string host = "candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host";
  const std::string prefix = R"({"candidate":")" + host + R"(","kind":"ice_candidate",)";
  for (const Case& c : {
           Case{{host, "", 0, std::nullopt}, prefix + R"("sdp_mid":"","sdp_mline_index":0})"},
           Case{{host, std::nullopt, 0, std::nullopt},
                prefix + R"("sdp_mid":null,"sdp_mline_index":0})"},
           Case{{host, "", std::nullopt, std::nullopt},
                prefix + R"("sdp_mid":"","sdp_mline_index":0})"},
           Case{{host, "audio", 3, "frag"}, prefix + R"("sdp_mid":"audio","sdp_mline_index":3})"},
       }) {
    EXPECT_EQ(wire::write_value(ice_candidate_signal(c.init)), c.text);
  }
}

class LocalCandidateHandlerTest : public ::testing::Test {
 protected:
  // The parser is given the text without the "candidate:" prefix, while the signal in text_of has
  // it, so the handler's path must add it. A failure throws because gtest's ASSERT macros can't be
  // used in a function that returns a value.
  static webrtc::IceCandidate candidate(std::uint16_t port) {
    auto made = ice::unmarshal_candidate("1 1 udp 2130706431 127.0.0.1 " + std::to_string(port) +
                                         " typ host");
    if (!made) throw std::runtime_error("candidate");
    return {*made};
  }
  static std::string text_of(std::uint16_t port) {
    return R"({"candidate":"candidate:1 1 udp 2130706431 127.0.0.1 )" + std::to_string(port) +
           R"( typ host","kind":"ice_candidate","sdp_mid":"","sdp_mline_index":0})";
  }
  // Empties the queue without waiting and turns each signal into its wire text, so that tests can
  // compare whole messages in order.
  std::vector<std::string> take_all() {
    std::vector<std::string> texts;
    while (auto signal = signals_->receiver.try_receive()) texts.push_back(wire::write_value(*signal));
    return texts;
  }

  LogFolder log_;
  boost::asio::io_context io_;
  FakePeerConnection peer_{io_};
  // An optional, so that a test can destroy the channel and so play a loop that has gone, while
  // the handler still holds its own sender.
  std::optional<Channel<OutgoingSignal>> signals_{std::in_place, 64};
};

TEST_F(LocalCandidateHandlerTest, SendsEachLocalCandidateAndNothingForTheEndOfGathering) {
  peer_.on_ice_candidate(local_candidate_handler(signals_->sender));
  peer_.emit_candidate(candidate(5000));
  // An empty candidate marks the end of gathering. It must produce no signal, and it must not stop
  // the handler either: the candidate after it is still sent.
  peer_.emit_candidate(std::nullopt);
  peer_.emit_candidate(candidate(5002));
  settle(io_);
  EXPECT_EQ(take_all(), (std::vector{text_of(5000), text_of(5002)}));
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(LocalCandidateHandlerTest, AFullQueueMakesCandidatesWaitAndLosesNone) {
  peer_.on_ice_candidate(local_candidate_handler(signals_->sender));
  // Fills all 64 places, so both candidates have to wait for room instead of being queued at once.
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(signals_->sender.try_send(wire::Value("earlier")), TrySendOutcome::Queued);
  }
  peer_.emit_candidate(candidate(5000));
  peer_.emit_candidate(candidate(5002));
  settle(io_);
  // Each receive frees one place and the settle after it lets one waiting candidate in, so two
  // receives are needed for the two candidates.
  EXPECT_EQ(signals_->receiver.try_receive(), wire::Value("earlier"));
  settle(io_);
  EXPECT_EQ(signals_->receiver.try_receive(), wire::Value("earlier"));
  settle(io_);
  auto texts = take_all();
  // 62 earlier signals and the two candidates. They stand at the end and in the order they were
  // found, so waiting neither loses nor swaps them.
  ASSERT_EQ(texts.size(), 64u);
  EXPECT_EQ(std::vector(texts.end() - 2, texts.end()), (std::vector{text_of(5000), text_of(5002)}));
}

TEST_F(LocalCandidateHandlerTest, CandidatesVanishQuietlyOnceTheLoopIsGone) {
  peer_.on_ice_candidate(local_candidate_handler(signals_->sender));
  for (int i = 0; i < 64; ++i) (void)signals_->sender.try_send(wire::Value("earlier"));
  // Finds the queue full and is left waiting, so that destroying the channel has to end a send
  // already under way. The later candidate, on port 5002, covers a send that starts after the
  // channel has gone.
  peer_.emit_candidate(candidate(5000));
  settle(io_);
  signals_.reset();  // a candidate waiting for room, and one after the loop has gone
  settle(io_);
  peer_.emit_candidate(candidate(5002));
  settle(io_);
  EXPECT_TRUE(log_.lines().empty());
}

class RemoteTrackHandlerTest : public ::testing::Test {
 protected:
  // Runs on_remote_track for `track` with fresh receiver and transceiver handles, and reports
  // whether those two were let go by the time it returned.
  bool hand_over(std::shared_ptr<FakeRemoteTrack> track) {
    // The test moves its own handles into the task below and keeps only weak ones, so anything
    // that still holds them shows as not expired.
    auto receiver = std::make_shared<webrtc::RtpReceiver>(nullptr);
    auto transceiver = std::make_shared<webrtc::RtpTransceiver>();
    const std::weak_ptr<webrtc::RtpReceiver> receiver_seen = receiver;
    const std::weak_ptr<webrtc::RtpTransceiver> transceiver_seen = transceiver;
    boost::asio::co_spawn(io_,
                          on_remote_track(std::move(track), std::move(receiver),
                                          std::move(transceiver), remote_->sender),
                          boost::asio::detached);
    settle(io_);
    // The handler's task may still be pumping the track at this point. The two handles must be
    // released all the same, not held for as long as the track runs.
    return receiver_seen.expired() && transceiver_seen.expired();
  }

  LogFolder log_;
  boost::asio::io_context io_;
  std::optional<Channel<OpusPacket>> remote_{std::in_place, kRemotePacketsCapacity};
};

// The MIME type is compared without regard to case but as a whole: a trailing space or a missing
// last letter is enough for the track to be ignored.
TEST_F(RemoteTrackHandlerTest, OnlyAnOpusTrackGetsAPump) {
  struct Case {
    std::string mime_type;
    bool pumped;
  };
  for (const Case& c : {Case{"audio/opus", true}, Case{"AUDIO/OPUS", true}, Case{"Audio/Opus", true},
                        Case{"audio/opus ", false}, Case{"audio/opu", false},
                        Case{"audio/PCMU", false}, Case{"video/VP8", false}}) {
    SCOPED_TRACE(c.mime_type);
    auto track = std::make_shared<FakeRemoteTrack>(c.mime_type);
    // Shows at the end of an ignored case whether anything but the test's own pointer still holds
    // the track.
    const std::weak_ptr<FakeRemoteTrack> held = track;
    EXPECT_TRUE(hand_over(track));
    track->deliver({0xfc, 0x01});
    settle(io_);
    // A pumped track has two reads, the one that took the packet and the one now waiting; an
    // ignored track isn't read at all.
    EXPECT_EQ(track->reads(), c.pumped ? 2u : 0u);
    if (c.pumped) {
      EXPECT_EQ(remote_->receiver.try_receive(), (OpusPacket{0xfc, 0x01}));
    } else {
      track.reset();
      EXPECT_TRUE(held.expired()) << "an ignored track is released";
    }
    // Nothing may be left over: the payload is queued once, and an ignored track adds nothing that
    // would turn up in the next case.
    EXPECT_FALSE(remote_->receiver.try_receive());
  }
  EXPECT_TRUE(log_.lines().empty());
}

// Each pump has its own sender into the same queue, so a second track neither replaces nor blocks
// the first.
TEST_F(RemoteTrackHandlerTest, TwoOpusTracksFeedTheOneQueue) {
  auto first = std::make_shared<FakeRemoteTrack>("audio/opus");
  auto second = std::make_shared<FakeRemoteTrack>("audio/opus");
  hand_over(first);
  hand_over(second);
  first->deliver({1});
  // Without a settle after each delivery, the order in the queue would depend on which pump ran
  // first.
  settle(io_);
  second->deliver({2});
  settle(io_);
  first->deliver({3});
  settle(io_);
  EXPECT_EQ(remote_->receiver.try_receive(), OpusPacket{1});
  EXPECT_EQ(remote_->receiver.try_receive(), OpusPacket{2});
  EXPECT_EQ(remote_->receiver.try_receive(), OpusPacket{3});
}

TEST_F(RemoteTrackHandlerTest, TheRegisteredHandlerHoldsThePlayersQueueOpenUntilReleased) {
  FakePeerConnection peer(io_);
  // The sender is moved, not copied, so the registered handler holds the only one, and the queue
  // stays open just as long as the handler exists.
  peer.on_track(remote_track_handler(std::move(remote_->sender)));
  webrtc::AudioCodec video;
  // A video track is ignored, so no pump starts. A pump would hold a sender of its own, and the
  // queue would then stay open after the handlers are dropped.
  video.mime_type = "video/VP8";
  auto track = std::make_shared<webrtc::RemoteTrack>(video);
  const std::weak_ptr<webrtc::RemoteTrack> held = track;
  auto receiver = std::make_shared<webrtc::RtpReceiver>(track);
  const std::weak_ptr<webrtc::RtpReceiver> receiver_seen = receiver;
  // The track and the receiver are moved in, so the test keeps no owning pointer that would stop
  // them from expiring below.
  peer.emit_track(std::move(track), std::move(receiver),
                  std::make_shared<webrtc::RtpTransceiver>());
  settle(io_);
  EXPECT_TRUE(held.expired());
  EXPECT_TRUE(receiver_seen.expired());
  // Empty means that a sender still exists and a packet could come; Closed, after the handlers are
  // dropped, means that none can. This difference shows the player when to stop waiting.
  EXPECT_EQ(remote_->receiver.try_receive().error(), TryReceiveError::Empty);
  peer.drop_handlers();
  EXPECT_EQ(remote_->receiver.try_receive().error(), TryReceiveError::Closed);
}

}  // namespace
}  // namespace zb::call::testing
