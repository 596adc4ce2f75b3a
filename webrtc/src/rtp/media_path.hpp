#pragma once

// The state one peer connection's sender, remote track and media session share: the
// transport once it is connected, the interceptors, the clocks and whether the connection is
// closed. Everything here runs on the connection's run time.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rtp/interceptor.hpp"
#include "rtp/rtcp_packet.hpp"
#include "rtp/rtp_transport.hpp"
#include "zb/base/clock.hpp"
#include "zb/base/error.hpp"

namespace zb::webrtc {

struct MediaPath {
  MediaPath(const MonotonicClock& monotonic, const Clock& wall) : clock(monotonic), wall(wall) {}

  // Sends `packets` as one compound that starts with a report and carries the CNAME: the
  // reports among them first (an empty receiver report when there is none), then the SDES,
  // then the rest in their order. Nothing is sent for an empty list.
  boost::asio::awaitable<Status> send_rtcp(std::vector<RtcpPacket> packets);

  const MonotonicClock& clock;
  const Clock& wall;
  std::shared_ptr<RtpTransport> transport;  // set once the connection is secured
  std::vector<std::unique_ptr<Interceptor>> interceptors;
  std::uint32_t local_ssrc = 0;
  std::string cname;
  bool closed = false;
};

}  // namespace zb::webrtc
