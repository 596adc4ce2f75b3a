#pragma once

// One call on one device from its start to its end: the ICE servers fetched for it, the media
// stack and the peer connection built, the signalling run, the connection closed and the
// outcome reported. The session is one coroutine whose locals are made in the order in which
// it acquires them, so that destroying its frame at any point releases them in the reverse
// order, its two guards last: whatever way the session ends, `keep_running` and
// `peer_speaking` end false and a peer connection that exists is closed or being closed.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <concepts>
#include <memory>
#include <string>
#include <utility>

#include "backend/calls/call_engine.hpp"
#include "backend/logs/backend_log.hpp"
#include "peer/webrtc_api.hpp"
#include "webrtc_call/audio_bodies.hpp"
#include "webrtc_call/call_signalling.hpp"
#include "webrtc_call/ice_config.hpp"
#include "zb/base/clock.hpp"
#include "zb/base/error.hpp"

namespace zb::call {

// The five flags of the bridge's call, each a handle of its own that shares the call's
// flags, and the session's own two, new and false.
CallSessionFlags session_flags(const backend::SharedCallFlags& flags);

// Made first, released last: stores false into `keep_running`, then into `peer_speaking`.
class CallFlagsGuard {
 public:
  CallFlagsGuard(SharedFlag keep_running, SharedFlag peer_speaking)
      : keep_running_(std::move(keep_running)), peer_speaking_(std::move(peer_speaking)) {}
  CallFlagsGuard(const CallFlagsGuard&) = delete;
  CallFlagsGuard& operator=(const CallFlagsGuard&) = delete;
  ~CallFlagsGuard() {
    keep_running_->store(false);
    peer_speaking_->store(false);
  }

 private:
  SharedFlag keep_running_;
  SharedFlag peer_speaking_;
};

template <class Peer>
concept ClosablePeer = requires(Peer& peer) {
  { peer.close() } -> std::same_as<boost::asio::awaitable<Status>>;
};

// Closes `peer`, ignores the outcome and lets go of it.
template <ClosablePeer Peer>
boost::asio::awaitable<void> close_call_peer(std::shared_ptr<Peer> peer) {
  auto closed = co_await peer->close();
  (void)closed;
}

// True while `executor`'s run time is being driven or can be again; false once it has stopped,
// as it has when it is being destroyed.
inline bool run_time_alive(const boost::asio::any_io_executor& executor) {
  const auto* io = executor.target<boost::asio::io_context::executor_type>();
  return io != nullptr && !io->context().stopped();
}

// Starts close_call_peer on `peer` as a detached task of `executor`'s run time, and keeps no
// handle to it. A run time that has stopped (it is being destroyed) runs no new task: the
// connection is then closed already or goes with that run time, and nothing is started.
template <ClosablePeer Peer>
void schedule_peer_close(std::shared_ptr<Peer> peer, const boost::asio::any_io_executor& executor) {
  if (!run_time_alive(executor)) return;
  boost::asio::co_spawn(executor, close_call_peer(std::move(peer)), boost::asio::detached);
}

// Made right after the peer connection: on release, schedules one more close of it.
template <ClosablePeer Peer>
class CallPeerGuard {
 public:
  CallPeerGuard(std::shared_ptr<Peer> peer, boost::asio::any_io_executor executor)
      : peer_(std::move(peer)), executor_(std::move(executor)) {}
  CallPeerGuard(const CallPeerGuard&) = delete;
  CallPeerGuard& operator=(const CallPeerGuard&) = delete;
  ~CallPeerGuard() { schedule_peer_close(std::move(peer_), executor_); }

 private:
  std::shared_ptr<Peer> peer_;
  boost::asio::any_io_executor executor_;
};

// Lets the audio bodies of a session return before it is released. The normal end waits for
// both after the close. A session released part-way blocks for its capture body, which returns
// within one read of the microphone once the flags guard has cleared `keep_running` (declared
// before that guard for this reason); the playback body may wait for the connection's queue to
// close, which takes the run time, so it is left to end by itself.
class AudioBodiesJoin {
 public:
  AudioBodiesJoin() = default;
  AudioBodiesJoin(const AudioBodiesJoin&) = delete;
  AudioBodiesJoin& operator=(const AudioBodiesJoin&) = delete;
  ~AudioBodiesJoin() { bodies.capture.wait_blocking(); }

  boost::asio::awaitable<void> all_returned() const {
    co_await bodies.capture.all_returned();
    co_await bodies.playback.all_returned();
  }

  CallAudioBodies bodies;
};

// What a session builds on and runs: the API object from the media engine and interceptors,
// the peer connection from the configuration, and the signalling on that connection.
template <class Stack>
concept CallMediaStack = requires(Stack& stack, const typename Stack::Api& api,
                                  webrtc::RtcConfiguration configuration,
                                  std::shared_ptr<typename Stack::Peer> peer,
                                  CallSignallingInputs inputs, CallAudioBodies& bodies) {
  requires ClosablePeer<typename Stack::Peer>;
  { stack.build_api() } -> std::same_as<Result<typename Stack::Api>>;
  { stack.ice_transport_policy() } -> std::same_as<webrtc::IceTransportPolicy>;
  {
    stack.new_peer(api, std::move(configuration))
  } -> std::same_as<boost::asio::awaitable<Result<std::shared_ptr<typename Stack::Peer>>>>;
  {
    stack.run_signalling(std::move(peer), std::move(inputs), bodies)
  } -> std::same_as<boost::asio::awaitable<Status>>;
};

// The session of `request` on `stack`, its start taken from `clock`.
template <CallMediaStack Stack>
boost::asio::awaitable<Status> drive_call_session(backend::CallSessionRequest request,
                                                  Stack& stack, const MonotonicClock& clock) {
  const auto executor = co_await boost::asio::this_coro::executor;
  AudioBodiesJoin audio;
  const CallSessionFlags flags = session_flags(request.flags);
  const CallFlagsGuard flags_guard(flags.keep_running, flags.peer_speaking);
  const std::int64_t session_started_at = clock.now();
  backend::write_log_line(std::string("WebRTC session starting; role=") +
                          std::string(backend::call_role_text(request.role)));

  auto ice_config = co_await fetch_ice_config(request.origin, request.access_token);
  if (!ice_config) co_return std::unexpected(std::move(ice_config.error()));
  backend::write_log_line("WebRTC ICE configuration received; servers=" +
                          std::to_string(ice_config->ice_servers.size()));

  auto api = stack.build_api();
  if (!api) co_return std::unexpected(std::move(api.error()));
  webrtc::RtcConfiguration configuration =
      peer_configuration(*ice_config, stack.ice_transport_policy());
  auto made = co_await stack.new_peer(*api, std::move(configuration));
  if (!made) co_return std::unexpected(std::move(made.error()));
  const std::shared_ptr<typename Stack::Peer> peer = std::move(*made);
  const CallPeerGuard<typename Stack::Peer> peer_guard(peer, executor);

  CallSignallingInputs inputs{
      request.origin, request.access_token,
      SignallingCall{request.offer, request.device_id, request.peer_device_id,
                     request.role == backend::CallRole::initiator, session_started_at},
      flags};
  Status outcome = co_await stack.run_signalling(peer, std::move(inputs), audio.bodies);

  flags.keep_running->store(false);
  Status closed = co_await peer->close();
  backend::write_log_line(closed ? "WebRTC session stopped cleanly"
                                 : "WebRTC session close returned an error");
  co_await audio.all_returned();
  if (!outcome) co_return outcome;
  co_return closed;
}

}  // namespace zb::call
