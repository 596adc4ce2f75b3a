#pragma once

// The demultiplexer on the call's datagram connection (RFC 7983): it reads every datagram and
// hands DTLS records to the DTLS endpoint and SRTP and SRTCP packets to the SRTP layer. The
// agent keeps STUN to itself, so STUN never arrives here.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "net/packet_conn.hpp"
#include "zb/base/async/channel.hpp"

namespace zb::webrtc {

// What the first byte of a datagram (and for RTP the second) says it carries.
enum class PacketClass : std::uint8_t { Stun, Dtls, Rtp, Rtcp, Other };

// 0..3 STUN, 20..63 DTLS, 128..191 RTP or RTCP (RTCP when the second byte, the payload type
// with the marker bit, is 192..223: RFC 5761), anything else Other.
PacketClass classify_packet(std::span<const std::uint8_t> datagram);

using Datagram = std::vector<std::uint8_t>;

// How many datagrams the demultiplexer dropped, by reason.
struct DemuxCounters {
  std::atomic<std::uint64_t> oversized{0};     // longer than the receive buffer
  std::atomic<std::uint64_t> unclassified{0};  // STUN or no class of RFC 7983
  std::atomic<std::uint64_t> overflowed{0};    // its reader was too far behind, or gone
};

class Demultiplexer {
 public:
  // The receive size when the settings give none.
  static constexpr std::size_t kDefaultReceiveSize = 1460;
  // Datagrams each reader may fall behind by before the newest are dropped.
  static constexpr std::size_t kDtlsQueue = 64;
  static constexpr std::size_t kSrtpQueue = 256;

  // Reads from `conn` with one buffer of `receive_size` bytes (kDefaultReceiveSize for 0).
  Demultiplexer(std::shared_ptr<ice::net::PacketConn> conn, std::size_t receive_size);

  // The readers' ends; each is taken once, before `run`.
  ChannelReceiver<Datagram> take_dtls() { return std::move(dtls_.receiver); }
  // SRTP and SRTCP in arrival order.
  ChannelReceiver<Datagram> take_srtp() { return std::move(srtp_.receiver); }

  // Reads until the connection fails with anything but a datagram too long for the buffer
  // (which is counted and skipped), then closes both readers' channels.
  boost::asio::awaitable<void> run();

  const DemuxCounters& counters() const { return counters_; }

 private:
  void route(std::span<const std::uint8_t> datagram);

  std::shared_ptr<ice::net::PacketConn> conn_;
  std::vector<std::uint8_t> buffer_;
  Channel<Datagram> dtls_{kDtlsQueue};
  Channel<Datagram> srtp_{kSrtpQueue};
  DemuxCounters counters_;
};

}  // namespace zb::webrtc
