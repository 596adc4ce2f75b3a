#pragma once

// What the signalling-loop tests share: a peer connection that only takes the track and the
// handlers, a sound host whose microphone stalls after a moment of silence, a socket that
// records what the loop does with it and can be told to stall or fail its pings, the call's
// flags and offer, and the signals a server received, opened again.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/platform/audio_devices.hpp"
#include "call_audio_support.hpp"
#include "call_peer_fakes.hpp"
#include "negotiation/session_description.hpp"
#include "platform/wav_file_audio.hpp"
#include "rtp/local_track.hpp"
#include "support/temp_dir.hpp"
#include "webrtc_call/call_signalling.hpp"
#include "zb/base/clock.hpp"
#include "zb/base/random.hpp"
#include "zb/net/runtime.hpp"
#include "zb/wire/value.hpp"

namespace zb::call::testing {

using namespace std::chrono_literals;

// Takes the local track unless it is closed and the three handlers, and records every step
// of the negotiation in order ("create_offer", "set_local offer", "set_remote answer",
// "add_candidate <text>", ...). A step named in `failures` fails with its text there.
class ScriptedPeer : public FakePeerConnection {
 public:
  using FakePeerConnection::FakePeerConnection;

  Result<std::shared_ptr<FakeRtcpSender>> add_track(
      std::shared_ptr<webrtc::LocalStaticSampleTrack> track) {
    if (closed) return fail("peer connection is closed");
    tracks.push_back(std::move(track));
    return sender;
  }

  boost::asio::awaitable<Result<webrtc::SessionDescription>> create_offer();
  boost::asio::awaitable<Result<webrtc::SessionDescription>> create_answer();
  boost::asio::awaitable<Status> set_local_description(webrtc::SessionDescription description);
  boost::asio::awaitable<Status> set_remote_description(webrtc::SessionDescription description);
  boost::asio::awaitable<Status> add_ice_candidate(webrtc::IceCandidateInit candidate);

  bool closed = false;
  std::vector<std::shared_ptr<webrtc::LocalStaticSampleTrack>> tracks;
  std::shared_ptr<FakeRtcpSender> sender = std::make_shared<FakeRtcpSender>();
  std::vector<std::string> calls;
  std::vector<webrtc::IceCandidateInit> added;
  std::map<std::string, std::string> failures;

  // The SDP texts of what create_offer and create_answer make.
  static constexpr std::string_view kOfferSdp = "v=0 scripted offer";
  static constexpr std::string_view kAnswerSdp = "v=0 scripted answer";

 private:
  // Records `call`; the failure of the step `step`, if one is set.
  Status step(std::string step, std::string call);
};

// A microphone of 20 ms of silence that then stalls, and a speaker into a folder.
class QuietSoundHost {
 public:
  QuietSoundHost();
  platform::testing::WavFileAudio& host() { return audio_; }
  std::size_t samples_taken() const { return microphone_samples_->load(); }

 private:
  test::TempDir speaker_;
  platform::testing::WavFileAudio audio_;
  std::shared_ptr<std::atomic<std::size_t>> microphone_samples_;
};

// What a recording socket was asked to do, in order: "text", "ping", "close".
struct SocketLog {
  std::vector<std::string> calls;
  enum class Ping { write, stall, fail, swallow } ping = Ping::write;
  // While set, texts and the close frame never get through, as in a network outage.
  bool outage = false;
};

// A connector that wraps every socket it opens so that `log` sees what the loop does.
SignallingConnector recording_connector(SignallingConnector inner, std::shared_ptr<SocketLog> log,
                                        const MonotonicClock& clock);

// One signal as the server received it: the sequence it was sealed with and what it says.
struct ReceivedSignal {
  std::uint64_t sequence = 0;
  wire::Value signal;
};

// A run's outcome as a test message shows it: still running, success or the error.
inline std::string error_of(const std::optional<Status>& outcome) {
  if (!outcome) return "(still running)";
  return *outcome ? "(success)" : outcome->error().to_string();
}

// The call's offer, with a key of 32 bytes, and the two devices of the call.
wire::CallOfferContent test_call_offer();
inline const Uuid kTestOwnDevice = *Uuid::parse("11111111-1111-4111-8111-111111111111");
inline const Uuid kTestPeerDevice = *Uuid::parse("22222222-2222-4222-8222-222222222222");

// The program's connector; throws when the WebSocket client cannot be built.
SignallingConnector program_connector();

// Opens every text in `texts` as a signal that `sender` sealed for `offer`; a text that does
// not open fails the test.
std::vector<ReceivedSignal> open_signals(const std::vector<std::string>& texts,
                                         const wire::CallOfferContent& offer, const Uuid& sender);

// The "kind" of each signal.
std::vector<std::string> kinds_of(const std::vector<ReceivedSignal>& signals);

// A call's flags, all clear but `keep_running`.
CallSessionFlags fresh_call_flags();

// Runs one call's signalling on a run time of its own and a virtual clock.
class SignallingRun {
 public:
  SignallingRun();
  ~SignallingRun();

  // Starts run_call_signalling on `peer` (the run's own fake unless given).
  template <CallPeerConnection Peer>
  void start(std::shared_ptr<Peer> peer, CallSignallingInputs inputs, SignallingConnector connect,
             TextReception reception = {}) {
    CallSignallingSeams seams{sound.host(),         sequences, std::move(connect), clock, random,
                              std::move(reception), &bodies};
    boost::asio::co_spawn(runtime.context(),
                          run_call_signalling(std::move(peer), std::move(inputs), std::move(seams)),
                          [this](const std::exception_ptr& failure, Status status) {
                            if (failure) status = fail("the call threw");
                            outcome.emplace(std::move(status));
                          });
  }

  // The inputs of the test call from kTestOwnDevice to kTestPeerDevice at `origin`, on this
  // run's flags, begun now.
  CallSignallingInputs call_inputs(std::string origin, bool initiator,
                                   std::string token = "token-1");

  // Runs `task` on the run time to its end (at most five seconds of real time).
  template <class T>
  std::optional<T> await(boost::asio::awaitable<T> task) {
    auto result = std::make_shared<std::optional<T>>();
    boost::asio::co_spawn(runtime.context(), std::move(task),
                          [result](const std::exception_ptr& failure, T value) {
                            if (!failure) result->emplace(std::move(value));
                          });
    run_until([&] { return result->has_value(); });
    return std::move(*result);
  }

  // Runs the run time until `done` holds or `limit` of real time has passed, without moving
  // the clock.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s);
  // Runs the run time for `span` of real time.
  void run_for(std::chrono::milliseconds span);
  // Moves the clock on by `step`, runs everything that this makes ready, and then lets the run
  // time go on for a moment.
  void advance(std::chrono::nanoseconds step);
  bool ended() { return outcome.has_value(); }

  SeededRandom random{11};
  SendSequenceRegistry sequences{random};
  VirtualClock clock;
  QuietSoundHost sound;
  LogFolder log;
  CallSessionFlags flags = fresh_call_flags();
  // The audio bodies of the calls started on this run.
  CallAudioBodies bodies;
  std::optional<Status> outcome;
  // Last: its tasks go first, while everything they refer to is still there.
  net::WorkerRuntime runtime;
  std::shared_ptr<ScriptedPeer> peer = std::make_shared<ScriptedPeer>(runtime.context());
};

}  // namespace zb::call::testing
