/*
 * Turns a caller's configuration into a peer connection: the server URLs are parsed first, then
 * merged with the shared settings into an agent configuration, and the connection is created from
 * both. A bad server list ends the call before any connection exists.
 */
#include "peer/webrtc_api.hpp"

#include <boost/asio/this_coro.hpp>
#include <utility>

#include "webrtc_error.hpp"

namespace zb::webrtc {

Result<std::vector<ice::IceUrl>> parse_ice_servers(const std::vector<RtcIceServer>& servers) {
  std::vector<ice::IceUrl> urls;
  for (const RtcIceServer& server : servers) {
    for (const std::string& text : server.urls) {
      auto url = ice::parse_ice_url(text);
      // The first failure returns at once and discards the URLs already collected.
      if (!url) return std::unexpected(Error(std::move(url.error())));
      if (url->scheme == ice::IceUrlScheme::Turn || url->scheme == ice::IceUrlScheme::Turns) {
        // Checked per URL, so a server listing only STUN URLs may leave both fields empty.
        if (server.username.empty() || server.credential.empty()) {
          return std::unexpected(negotiation_error(WebrtcFault::TurnServerWithoutCredential));
        }
        url->username = server.username;
        url->password = server.credential;
      }
      urls.push_back(std::move(*url));
    }
  }
  return urls;
}

boost::asio::awaitable<Result<std::shared_ptr<PeerConnection>>> WebrtcApi::new_peer_connection(
    RtcConfiguration configuration) const {
  auto urls = parse_ice_servers(configuration.ice_servers);
  if (!urls) co_return std::unexpected(std::move(urls.error()));
  auto config = ice_agent_config(parts_->settings, std::move(*urls),
                                 configuration.ice_transport_policy == IceTransportPolicy::Relay);
  // The executor is that of the awaiting coroutine, which ties the connection to it.
  co_return PeerConnection::create(parts_, std::move(config),
                                   co_await boost::asio::this_coro::executor);
}

}  // namespace zb::webrtc
