/*
 * Assembles the two kinds of API client and the bearer-token requests sent to their origin. Both
 * builders pass the token through one check, which also makes the HTTP client, and hand its error
 * on unchanged. The origin is stored without trailing slashes, which is the form that joining it
 * to a path relies on.
 */
#include "zb/net/api_client.hpp"

#include <utility>

#include "zb/base/unicode_whitespace.hpp"

namespace zb::net {
namespace {

std::string without_trailing_slashes(std::string_view origin) {
  while (origin.ends_with('/')) origin.remove_suffix(1);
  return std::string(origin);
}

Result<std::shared_ptr<HttpClient>> checked_http_client(std::string_view access_token,
                                                        const HttpClientSettings& settings) {
  // A blank token is refused before HttpClient::build sets up a TLS context.
  if (is_unicode_whitespace_only(access_token)) return fail("access token cannot be empty");
  return HttpClient::build(settings);
}

}  // namespace

Result<ApiClient> new_api_client(std::filesystem::path db_path, std::string_view origin,
                                 std::string access_token, const Uuid& device_id,
                                 const PickleKey& pickle_key) {
  auto http_client = checked_http_client(access_token, kApiClientSettings);
  if (!http_client) return std::unexpected(std::move(http_client.error()));
  return ApiClient{std::move(db_path),
                   without_trailing_slashes(origin),
                   std::move(access_token),
                   std::move(*http_client),
                   device_id,
                   pickle_key};
}

Result<QuickApiClient> new_quick_api_client(std::filesystem::path db_path, std::string_view origin,
                                            std::string access_token) {
  auto http_client = checked_http_client(access_token, kQuickApiClientSettings);
  if (!http_client) return std::unexpected(std::move(http_client.error()));
  return QuickApiClient{std::move(db_path), without_trailing_slashes(origin),
                        std::move(access_token), std::move(*http_client)};
}

// The path must bring its own leading slash, as nothing is put between the two parts.
HttpRequest authorized_request(std::string_view origin, std::string_view access_token,
                               HttpMethod method, std::string_view path) {
  HttpRequest request(method, std::string(origin) + std::string(path));
  request.set_bearer_token(access_token);
  return request;
}

}  // namespace zb::net
