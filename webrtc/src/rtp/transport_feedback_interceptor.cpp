/*
 * Arrivals are kept in a map sorted by unwrapped sequence number, and each due collect turns it
 * into one feedback and empties it. next_sequence_ links the rounds: it makes the next feedback
 * start where the last one ended, so no packet is reported twice.
 */
#include "rtp/transport_feedback_interceptor.hpp"

#include <algorithm>

#include "rtp/byte_io.hpp"

namespace zb::webrtc {

void TransportFeedbackInterceptor::on_rtp_received(const ReceivedRtp& received) {
  const auto* extension = received.header.extension(extension_id_);
  if (extension == nullptr || extension->size() != 2) return;
  const std::uint16_t sequence = wire::read_u16(*extension, 0);
  std::int64_t unwrapped = sequence;
  if (last_unwrapped_) {
    // The signed 16-bit difference picks the nearest unwrapped value: after 65535, a 2 is step 3
    // and becomes 65538, and 65534 is step -1.
    const auto step =
        static_cast<std::int16_t>(sequence - static_cast<std::uint16_t>(*last_unwrapped_));
    unwrapped = *last_unwrapped_ + step;
  }
  last_unwrapped_ = std::max(last_unwrapped_.value_or(unwrapped), unwrapped);
  // A packet older than the last feedback has been reported lost already.
  if (next_sequence_ && unwrapped < *next_sequence_) return;
  media_ssrc_ = received.header.ssrc;
  // emplace keeps the first arrival time when a packet is duplicated.
  arrivals_.emplace(unwrapped, received.arrival_ns / 1000);
  if (!next_feedback_ns_) next_feedback_ns_ = received.arrival_ns + interval_;
}

void TransportFeedbackInterceptor::collect(std::int64_t now_ns, std::vector<RtcpPacket>& out) {
  if (arrivals_.empty() || !next_feedback_ns_ || now_ns < *next_feedback_ns_) return;
  next_feedback_ns_ = now_ns + interval_;
  const std::int64_t last = arrivals_.rbegin()->first;
  // The size cap can skip ahead of next_sequence_; sequence numbers dropped here are never
  // reported, since next_sequence_ moves past them below.
  std::int64_t first = std::max(next_sequence_.value_or(arrivals_.begin()->first),
                                last - static_cast<std::int64_t>(kMaxPackets) + 1);
  first = std::max(first, arrivals_.begin()->first);
  std::vector<std::optional<std::int64_t>> times;
  for (std::int64_t sequence = first; sequence <= last; ++sequence) {
    const auto found = arrivals_.find(sequence);
    times.push_back(found == arrivals_.end() ? std::nullopt : std::optional(found->second));
  }
  out.push_back(make_transport_feedback(local_ssrc_, media_ssrc_, feedback_count_++,
                                        static_cast<std::uint16_t>(first), times));
  arrivals_.clear();
  next_sequence_ = last + 1;
}

}  // namespace zb::webrtc
