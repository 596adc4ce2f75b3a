/*
 * Gets a call's ICE servers in one HTTP exchange and maps them to the peer connection's
 * configuration. A successful fetch holds at least one server, because an empty list is turned
 * into an error; the mapping itself accepts an empty list and has no failure path.
 */
#include "webrtc_call/ice_config.hpp"

#include <memory>
#include <string>
#include <utility>

#include "zb/delivery/transport_failure.hpp"
#include "zb/net/api_client.hpp"
#include "zb/net/http.hpp"
#include "zb/wire/wire.hpp"

namespace zb::call {
namespace {

// The whole failure as one phrase, since the call tasks report only the outermost one.
std::unexpected<Error> ice_config_failure(const Error& error) {
  // Flattened into one text instead of being wrapped, so the cause survives when only the
  // outermost error is shown.
  return fail("ICE config: " + error.to_string());
}

}  // namespace

boost::asio::awaitable<Result<wire::IceConfigResponse>> fetch_ice_config(
    std::string_view origin, std::string_view access_token) {
  auto client = net::HttpClient::build({.connect_timeout = kIceConfigConnectTimeout,
                                        .request_timeout = kIceConfigTotalTimeout,
                                        .max_redirects = 0});
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto request =
      net::authorized_request(origin, access_token, net::HttpMethod::get, kIceConfigPath);
  // Copied before the request is moved into send, because the status error below still needs it.
  const std::string url = request.url();
  auto response = co_await (*client)->send(std::move(request), kIceConfigBodyLimit);
  if (!response) co_return ice_config_failure(response.error());
  // Other statuses are not judged here; their bodies go to the reader, which decides.
  if (response->status >= 400 && response->status <= 599) {
    co_return ice_config_failure(
        delivery::http_status_error(net::HttpMethod::get, url, response->status));
  }
  auto config = wire::read<wire::IceConfigResponse>(response->body);
  if (!config) co_return fail("ICE config: " + config.error().to_string());
  // A well-formed reply can still list no servers.
  if (config->ice_servers.empty()) co_return fail(std::string(kNoIceServers));
  co_return std::move(*config);
}

webrtc::RtcConfiguration peer_configuration(const wire::IceConfigResponse& config,
                                            webrtc::IceTransportPolicy policy) {
  webrtc::RtcConfiguration configuration{.ice_servers = {}, .ice_transport_policy = policy};
  for (const wire::IceServer& server : config.ice_servers) {
    configuration.ice_servers.push_back(
        {server.urls, server.username.value_or(""), server.credential.value_or("")});
  }
  return configuration;
}

}  // namespace zb::call
