#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "zb/base/error.hpp"
#include "zb/base/uuid.hpp"
#include "zb/net/credential_store.hpp"
#include "zb/net/http.hpp"

namespace zb::net {

// The time-outs of the two records' HTTP clients.
inline constexpr HttpClientSettings kApiClientSettings{std::chrono::seconds(15),
                                                       std::chrono::seconds(180)};
inline constexpr HttpClientSettings kQuickApiClientSettings{std::chrono::seconds(10),
                                                            std::chrono::seconds(45)};

// The server client of a task that works with the device's encryption state.
struct ApiClient {
  std::filesystem::path db_path;
  std::string origin;        // as given, without trailing "/"
  std::string access_token;  // exactly as given, surrounding blanks included
  std::shared_ptr<HttpClient> http_client;
  Uuid device_id;
  PickleKey pickle_key;
};

// The server client of a task that only makes plain authenticated requests.
struct QuickApiClient {
  std::filesystem::path db_path;
  std::string origin;
  std::string access_token;
  std::shared_ptr<HttpClient> http_client;
};

// Both refuse a token that is empty or only Unicode white space ("access token cannot be
// empty") before any HTTP client exists, and pass an HTTP client's build failure through. The
// origin is not examined beyond removing its trailing "/" characters.
Result<ApiClient> new_api_client(std::filesystem::path db_path, std::string_view origin,
                                 std::string access_token, const Uuid& device_id,
                                 const PickleKey& pickle_key);
Result<QuickApiClient> new_quick_api_client(std::filesystem::path db_path, std::string_view origin,
                                            std::string access_token);

// A request to `origin` followed by `path` (which begins with "/"; a query is the caller's),
// with the bearer token as a secret "Authorization" header.
HttpRequest authorized_request(std::string_view origin, std::string_view access_token,
                               HttpMethod method, std::string_view path);

template <class Client>
requires requires(const Client& c) {
  { c.origin } -> std::convertible_to<std::string_view>;
  { c.access_token } -> std::convertible_to<std::string_view>;
}
HttpRequest authorized_request(const Client& client, HttpMethod method, std::string_view path) {
  return authorized_request(client.origin, client.access_token, method, path);
}

}  // namespace zb::net
