/*
 * Makes two kinds of one-off GET request to a server, one for its health and one for a device's
 * presence. Each call builds its own client from settings meant for that question and caps the
 * size of the body it accepts. A failure to build the client or to exchange messages is returned
 * as the error it came with.
 */
#include "zb/net/reachability.hpp"

#include <fmt/format.h>

#include <utility>

namespace zb::net {

namespace asio = boost::asio;

// An answer that is not exactly a success with the body `ok` gives false, not an error; `ok`
// followed by a newline is false as well.
asio::awaitable<Result<bool>> probe_server_health(std::string origin) {
  auto client = HttpClient::build(kHealthProbeSettings);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto response =
      co_await (*client)->send(HttpRequest(HttpMethod::get, origin + "/health"), kHealthBodyLimit);
  if (!response) co_return std::unexpected(std::move(response.error()));
  // Replacing invalid UTF-8 cannot make a body equal "ok", so the bytes decide.
  co_return response->is_success() && response->body == "ok";
}

asio::awaitable<Result<wire::Value>> fetch_peer_presence(std::string origin,
                                                         std::string access_token, Uuid device_id) {
  auto client = HttpClient::build(kPresenceQuerySettings);
  if (!client) co_return std::unexpected(std::move(client.error()));
  HttpRequest request(HttpMethod::get,
                      fmt::format("{}/v2/devices/{}/presence", origin, device_id.to_string()));
  request.set_bearer_token(access_token);
  auto response = co_await (*client)->send(std::move(request), kPresenceBodyLimit);
  if (!response) co_return std::unexpected(std::move(response.error()));
  // Unlike the health probe, a status such as 404 is an error here, `HTTP 404`, and its body is
  // not decoded.
  if (!response->is_success()) co_return fail(fmt::format("HTTP {}", response->status));
  co_return wire::in_context(wire::parse_value(response->body), "decode presence answer");
}

}  // namespace zb::net
