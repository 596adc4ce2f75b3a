/*
 * Takes the first OpenSSL error of the calling thread, drops the rest, and puts its reason beneath
 * a fault of this layer.
 */
#include "dtls/openssl_error.hpp"

#include <openssl/err.h>

namespace zb::webrtc {

std::string take_openssl_reason() {
  const unsigned long oldest = ERR_get_error();
  ERR_clear_error();
  if (oldest == 0) return {};
  const char* reason = ERR_reason_error_string(oldest);
  // Codes without a reason string are reported by number.
  return reason != nullptr ? std::string(reason) : "OpenSSL error " + std::to_string(oldest);
}

Error openssl_failure(WebrtcFault fault) {
  return transport_error(fault, take_openssl_reason());
}

}  // namespace zb::webrtc
