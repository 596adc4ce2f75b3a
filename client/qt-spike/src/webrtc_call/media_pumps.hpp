#pragma once

// The three small tasks of a call session between its audio threads and its peer connection:
// captured Opus packets into the outgoing track as 20 ms samples, the peer's payloads into the
// player's queue, and the sender's RTCP read and thrown away so that the interceptors see it.
// Each ends by itself at its first failure and reports nothing; nobody waits for them. They
// take the media layer's track and sender types, or anything with the same operations.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "rtp/local_track.hpp"
#include "rtp/rtcp_packet.hpp"
#include "rtp/rtp_packet.hpp"
#include "webrtc_call/call_media.hpp"
#include "zb/base/async/channel.hpp"
#include "zb/base/error.hpp"

namespace zb::call {

// The audio of one captured packet.
inline constexpr std::chrono::milliseconds kCapturedSampleDuration{20};
// The buffer the sender's RTCP is read into.
inline constexpr std::size_t kRtcpReadBufferSize = 1500;

template <class Track>
concept SampleTrack = requires(Track& track, webrtc::MediaSample sample) {
  { track.write_sample(std::move(sample)) } -> std::same_as<boost::asio::awaitable<Status>>;
};

template <class Track>
concept RtpTrack = requires(Track& track) {
  { track.read_rtp() } -> std::same_as<boost::asio::awaitable<Result<webrtc::RtpPacket>>>;
};

template <class Sender>
concept RtcpReadable = requires(Sender& sender, std::span<std::uint8_t> buffer) {
  {
    sender.read_rtcp(buffer)
  } -> std::same_as<boost::asio::awaitable<Result<std::vector<webrtc::RtcpPacket>>>>;
};

// Writes each packet of `capture_packets` to `track` as one sample of 20 ms stamped with the
// time of the write, until `keep_running` is found cleared before a packet, the queue is
// closed and empty, or a write fails. Ending drops the receiver, which closes the queue for the
// capture thread.
template <SampleTrack Track>
boost::asio::awaitable<void> pump_capture_to_track(std::shared_ptr<Track> track,
                                                   SharedFlag keep_running,
                                                   ChannelReceiver<OpusPacket> capture_packets) {
  while (keep_running->load()) {
    std::optional<OpusPacket> packet = co_await capture_packets.receive();
    if (!packet) co_return;
    webrtc::MediaSample sample{std::move(*packet), kCapturedSampleDuration, std::nullopt};
    const Status written = co_await track->write_sample(std::move(sample));
    if (!written) co_return;
  }
}

// Offers the payload of every RTP packet of `track` to `remote_packets` without waiting: a full
// queue drops it and the pump reads on; it ends when the track can no longer be read or the
// queue's receiver is gone.
template <RtpTrack Track>
boost::asio::awaitable<void> pump_remote_track(std::shared_ptr<Track> track,
                                               ChannelSender<OpusPacket> remote_packets) {
  for (;;) {
    Result<webrtc::RtpPacket> packet = co_await track->read_rtp();
    if (!packet) co_return;
    if (remote_packets.try_send(std::move(packet->payload)) == TrySendOutcome::Closed) co_return;
  }
}

// Reads the RTCP for `sender` into one reused buffer and discards it, until a read fails (the
// sender stopped, at the latest when the connection closes).
template <RtcpReadable Sender>
boost::asio::awaitable<void> drain_sender_rtcp(std::shared_ptr<Sender> sender) {
  std::vector<std::uint8_t> buffer(kRtcpReadBufferSize);
  for (;;) {
    const auto read = co_await sender->read_rtcp(buffer);
    if (!read) co_return;
  }
}

}  // namespace zb::call
