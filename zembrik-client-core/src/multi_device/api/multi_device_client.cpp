/*
 * Builds the client that the endpoint calls share and turns it into HTTP requests. The three
 * constructors meet in new_multi_device_client, which settles the origin and the HTTP client
 * before anything is assembled. Requests then take their origin and bearer token from that client.
 */
#include "zb/multi_device/api/multi_device_client.hpp"

#include <fmt/format.h>

#include "zb/device_trust/origin.hpp"

namespace zb::multi_device {

Result<MultiDeviceClient> new_multi_device_client(store::LocalStore store, std::string_view origin,
                                                  std::string credential, const Uuid& device_id,
                                                  net::HttpClientSettings settings) {
  auto canonical = device_trust::check_canonical_origin(origin);
  if (!canonical) {
    return std::unexpected(device_trust::to_error(canonical.error())
                               .wrap("multi-device server origin must be canonical HTTPS"));
  }
  auto http = net::HttpClient::build(settings);
  if (!http) return std::unexpected(std::move(http.error()));
  // The origin kept is the one returned by the check, not the caller's text, because requests are
  // built on it directly.
  return MultiDeviceClient{std::move(store), std::move(*canonical), std::move(credential),
                           std::move(*http), device_id};
}

Result<MultiDeviceClient> new_bootstrap_device_client(store::LocalStore store,
                                                      const ManualLinkCode& code,
                                                      const Uuid& device_id) {
  // The empty credential makes attach_client_credential leave out the bearer token, so this client
  // sends its requests without one.
  return new_multi_device_client(std::move(store), code.origin, std::string(), device_id);
}

Result<MultiDeviceClient> new_link_device_client(store::LocalStore store, const ManualLinkCode& code,
                                                 std::string access_token, const Uuid& device_id) {
  return new_multi_device_client(std::move(store), code.origin, std::move(access_token), device_id);
}

net::HttpRequest attach_client_credential(net::HttpRequest request, const MultiDeviceClient& client) {
  if (!client.credential.empty()) request.set_bearer_token(client.credential);
  return request;
}

net::HttpRequest client_request(const MultiDeviceClient& client, net::HttpMethod method,
                                std::string_view path_and_query) {
  // Origin and path are joined as they are, so path_and_query must begin with a slash and already
  // be escaped.
  return attach_client_credential(
      net::HttpRequest(method, fmt::format("{}{}", client.origin, path_and_query)), client);
}

Error http_status_error(unsigned status) { return Error(fmt::format("HTTP status {}", status)); }

}  // namespace zb::multi_device
