/*
 * Reads the same bytes first as one RTP packet and then as an RTCP compound, and tests an accepted
 * result by writing it and parsing it again. Input that a parser refuses, or a value that a writer
 * refuses, ends that check without a violation. The RTCP check runs only when the RTP check has
 * found nothing.
 */
#include "rtp_input.hpp"

#include <span>

#include "rtp/rtcp_packet.hpp"
#include "rtp/rtp_packet.hpp"

namespace zb::fuzz {
namespace {

using namespace zb::webrtc;

std::optional<std::string> check_rtp(std::span<const std::uint8_t> bytes) {
  const auto packet = parse_rtp(bytes);
  if (!packet) return std::nullopt;
  // The sum leaves out contributing sources and a header extension, so a genuine packet may be
  // longer than it but not shorter.
  if (packet->payload.size() + packet->padding + kRtpFixedHeader > bytes.size()) {
    return "an RTP payload longer than the packet";
  }
  const auto written = write_rtp(*packet);
  // A block of another profile or an element the one-byte form cannot carry is refused.
  if (!written) return std::nullopt;
  const auto again = parse_rtp(*written);
  if (!again) return "a written RTP packet is refused: " + again.error().to_string();
  // Parsed values are compared, not bytes, so the writer may pick another encoding as long as no
  // field changes.
  if (*again != *packet) return "a written RTP packet reads back differently";
  return std::nullopt;
}

std::optional<std::string> check_rtcp(std::span<const std::uint8_t> bytes) {
  const auto packets = parse_rtcp(bytes);
  // A compound of types this side does not read gives nothing to write back.
  if (!packets || packets->empty()) return std::nullopt;
  const auto written = write_rtcp_compound(*packets);
  if (!written) return std::nullopt;
  const auto again = parse_rtcp(*written);
  if (!again) return "a written RTCP compound is refused: " + again.error().to_string();
  if (*again != *packets) return "a written RTCP compound reads back differently";
  for (const auto& packet : *packets) {
    if (const auto* feedback = std::get_if<TransportWideFeedback>(&packet)) {
      // Equal parsed fields do not prove that the statuses decode to the right number: a count of
      // 5 must give 5 entries.
      if (transport_feedback_arrivals(*feedback).size() != feedback->status_count) {
        return "a feedback decodes to another number of packets than its count";
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_rtp_input(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  if (auto violation = check_rtp(bytes)) return violation;
  return check_rtcp(bytes);
}

}  // namespace zb::fuzz
