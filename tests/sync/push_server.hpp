#pragma once

// A loopback WebSocket server over TLS for the push listener: each connection follows the
// next plan of a list (the last plan repeats), and the server records what it saw.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zb/devserver/tls_material.hpp"

namespace zb::sync::testing {

struct PushFrame {
  enum class Kind { text, binary, ping } kind = Kind::text;
  std::string data;
};

struct PushPlan {
  unsigned refuse_status = 0;  // not 0: the upgrade is answered with this status
  std::vector<PushFrame> frames;
  // After the frames: a close frame, a TCP drop without one, reading until the client goes
  // (pings are answered while reading), or keeping the connection without reading (pings go
  // unanswered, as on a half-open connection) until the client goes or the server ends.
  enum class End { close, drop, hold, silent } end = End::hold;
};

struct PushConnection {
  std::chrono::steady_clock::time_point opened;
  std::chrono::steady_clock::time_point ended;
  std::string target;
  std::string authorization;
  std::vector<std::string> pongs;
  int pings = 0;  // received from the client
};

class PushServer {
 public:
  PushServer(const devserver::KeyedCertificate& certificate, std::vector<PushPlan> plans);
  ~PushServer();

  // The server's address as an origin, "https://127.0.0.1:" + port.
  std::string origin() const;
  std::vector<PushConnection> connections() const;

 private:
  void serve(boost::asio::ip::tcp::socket socket, std::size_t index);

  boost::asio::io_context context_;
  boost::asio::ssl::context tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::vector<PushPlan> plans_;
  mutable std::mutex mutex_;
  std::vector<PushConnection> connections_;
  std::thread thread_;
};

}  // namespace zb::sync::testing
