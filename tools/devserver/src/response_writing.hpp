#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <optional>
#include <string_view>

#include "router.hpp"
#include "test_hooks.hpp"

namespace zb::devserver {

// Bounds a request from its body to the end of its answer with one timer: the stream's own
// expiry would be armed and cancelled again for every TLS record read or written, a few
// system calls each time for a body of many MiB. At the deadline the socket closes, which ends
// whatever waits on it.
class RequestDeadline {
 public:
  RequestDeadline(TlsStream& stream, std::chrono::steady_clock::duration limit);
  ~RequestDeadline() { lift(); }
  RequestDeadline(const RequestDeadline&) = delete;
  RequestDeadline& operator=(const RequestDeadline&) = delete;

  // From now on the request has no time limit.
  void lift() { timer_.cancel(); }

 private:
  boost::asio::steady_timer timer_;
};

// Sends the response, spoiled as the plan says. Returns whether the connection may carry
// another request. A stall mid-body lifts the request's deadline, if it has one.
boost::asio::awaitable<bool> send_response(TlsStream& stream, Response response, unsigned version,
                                           bool keep_alive, const PlannedResponse* plan,
                                           RequestDeadline* deadline = nullptr);

// Sends the answer to an HTTP request, spoiled as a planned fault of the test hooks says, and
// logs it. Returns whether the connection may carry another request.
boost::asio::awaitable<bool> answer(TlsStream& stream, const http::request_header<>& header,
                                    std::string_view path, Response response, bool keep_alive,
                                    const std::optional<PlannedResponse>& plan,
                                    RequestDeadline* deadline = nullptr);

}  // namespace zb::devserver
