/*
 * Orders RTCP packets into one compound, serialises it and sends it over the shared transport,
 * which must be set before a non-empty list is passed.
 */
#include "rtp/media_path.hpp"

#include <variant>

namespace zb::webrtc {

boost::asio::awaitable<Status> MediaPath::send_rtcp(std::vector<RtcpPacket> packets) {
  if (packets.empty()) co_return Status{};
  std::vector<RtcpPacket> compound;
  const auto is_report = [](const RtcpPacket& packet) {
    return std::holds_alternative<SenderReport>(packet) ||
           std::holds_alternative<ReceiverReport>(packet);
  };
  for (auto& packet : packets) {
    if (is_report(packet)) compound.push_back(std::move(packet));
  }
  if (compound.empty()) compound.push_back(ReceiverReport{local_ssrc, {}, {}});
  compound.push_back(SourceDescription{{{local_ssrc, {{kSdesCname, cname}}}}});
  // A moved-from variant keeps its alternative, so reports are still recognised and skipped: BYE,
  // SR goes out as SR, SDES, BYE.
  for (auto& packet : packets) {
    if (!is_report(packet)) compound.push_back(std::move(packet));
  }
  const auto bytes = write_rtcp_compound(compound);
  if (!bytes) co_return std::unexpected(bytes.error());
  co_return co_await transport->send_rtcp(*bytes);
}

}  // namespace zb::webrtc
