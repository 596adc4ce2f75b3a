#include "dtls/demux.hpp"

#include <utility>

namespace zb::webrtc {
namespace {

// The networking layer's text for a datagram longer than the reader's buffer: the datagram
// is consumed and the connection goes on working.
constexpr std::string_view kShortBuffer = "buffer: short";

}  // namespace

PacketClass classify_packet(std::span<const std::uint8_t> datagram) {
  if (datagram.empty()) return PacketClass::Other;
  const std::uint8_t first = datagram[0];
  if (first <= 3) return PacketClass::Stun;
  if (first >= 20 && first <= 63) return PacketClass::Dtls;
  if (first >= 128 && first <= 191) {
    if (datagram.size() >= 2 && datagram[1] >= 192 && datagram[1] <= 223) return PacketClass::Rtcp;
    return PacketClass::Rtp;
  }
  return PacketClass::Other;
}

Demultiplexer::Demultiplexer(std::shared_ptr<ice::net::PacketConn> conn, std::size_t receive_size)
    : conn_(std::move(conn)), buffer_(receive_size == 0 ? kDefaultReceiveSize : receive_size) {}

boost::asio::awaitable<void> Demultiplexer::run() {
  for (;;) {
    const auto received = co_await conn_->recv(buffer_);
    if (received) {
      route(std::span<const std::uint8_t>(buffer_).first(*received));
      continue;
    }
    if (received.error().is_io() && received.error().cause() == kShortBuffer) {
      counters_.oversized.fetch_add(1);
      continue;
    }
    break;
  }
  // Dropping the senders closes the channels: each reader sees the end once it has drained.
  dtls_.sender.reset();
  srtp_.sender.reset();
}

void Demultiplexer::route(std::span<const std::uint8_t> datagram) {
  const PacketClass kind = classify_packet(datagram);
  ChannelSender<Datagram>* to = nullptr;
  if (kind == PacketClass::Dtls) to = &dtls_.sender;
  if (kind == PacketClass::Rtp || kind == PacketClass::Rtcp) to = &srtp_.sender;
  if (to == nullptr) {
    counters_.unclassified.fetch_add(1);
    return;
  }
  Datagram copy(datagram.begin(), datagram.end());
  if (to->try_send(std::move(copy)) != TrySendOutcome::Queued) counters_.overflowed.fetch_add(1);
}

}  // namespace zb::webrtc
