#pragma once

// Two devices that call each other on the program's call engine: the devserver (with a coturn
// beside it, or without one), two freshly set-up accounts with their direct chat and running
// sync threads, and for each device the WAV-file sound doubles behind a switch that silences
// its microphone and a tap that stamps everything its speaker is given with the time. Each call
// runs its call task on a worker thread of its own with the operation run time, as the bridge's
// call workers run it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/calls/call_offers.hpp"
#include "backend/calls/call_signalling.hpp"
#include "call-engine/call_audio_support.hpp"
#include "e2e/cut_link.hpp"
#include "e2e/sync_e2e_fixture.hpp"
#include "platform/wav_file_audio.hpp"
#include "support/coturn_process.hpp"
#include "webrtc_call/webrtc_call_engine.hpp"
#include "zb/base/random.hpp"

namespace zb::e2e {

using Steady = std::chrono::steady_clock;

// The three ways a call's media runs through the ICE servers.
enum class CallPath {
  direct,     // host candidates on loopback; server-reflexive and relay ones still gathered
  relay_udp,  // relay candidates only, the TURN server reached over UDP
  relay_tcp,  // relay candidates only, the TURN server reached over TCP
};
std::string_view call_path_name(CallPath path);

// The media settings of `path`, with `ufrag` and `pwd` as the agent's ICE credentials (empty:
// the agent's own).
call::MediaSettingsOverride call_path_settings(CallPath path, std::string ufrag, std::string pwd);

// The machine's networking, with UDP sockets or TCP streams refused.
std::shared_ptr<ice::net::Net> limited_network(bool udp, bool tcp);

// A device's sound: its microphone a WAV file of one tone, paced in real time and silenced
// while the switch is off; its speaker the WAV double's, every buffer it is given also kept
// with the time it came.
class CallSound final : public platform::AudioHost {
 public:
  // `hz` for 60 s, then the microphone stalls.
  CallSound(double hz, const std::filesystem::path& speaker_folder);

  std::unique_ptr<platform::AudioInputDevice> default_input() override;
  std::unique_ptr<platform::AudioOutputDevice> default_output() override;

  void set_microphone_on(bool on) { microphone_on_->store(on); }
  // Everything the speaker was given from `from` on, up to `to`.
  std::vector<float> heard(Steady::time_point from, Steady::time_point to) const;
  // When the speaker was first given a buffer whose level is speech, after `from`.
  std::optional<Steady::time_point> first_sound_after(Steady::time_point from) const;
  // When that buffer sounds: once the 20 ms buffers queued before it have been played.
  std::optional<Steady::time_point> first_sound_played_after(Steady::time_point from) const;

  struct Heard {
    Steady::time_point at;
    std::vector<float> samples;
    std::size_t queued_before = 0;
  };
  struct Speaker {
    mutable std::mutex mutex;
    std::vector<Heard> buffers;
  };

 private:
  platform::testing::WavFileAudio wav_;
  std::shared_ptr<std::atomic<bool>> microphone_on_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<Speaker> speaker_ = std::make_shared<Speaker>();
};

// The devserver with test hooks, handing out credentials of `coturn` in its ICE configuration,
// with `turn_address` as the TURN server's address when given; the shared secret goes to a
// file of mode 0600 in `folder`.
Result<std::unique_ptr<test::DevserverProcess>> start_devserver_beside(
    const test::CoturnProcess& coturn, const std::filesystem::path& folder,
    std::optional<std::string> turn_address = std::nullopt);

// The devserver with test hooks, and with `turn` a coturn on loopback whose credentials its
// ICE configuration hands out; Alice and Bob set up on it with their direct chat, each with
// its sync thread running. With `cuttable`, the calls reach the TURN server and the signalling
// socket through a link that the test can cut; the sync threads never go through it.
class CallAccounts {
 public:
  static Result<std::unique_ptr<CallAccounts>> start(bool turn, bool cuttable = false);

  test::DevserverProcess& server() { return *server_; }
  // The link, when the calls go through one.
  CutLink* link() { return link_.get(); }
  // The server origin that the call tasks are given.
  const std::string& call_origin() const { return call_origin_; }
  const test::CoturnProcess* coturn() const { return coturn_.get(); }
  SyncedAccount& alice() { return *alice_; }
  SyncedAccount& bob() { return *bob_; }
  const Uuid& chat() const { return chat_; }

 private:
  test::TempDir folder_;
  std::unique_ptr<CutLink> link_;
  std::unique_ptr<test::CoturnProcess> coturn_;
  std::unique_ptr<test::DevserverProcess> server_;
  std::string call_origin_;
  std::unique_ptr<SyncedAccount> alice_;
  std::unique_ptr<SyncedAccount> bob_;
  Uuid chat_;
};

// One device's side of a call: its sound, its flags and the engine the call task runs on, on a
// worker thread that builds the operation run time, runs the task and drops the run time.
class CallDevice {
 public:
  using Session = std::function<boost::asio::awaitable<backend::CallTaskResult>(
      backend::CallEngine& engine, const backend::SharedCallFlags& flags)>;

  CallDevice(double hz, std::optional<call::MediaSettingsOverride> settings);
  ~CallDevice();

  void start(Session session);
  // When start was called.
  Steady::time_point started_at() const { return started_at_; }
  // Waits for the worker to end; false when it has not within `patience`.
  bool join(std::chrono::milliseconds patience);

  CallSound& sound() { return sound_; }
  backend::CallFlags& flags() { return *flags_; }
  // The task's outcome, "(success)" or its error text; "(no outcome)" before it ended.
  std::string outcome() const;
  // When the session returned to its task, and when the worker had dropped its run time.
  std::optional<Steady::time_point> session_returned_at() const;
  std::optional<Steady::time_point> runtime_dropped_at() const;

 private:
  class ObservedEngine;

  test::TempDir speaker_folder_;
  CallSound sound_;
  SystemRandom random_;
  std::optional<call::MediaSettingsOverride> settings_;
  backend::SharedCallFlags flags_ = std::make_shared<backend::CallFlags>();
  mutable std::mutex mutex_;
  std::optional<std::string> outcome_;
  std::optional<Steady::time_point> session_returned_at_;
  std::optional<Steady::time_point> runtime_dropped_at_;
  Steady::time_point started_at_;
  std::atomic<bool> ended_{false};
  std::thread worker_;
};

// Alice places the call of `offer` on `caller` with the caller's task; once it rings in Bob's
// store (within 10 s), Bob answers it on `callee` with the callee's task. Both tasks are given
// the accounts' call origin. The offer as it rang
// at Bob, or none when it never did.
std::optional<backend::RingingOffer> place_and_answer(CallAccounts& accounts,
                                                      const wire::CallOfferContent& offer,
                                                      CallDevice& caller, CallDevice& callee);

// Whether `lines` holds `first` and `second` each in its order, interleaved in any way, once
// the lines that neither names are left out.
bool interleaves(const std::vector<std::string>& lines, const std::vector<std::string>& first,
                 const std::vector<std::string>& second);

}  // namespace zb::e2e
