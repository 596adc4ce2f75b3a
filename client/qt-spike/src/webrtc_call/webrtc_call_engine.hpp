#pragma once

// The call engine of the program: every call session on the media layer's peer connection,
// the call's signalling socket and the machine's sound devices.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "backend/calls/call_engine.hpp"
#include "backend/platform/audio_devices.hpp"
#include "peer/setting_engine.hpp"
#include "peer/webrtc_api.hpp"
#include "webrtc_call/send_sequence.hpp"
#include "zb/base/clock.hpp"
#include "zb/base/random.hpp"

namespace zb::call {

// Settings of the media layer in place of its defaults, for tests: the ICE agent's networks,
// candidate kinds and time-outs, and the connection's transport policy.
struct MediaSettingsOverride {
  webrtc::SettingEngine settings;
  webrtc::IceTransportPolicy ice_transport_policy = webrtc::IceTransportPolicy::All;
};

// What the engine runs its calls on; the clock and the random source must outlive it.
struct CallEngineOptions {
  std::shared_ptr<platform::AudioHost> audio;
  const MonotonicClock& clock;
  RandomSource& random;
  std::optional<MediaSettingsOverride> media;
};

class WebrtcCallEngine final : public backend::CallEngine {
 public:
  explicit WebrtcCallEngine(CallEngineOptions options);

  boost::asio::awaitable<Status> run_call_session(backend::CallSessionRequest request) override;
  // A session's frame holds all it has; once it has returned nothing of it is left here.
  void drop_call_session() override {}

 private:
  CallEngineOptions options_;
  SendSequenceRegistry sequences_;
};

}  // namespace zb::call
