/*
 * Starts the audio of a call and then carries its signalling to the end. Microphone packets go
 * from the capture body through one queue to the pump that writes the track; the peer's packets
 * enter through the sender that start_call_audio returns and leave in the playback body. The audio
 * coroutines are detached, so a return from connect_and_run_signalling, even an early failure,
 * does not stop them: they share the `keep_running` handle with the loop.
 */
#include "webrtc_call/call_signalling.hpp"

#include "backend/logs/backend_log.hpp"
#include "webrtc_call/capture_thread.hpp"
#include "webrtc_call/playback_thread.hpp"
#include "webrtc_call/signalling_url.hpp"
#include "zb/net/runtime.hpp"

namespace zb::call {

namespace asio = boost::asio;

webrtc::LocalAudioTrack call_audio_track() {
  return {
      .codec = {"audio/opus", 0, 48000, 2, "", {}}, .track_id = "audio", .stream_id = "zembrik"};
}

namespace {

// A share of `bodies` for one body; shared, since the blocking pool takes copyable bodies.
std::shared_ptr<AudioBodies::Running> body_share(CallAudioBodies* bodies,
                                                AudioBodies CallAudioBodies::*kind) {
  // Without `bodies` the share is null, and resetting it later does nothing.
  return bodies ? std::make_shared<AudioBodies::Running>((bodies->*kind).started()) : nullptr;
}

}  // namespace

ChannelSender<OpusPacket> start_call_audio(const asio::any_io_executor& executor,
                                           std::shared_ptr<webrtc::LocalStaticSampleTrack> track,
                                           const CallSessionFlags& flags,
                                           platform::AudioHost& audio, CallAudioBodies* bodies) {
  Channel<OpusPacket> captured(kCapturePacketsCapacity);
  // `audio` is captured by reference and the body is detached, so the host must outlive it;
  // `flags` is a copy of the handles.
  asio::co_spawn(executor,
                 net::run_blocking([&audio, flags, producer = std::move(captured.sender),
                                    running = body_share(bodies, &CallAudioBodies::capture)]() mutable {
                   guard_capture_thread(audio, flags.keep_running, flags.local_muted,
                                        std::move(producer), flags.keep_running);
                   // The guard has returned here, so the share is given up without waiting for the
                   // closure to be destroyed.
                   running.reset();
                 }),
                 asio::detached);
  asio::co_spawn(
      executor,
      pump_capture_to_track(std::move(track), flags.keep_running, std::move(captured.receiver)),
      asio::detached);

  Channel<OpusPacket> remote(kRemotePacketsCapacity);
  // Shared: the blocking pool takes copyable bodies, and the queue's consumer is move-only.
  auto consumer = std::make_shared<ChannelReceiver<OpusPacket>>(std::move(remote.receiver));
  asio::co_spawn(executor,
                 net::run_blocking([&audio, flags, consumer, running = body_share(bodies, &CallAudioBodies::playback)]() mutable {
                   // The receiver is moved out of its shared holder, so this body can play only
                   // once.
                   guard_playback_thread(audio, flags.keep_running, flags.peer_speaking,
                                         std::move(*consumer), flags.keep_running);
                   running.reset();
                 }),
                 asio::detached);
  // A member of a local is not moved implicitly on return; without the move the sender would be
  // copied.
  return std::move(remote.sender);
}

asio::awaitable<Status> connect_and_run_signalling(CallSignallingInputs inputs,
                                                   CallSignallingSeams seams,
                                                   Channel<OutgoingSignal> outgoing) {
  auto url = signalling_socket_url(inputs.server_origin);
  if (!url) co_return std::unexpected(std::move(url.error()));
  auto socket = co_await open_signalling_socket(seams.connect, std::move(*url), inputs.access_token,
                                                seams.clock);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  backend::write_log_line("WebRTC signaling socket connected");

  const CallSessionFlags& flags = inputs.flags;
  // Looked up before `inputs.call` is moved into the loop, since it reads the call id and the
  // device id from it.
  SendSequence sequence =
      seams.sequences.counter_for(inputs.call.offer.call_id, inputs.call.own_device_id);
  SignallingFlags loop_flags{flags.keep_running, flags.local_muted, flags.peer_connected,
                             flags.peer_failed, flags.peer_muted};
  SignallingLoop loop(std::move(inputs.call), std::move(loop_flags), std::move(sequence),
                      std::move(*socket), std::move(outgoing), std::move(seams.reception),
                      seams.clock, seams.random);
  // Awaited here, not handed on, because `loop` lives in this coroutine's frame.
  co_return co_await loop.run();
}

}  // namespace zb::call
