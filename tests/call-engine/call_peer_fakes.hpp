#pragma once

// Scriptable stand-ins for the peer connection's side of a call: a peer connection that
// reports the states, candidates and tracks a test tells it to through the media layer's own
// event queues, an outgoing track that records its samples and fails on request, a remote
// track fed packet by packet, an RTP sender whose RTCP arrives on request, and a run time
// that runs every ready task.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "peer/event_queue.hpp"
#include "peer/peer_connection.hpp"
#include "rtp/local_track.hpp"
#include "rtp/rtcp_packet.hpp"
#include "rtp/rtp_packet.hpp"
#include "webrtc_call/call_media.hpp"
#include "zb/base/async/channel.hpp"
#include "zb/base/error.hpp"

namespace zb::call::testing {

// Runs every task of `io` that is ready, and those they make ready, until none is left.
inline void settle(boost::asio::io_context& io) {
  io.restart();
  while (io.poll() > 0) io.restart();
}

class FakePeerConnection {
 public:
  explicit FakePeerConnection(boost::asio::io_context& io)
      : tracks_(std::make_shared<decltype(tracks_)::element_type>(io.get_executor())),
        states_(std::make_shared<decltype(states_)::element_type>(io.get_executor())),
        candidates_(std::make_shared<decltype(candidates_)::element_type>(io.get_executor())) {}

  void on_track(webrtc::PeerConnection::TrackHandler handler) {
    tracks_->set_handler(std::move(handler));
  }
  void on_peer_connection_state_change(webrtc::PeerConnection::StateHandler handler) {
    states_->set_handler(std::move(handler));
  }
  void on_ice_candidate(webrtc::PeerConnection::CandidateHandler handler) {
    candidates_->set_handler(std::move(handler));
  }
  // Releases the handlers, as closing the connection does.
  void drop_handlers() {
    tracks_->set_handler(nullptr);
    states_->set_handler(nullptr);
    candidates_->set_handler(nullptr);
  }

  void emit_state(webrtc::PeerConnectionState state) { states_->post(state); }
  void emit_candidate(std::optional<webrtc::IceCandidate> candidate) {
    candidates_->post(std::move(candidate));
  }
  void emit_track(std::shared_ptr<webrtc::RemoteTrack> track,
                  std::shared_ptr<webrtc::RtpReceiver> receiver,
                  std::shared_ptr<webrtc::RtpTransceiver> transceiver) {
    tracks_->post(std::move(track), std::move(receiver), std::move(transceiver));
  }

 private:
  std::shared_ptr<webrtc::EventQueue<std::shared_ptr<webrtc::RemoteTrack>,
                                     std::shared_ptr<webrtc::RtpReceiver>,
                                     std::shared_ptr<webrtc::RtpTransceiver>>>
      tracks_;
  std::shared_ptr<webrtc::EventQueue<webrtc::PeerConnectionState>> states_;
  std::shared_ptr<webrtc::EventQueue<std::optional<webrtc::IceCandidate>>> candidates_;
};

// An outgoing track: keeps every sample written to it; once `fail_writes` is set, every write
// fails.
struct FakeSampleTrack {
  std::vector<webrtc::MediaSample> samples;
  std::size_t failed_writes = 0;
  bool fail_writes = false;

  boost::asio::awaitable<Status> write_sample(webrtc::MediaSample sample) {
    if (fail_writes) {
      ++failed_writes;
      co_return fail("track closed");
    }
    samples.push_back(std::move(sample));
    co_return Status{};
  }
};

// A remote track of `mime_type` whose packets the test delivers; stopping it fails the reads
// that find nothing left.
class FakeRemoteTrack {
 public:
  explicit FakeRemoteTrack(std::string mime_type) { codec_.mime_type = std::move(mime_type); }

  const webrtc::AudioCodec& codec() const { return codec_; }
  void deliver(OpusPacket payload) { (void)inbox_.sender.try_send(std::move(payload)); }
  void stop() { inbox_.sender.reset(); }
  std::size_t reads() const { return reads_; }

  boost::asio::awaitable<Result<webrtc::RtpPacket>> read_rtp() {
    ++reads_;
    std::optional<OpusPacket> payload = co_await inbox_.receiver.receive();
    if (!payload) co_return fail("track stopped");
    webrtc::RtpPacket packet;
    packet.header.sequence = static_cast<std::uint16_t>(reads_);
    packet.payload = std::move(*payload);
    co_return packet;
  }

 private:
  webrtc::AudioCodec codec_;
  Channel<OpusPacket> inbox_{256};
  std::size_t reads_ = 0;
};

// An RTP sender whose RTCP compounds the test delivers; stopping it fails the reads that find
// nothing left. Keeps the buffer of every read.
class FakeRtcpSender {
 public:
  void deliver() { (void)inbox_.sender.try_send(std::vector<std::uint8_t>(28, 0x81)); }
  void stop() { inbox_.sender.reset(); }
  const std::vector<std::span<std::uint8_t>>& buffers() const { return buffers_; }

  boost::asio::awaitable<Result<std::vector<webrtc::RtcpPacket>>> read_rtcp(
      std::span<std::uint8_t> buffer) {
    buffers_.push_back(buffer);
    std::optional<std::vector<std::uint8_t>> compound = co_await inbox_.receiver.receive();
    if (!compound) co_return fail("sender stopped");
    co_return std::vector<webrtc::RtcpPacket>{};
  }

 private:
  Channel<std::vector<std::uint8_t>> inbox_{64};
  std::vector<std::span<std::uint8_t>> buffers_;
};

}  // namespace zb::call::testing
