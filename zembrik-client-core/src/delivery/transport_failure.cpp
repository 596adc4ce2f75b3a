#include "zb/delivery/transport_failure.hpp"

#include <string_view>

namespace zb::delivery {
namespace {

// The HTTP client states a time-out as the cause "no connection within {}" (its connect
// time-out) or "no complete response within {}" (the whole exchange's), and puts every failure
// of resolving, connecting and the TLS handshake under the phrase "connect to {origin}".
constexpr std::string_view kConnectTimeout = "no connection within ";
constexpr std::string_view kRequestTimeout = "no complete response within ";
constexpr std::string_view kConnecting = "connect to ";

}  // namespace

TransportFailure classify_transport_failure(const Error& error) {
  if (error.cause().starts_with(kConnectTimeout) || error.cause().starts_with(kRequestTimeout)) {
    return TransportFailure::timeout;
  }
  for (const std::string& phrase : error.contexts()) {
    if (phrase.starts_with(kConnecting)) return TransportFailure::connect;
  }
  return TransportFailure::other;
}

bool is_offline_error(const Error& error) {
  return classify_transport_failure(error) != TransportFailure::other;
}

std::string outermost_message(const Error& error) {
  const auto phrases = error.contexts();
  return phrases.empty() ? error.cause() : phrases.front();
}

}  // namespace zb::delivery
