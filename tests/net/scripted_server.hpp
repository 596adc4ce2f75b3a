#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zb/devserver/tls_material.hpp"

namespace zb::test {

// What a scripted server does with every connection it accepts.
struct Script {
  // none: accept the TCP connection and say nothing, not even the TLS handshake.
  std::optional<devserver::KeyedCertificate> certificate;
  // Sent as it stands once the request's header has arrived.
  std::string response;
  // After the last response: keep the connection open and silent until the client sends
  // anything more (true), or close it at once (false).
  bool stall_after_response = false;
  // How many requests one connection gets the response to, one after the other.
  int answers_per_connection = 1;
};

// A loopback TLS server on its own thread that follows a script instead of speaking HTTP, for
// the cases a real server does not produce: stalls, partial or oversized bodies, redirects.
class ScriptedServer {
 public:
  explicit ScriptedServer(Script script);
  ~ScriptedServer();

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view host, std::string_view path) const;
  int connections() const { return connections_.load(); }
  // The header blocks of the requests received, in order.
  std::vector<std::string> requests() const;
  // Their bodies, as long as their Content-Length says (empty without one), in the same order.
  std::vector<std::string> bodies() const;
  // The SNI names the clients sent, empty for none, one per completed handshake.
  std::vector<std::string> server_names() const;

 private:
  void serve(boost::asio::ip::tcp::socket socket);

  Script script_;
  boost::asio::io_context context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::optional<boost::asio::ssl::context> tls_;
  std::uint16_t port_ = 0;
  std::atomic<int> connections_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<std::string> bodies_;
  std::vector<std::string> server_names_;
  std::vector<boost::asio::ip::tcp::socket> silent_;  // used on the server's thread only
  std::thread thread_;
};

}  // namespace zb::test
