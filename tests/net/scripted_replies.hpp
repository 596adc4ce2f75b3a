#pragma once

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "net/scripted_server.hpp"
#include "zb/net/runtime.hpp"

namespace zb::test {

// A complete HTTP/1.1 response whose body is `body`, after the optional extra header lines
// (each ending in "\r\n").
inline std::string http_reply(unsigned status, std::string_view body,
                              std::string_view extra_headers = "") {
  return fmt::format("HTTP/1.1 {} Scripted\r\nContent-Length: {}\r\n{}\r\n{}", status, body.size(),
                     extra_headers, body);
}

inline std::string origin_of(const ScriptedServer& server) {
  return fmt::format("https://127.0.0.1:{}", server.port());
}

// The origin of a loopback port that nobody listens on: connecting is refused.
inline std::string refusing_origin() {
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor acceptor(
      context, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  const auto port = acceptor.local_endpoint().port();
  acceptor.close();
  return fmt::format("https://127.0.0.1:{}", port);
}

// Drives one task to its end on a fresh run time.
template <class T>
Result<T> run_task(boost::asio::awaitable<Result<T>> task) {
  net::WorkerRuntime runtime;
  return runtime.run(std::move(task));
}

}  // namespace zb::test
