#pragma once

// The call's SRTP and SRTCP over the connection: packets are protected and sent through the
// connection's send, and what the demultiplexer routes here is opened and handed on.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "dtls/demux.hpp"
#include "net/packet_conn.hpp"
#include "rtp/rtp_transport.hpp"
#include "srtp/srtp_session.hpp"
#include "zb/base/async/channel.hpp"
#include "zb/base/error.hpp"

namespace zb::webrtc {

class SrtpTransport final : public RtpTransport {
 public:
  SrtpTransport(SrtpSession session, std::shared_ptr<ice::net::PacketConn> conn,
                ChannelReceiver<Datagram> packets)
      : session_(std::move(session)), conn_(std::move(conn)), packets_(std::move(packets)) {}

  // Protects one plain packet and sends it; a packet that cannot be protected (a repeated
  // SSRC and sequence number among them) is refused and nothing is sent.
  boost::asio::awaitable<Status> send_rtp(std::span<const std::uint8_t> packet) override;
  boost::asio::awaitable<Status> send_rtcp(std::span<const std::uint8_t> packet) override;

  // The next packet from the peer that opens; replayed, forged and damaged ones are counted
  // and skipped. None once the demultiplexer has ended.
  boost::asio::awaitable<std::optional<OpenedPacket>> receive() override;

  // Packets from the peer that did not open.
  std::uint64_t refused() const { return refused_.load(); }
  SrtpProfile profile() const { return session_.profile(); }

 private:
  boost::asio::awaitable<Status> send(std::span<const std::uint8_t> packet, bool rtcp);

  SrtpSession session_;
  std::shared_ptr<ice::net::PacketConn> conn_;
  ChannelReceiver<Datagram> packets_;
  std::vector<std::uint8_t> outgoing_;
  std::atomic<std::uint64_t> refused_{0};
};

}  // namespace zb::webrtc
