#pragma once

// The API object of the media layer: a media engine, an interceptor registry and the settings,
// from which every peer connection of a call is made.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "peer/peer_connection.hpp"
#include "url/ice_url.hpp"
#include "zb/base/error.hpp"

namespace zb::webrtc {

struct RtcIceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

enum class IceTransportPolicy : std::uint8_t { All, Relay };

struct RtcConfiguration {
  std::vector<RtcIceServer> ice_servers;
  IceTransportPolicy ice_transport_policy = IceTransportPolicy::All;
};

// Every URL of every server, parsed; a turn or turns URL takes its server's user name and
// credential. Any URL that does not parse, or a TURN URL whose server lacks either, refuses the
// whole list.
Result<std::vector<ice::IceUrl>> parse_ice_servers(const std::vector<RtcIceServer>& servers);

class WebrtcApi {
 public:
  explicit WebrtcApi(MediaEngine engine, InterceptorRegistry registry, SettingEngine settings = {})
      : parts_(std::make_shared<const PeerConnectionParts>(
            PeerConnectionParts{std::move(engine), std::move(registry), std::move(settings)})) {}

  // A connection on the caller's run time, with its own DTLS certificate; its agent is made
  // when it is first needed.
  boost::asio::awaitable<Result<std::shared_ptr<PeerConnection>>> new_peer_connection(
      RtcConfiguration configuration) const;

 private:
  std::shared_ptr<const PeerConnectionParts> parts_;
};

}  // namespace zb::webrtc
