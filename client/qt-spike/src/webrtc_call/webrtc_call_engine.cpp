/*
 * Runs call sessions on the WebRTC media stack. For each session the engine gives the session
 * driver a stack object, through which it can build the API, open a peer connection and run the
 * signalling. That object only refers to the engine's options and sequence registry, which all
 * sessions of the engine share, so the engine must outlive each session it has started.
 */
#include "webrtc_call/webrtc_call_engine.hpp"

#include <memory>
#include <utility>

#include "media/media_engine.hpp"
#include "rtp/interceptor.hpp"
#include "webrtc_call/call_session.hpp"
#include "webrtc_call/call_signalling.hpp"

namespace zb::call {
namespace {

// The media layer with the stack's default codecs and interceptors, and the engine's seams.
class MediaLayerStack {
 public:
  using Peer = webrtc::PeerConnection;
  using Api = webrtc::WebrtcApi;

  MediaLayerStack(const CallEngineOptions& options, SendSequenceRegistry& sequences)
      : options_(options), sequences_(sequences) {}

  Result<Api> build_api() const {
    webrtc::MediaEngine engine;
    if (auto registered = webrtc::register_default_codecs(engine); !registered) {
      return std::unexpected(std::move(registered.error()));
    }
    webrtc::InterceptorRegistry registry;
    // Takes the engine already holding the codecs; both objects must be complete here, because
    // they are moved into the Api below.
    webrtc::register_default_interceptors(engine, registry);
    // Copied, not moved: the options belong to the engine and are read again for its next session.
    webrtc::SettingEngine settings = options_.media ? options_.media->settings
                                                    : webrtc::SettingEngine{};
    return Api(std::move(engine), std::move(registry), std::move(settings));
  }

  webrtc::IceTransportPolicy ice_transport_policy() const {
    return options_.media ? options_.media->ice_transport_policy
                          : webrtc::IceTransportPolicy::All;
  }

  boost::asio::awaitable<Result<std::shared_ptr<Peer>>> new_peer(
      const Api& api, webrtc::RtcConfiguration configuration) const {
    co_return co_await api.new_peer_connection(std::move(configuration));
  }

  boost::asio::awaitable<Status> run_signalling(std::shared_ptr<Peer> peer,
                                                CallSignallingInputs inputs,
                                                CallAudioBodies& bodies) const {
    auto connector = websocket_signalling_connector();
    if (!connector) co_return std::unexpected(std::move(connector.error()));
    // The audio option is dereferenced without a check, so it must be set, whereas the media
    // option may be absent. `bodies` goes in by address and has to live until the signalling ends.
    CallSignallingSeams seams{*options_.audio, sequences_,     std::move(*connector),
                              options_.clock, options_.random, {},
                              &bodies};
    co_return co_await run_call_signalling(std::move(peer), std::move(inputs), std::move(seams));
  }

 private:
  const CallEngineOptions& options_;
  SendSequenceRegistry& sequences_;
};

}  // namespace

// The registry reads `random` from the member because the parameter has already been moved from;
// this relies on `options_` being declared before `sequences_`.
WebrtcCallEngine::WebrtcCallEngine(CallEngineOptions options)
    : options_(std::move(options)), sequences_(options_.random) {}

boost::asio::awaitable<Status> WebrtcCallEngine::run_call_session(
    backend::CallSessionRequest request) {
  // Kept in this coroutine's frame, so the stack stays valid for as long as the driver is awaited.
  MediaLayerStack stack(options_, sequences_);
  co_return co_await drive_call_session(std::move(request), stack, options_.clock);
}

}  // namespace zb::call
