/*
 * Joins an SrtpSession to the connection. Sending copies the plain packet into a shared buffer,
 * protects it there and passes it to the connection; receiving takes datagrams from the channel
 * and opens them in place until one succeeds.
 */
#include "srtp/srtp_transport.hpp"

#include <algorithm>

#include "webrtc_error.hpp"

namespace zb::webrtc {

boost::asio::awaitable<Status> SrtpTransport::send_rtp(std::span<const std::uint8_t> packet) {
  return send(packet, false);
}

boost::asio::awaitable<Status> SrtpTransport::send_rtcp(std::span<const std::uint8_t> packet) {
  return send(packet, true);
}

boost::asio::awaitable<Status> SrtpTransport::send(std::span<const std::uint8_t> packet,
                                                   bool rtcp) {
  // The member buffer is reused between calls, and the span given to the connection points into
  // it, so sends must not overlap.
  outgoing_.resize(packet.size() + SrtpSession::kMaxTrailer);
  std::copy(packet.begin(), packet.end(), outgoing_.begin());
  const auto size = rtcp ? session_.protect_rtcp(outgoing_, packet.size())
                         : session_.protect_rtp(outgoing_, packet.size());
  if (!size) co_return std::unexpected(size.error());
  const auto sent = co_await conn_->send(std::span<const std::uint8_t>(outgoing_).first(*size));
  if (!sent) {
    co_return std::unexpected(transport_error(WebrtcFault::SrtpSendFailed, sent.error().cause()));
  }
  co_return Status{};
}

boost::asio::awaitable<std::optional<OpenedPacket>> SrtpTransport::receive() {
  for (;;) {
    auto datagram = co_await packets_.receive();
    // An ended channel is the only way out without a packet.
    if (!datagram) co_return std::nullopt;
    // Whatever is not classified as RTCP is opened as RTP.
    const bool rtcp = classify_packet(*datagram) == PacketClass::Rtcp;
    const auto size = rtcp ? session_.unprotect_rtcp(*datagram, datagram->size())
                           : session_.unprotect_rtp(*datagram, datagram->size());
    if (!size) {
      refused_.fetch_add(1);
      continue;
    }
    // Cuts off the bytes that protection had added.
    datagram->resize(*size);
    co_return OpenedPacket{rtcp, std::move(*datagram)};
  }
}

}  // namespace zb::webrtc
