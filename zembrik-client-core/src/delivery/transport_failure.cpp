/*
 * Sorts errors by whether the network was away, which lets the queues put a row back without
 * counting a failed attempt.
 */
#include "zb/delivery/transport_failure.hpp"

#include <fmt/format.h>

#include "zb/net/http.hpp"

namespace zb::delivery {

// An error that carries no HTTP failure is `other`, and so is one where an exchange went wrong in
// a way not taken as being offline.
TransportFailure classify_transport_failure(const Error& error) {
  const auto failure = net::http_failure(error);
  if (!failure) return TransportFailure::other;
  switch (failure->kind) {
    case net::HttpFailure::timeout:
      return TransportFailure::timeout;
    case net::HttpFailure::connect:
    case net::HttpFailure::tls:
      return TransportFailure::connect;
    // Named one by one without a default, so a compiler that checks enum switches can point out a
    // newly added kind.
    case net::HttpFailure::invalid_request:
    case net::HttpFailure::no_response:
    case net::HttpFailure::body_too_large:
    case net::HttpFailure::truncated_body:
    case net::HttpFailure::malformed_body:
      break;
  }
  return TransportFailure::other;
}

bool is_offline_error(const Error& error) {
  return classify_transport_failure(error) != TransportFailure::other;
}

Error http_status_error(net::HttpMethod method, std::string_view url, unsigned status) {
  return Error(fmt::format("HTTP status {} from {} {}", status, net::method_name(method), url));
}

}  // namespace zb::delivery
