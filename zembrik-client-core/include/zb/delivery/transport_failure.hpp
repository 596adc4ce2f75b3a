#pragma once

// How a failed HTTP exchange is told apart: a time-out, a connection that could not be made,
// or anything else. The queues use it to reschedule a row without penalty while the network
// is away.

#include <string>
#include <string_view>

#include "zb/base/error.hpp"
#include "zb/net/http.hpp"

namespace zb::delivery {

enum class TransportFailure { timeout, connect, other };

// The kind of an error that the HTTP client returned from a send. A time-out is tested first
// (the connect time-out or the whole exchange's), then a failure while connecting (resolving,
// TCP, TLS); everything else is `other`.
TransportFailure classify_transport_failure(const Error& error);

// True for an HTTP client error that reports a time-out or a failed connection; false for
// every other error, HTTP statuses turned into texts included.
bool is_offline_error(const Error& error);

// The error of a reply with a status from 400 to 599: "HTTP status {status} from {method} {url}".
Error http_status_error(net::HttpMethod method, std::string_view url, unsigned status);

}  // namespace zb::delivery
