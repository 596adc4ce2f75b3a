#pragma once

// What the media session sends and receives through: SRTP and SRTCP on the muxed transport
// (SrtpTransport), or a double in tests.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zb/base/error.hpp"

namespace zb::webrtc {

struct OpenedPacket {
  bool rtcp = false;
  std::vector<std::uint8_t> bytes;  // the plain packet
};

class RtpTransport {
 public:
  virtual ~RtpTransport() = default;
  virtual boost::asio::awaitable<Status> send_rtp(std::span<const std::uint8_t> packet) = 0;
  virtual boost::asio::awaitable<Status> send_rtcp(std::span<const std::uint8_t> packet) = 0;
  // The next packet from the peer that opened; none once the transport has ended.
  virtual boost::asio::awaitable<std::optional<OpenedPacket>> receive() = 0;
};

}  // namespace zb::webrtc
