#pragma once

// OpenSSL reports its failures on a per-thread queue. Every failing call of this layer reads
// that queue into an error value at once, so that no entry outlives the call that made it.

#include <string>

#include "webrtc_error.hpp"

namespace zb::webrtc {

// The oldest reason on this thread's OpenSSL queue ("unexpected message"), or empty text when
// the queue holds none; the queue is empty afterwards.
std::string take_openssl_reason();

// The fault's error, the library's reason beneath it; the queue is empty afterwards.
Error openssl_failure(WebrtcFault fault);

}  // namespace zb::webrtc
