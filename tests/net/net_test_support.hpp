#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "zb/net/http.hpp"
#include "zb/net/runtime.hpp"

namespace zb::test {

// Sends one request with a fresh client of the given settings on a fresh run time.
inline Result<net::HttpResponse> send_once(net::HttpClientSettings settings,
                                           net::HttpRequest request,
                                           std::uint64_t body_limit = 1024 * 1024) {
  auto client = net::HttpClient::build(settings);
  if (!client) return std::unexpected(client.error());
  net::WorkerRuntime runtime;
  return runtime.run((*client)->send(std::move(request), body_limit));
}

inline net::HttpRequest get(std::string url) {
  return net::HttpRequest(net::HttpMethod::get, std::move(url));
}

inline constexpr net::HttpClientSettings kPatient{std::chrono::seconds(10),
                                                  std::chrono::seconds(20)};

}  // namespace zb::test
